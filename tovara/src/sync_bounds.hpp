#pragma once

#include <cstddef>

// The bounds by which the front end judges stamps and waits for them. Each has one meaning.
namespace tovara {

// How far, in stamps, one input stream may lead another. Within it the results depend only on
// the stamps and on each stream's own order: a scan waits for the IMU samples that close its
// span however late they arrive, and IMU samples wait for the clouds that use them. Ten seconds
// covers a recording whose topics lag one another by seconds, a replay that feeds one stream
// in batches, and the first seconds of a driver that starts late; it holds 100 scans of a
// 10 Hz lidar, which bounds the memory of the waiting. Beyond it the leading stream does not
// wait any longer, and a warning says so.
inline constexpr double kLongestLead = 10.0;  // s

// A cloud's points lie within this of its header stamp (the point filter drops those beyond).
inline constexpr double kLongestScan = 1.0;  // s

// How far behind the latest of their stream samples are kept for the scans still to come: a
// scan that continues the chain after a lidar pause of up to the longest lead spans the pause
// and a scan, and its cloud may arrive the longest lead after the samples. A sample at or
// before the latest of its stream, and no further back than this, is old news: a repeat.
inline constexpr double kReachKept = 2.0 * kLongestLead + kLongestScan;  // s

// The longest a jump of a stream's stamps waits for the stream to return before it is taken as
// the stream's new timeline: a burst of bad stamps up to the longest lead costs nothing more
// than its own samples.
inline constexpr double kLongestHold = kLongestLead;  // s

// The fastest lidar whose scans the waiting is sized for. Scans taken wait for samples that
// lag by up to the longest lead, and after a jump of every clock the samples' judge holds its
// verdict as long as the clouds' did: at most the scans of both at this rate wait; beyond, the
// oldest waits no longer. The clouds' judge holds at most the scans of the longest lead.
inline constexpr double kFastestLidarRate = 20.0;  // Hz
inline constexpr std::size_t kMostWaitingScans =
    static_cast<std::size_t>((kLongestLead + kLongestHold) * kFastestLidarRate);
inline constexpr std::size_t kMostJudgedScans = static_cast<std::size_t>(kLongestHold * kFastestLidarRate);

// Periods no sensor of the kind has: stamps that step by less are in another unit.
inline constexpr double kShortestLidarPeriod = 1e-3;  // s: no lidar scans at 1 kHz
inline constexpr double kFastestImuRate = 1e4;        // Hz: no IMU reports at 10 kHz

// The most IMU or odometry samples held for scans to come, whatever their stamps say: the reach
// kept at the fastest rate of any IMU.
inline constexpr std::size_t kMostHeldSamples = static_cast<std::size_t>(kReachKept * kFastestImuRate);

// IMU samples. A sample that steps further from the one before it than this many of the
// stream's periods (and at least kImuStepFloor) is not taken at once: the samples after it tell
// whether it is a glitch of its stamp or the start of a new timeline (a jump of the clock, or
// the first sample after an outage). Twenty periods of a 200 Hz IMU are 0.1 s: far above its
// jitter and the few samples a driver drops, below the length of a scan.
inline constexpr double kImuStepPeriods = 20.0;
inline constexpr double kImuStepFloor = 0.02;  // s
// Before the stream's period is known: the first steps teach it, and every IMU gives more than
// four samples a second.
inline constexpr double kImuStepUnknownPeriod = 0.25;  // s
// A jump is taken as the new timeline only once this many samples follow it.
inline constexpr std::size_t kImuJumpWitnesses = 10;

// Wheel odometry: the same rules at the rates of wheel encoders (a few to a hundred samples a
// second, often less regular than an IMU).
inline constexpr double kOdometryStepPeriods = 20.0;
inline constexpr double kOdometryStepFloor = 0.1;          // s
inline constexpr double kOdometryStepUnknownPeriod = 1.0;  // s
inline constexpr std::size_t kOdometryJumpWitnesses = 3;

// Clouds. A header stamp between these multiples of the lidar's period after the last cloud
// taken continues the stream. Any other waits for the clouds after it: if one returns to the
// stream (up to one period further: the bad stamp may have replaced a real scan's), the stamp
// is a glitch and its scan is dropped; if the next follows the new stamp (and the jump has
// outlasted its hold), the stream has moved there (the lidar paused or dropped scans, or its
// clock jumped).
inline constexpr double kCloudStepLow = 0.5;
inline constexpr double kCloudStepHigh = 1.5;
inline constexpr std::size_t kCloudJumpWitnesses = 1;

}  // namespace tovara
