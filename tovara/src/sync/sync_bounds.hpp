#pragma once

#include <cstddef>

// The bounds by which the front end judges stamps and waits for them. Each has one meaning.
namespace tovara {

// How far, in stamps, the other streams may go beyond the IMU before scans stop waiting for it.
// Within it the results depend only on the stamps and on each stream's own order: a scan waits
// for the IMU samples that close its span however late they arrive. Ten seconds cover a
// recording whose topics lag one another by seconds, a replay that feeds one stream in batches,
// and the first seconds of a driver that starts late. Beyond it the IMU is silent: scans go on
// without it (registered from the lidar alone) until it delivers again, so an IMU that stops
// costs this once; one that delivers but lags beyond it, the same: scans go on from the lidar
// alone until it is back within.
inline constexpr double kImuLead = 10.0;  // s

// The same for wheel odometry. Odometry is optional and the filter goes on without it, so a scan
// should not wait long for it: one second covers the lag of odometry topics behind the others in
// recordings and drivers (a few hundred milliseconds at most) with room to spare, and odometry
// that stops costs one second of results, once.
inline constexpr double kOdometryLead = 1.0;  // s

// A move ahead of up to this is a gap of the same time base (an outage ended, the lidar paused);
// beyond, it lands on a new time base unless another stream is already there.
inline constexpr double kLongestGap = kImuLead;  // s

// A clock that steps back by at most this stays on its time base: the samples it stamps again
// are skipped until the stream passes its latest. Smaller than a scan (so that a step back costs
// at most the scans that span it), larger than the jitter of any driver's clock. Further back,
// a new time base.
inline constexpr double kLargestStepBackInBase = 0.2;  // s

// A cloud's points lie within this of its header stamp (the point filter drops those beyond).
inline constexpr double kLongestScan = 1.0;  // s

// How far behind the latest of their stream samples are kept for the scans still to come: a scan
// that continues the chain after a lidar pause of up to the longest gap spans the pause and a
// scan, and its cloud may arrive the IMU's lead after the samples. Repeats are recognised that far
// back too.
inline constexpr double kReachKept = kLongestGap + kImuLead + kLongestScan;  // s

// A Return (a stream coming back to where it was before its last move) comes within this of the
// stream's own time after that move: a burst of bad stamps is short.
inline constexpr double kLongestDetour = kImuLead;  // s

// The fastest lidar whose scans the waiting is sized for: scans that wait for samples lagging by
// up to the lead, twice over (a jump of every clock lets the scans before it wait for the
// stream that steps last); beyond, the oldest waits no longer. It also bounds the frames that
// come out together after a wait: they never make a caller wait for room.
inline constexpr double kFastestLidarRate = 20.0;  // Hz
inline constexpr std::size_t kMostWaitingScans = static_cast<std::size_t>(2.0 * kImuLead * kFastestLidarRate);

// Periods no sensor of the kind has: stamps that step by less are in another unit.
inline constexpr double kShortestLidarPeriod = 1e-3;  // s: no lidar scans at 1 kHz
inline constexpr double kFastestImuRate = 1e4;        // Hz: no IMU reports at 10 kHz

// The most IMU or odometry samples held for scans to come, whatever their stamps say, and
// whatever is being filtered: the reach kept at the fastest rate of any IMU.
inline constexpr std::size_t kMostHeldSamples = static_cast<std::size_t>(kReachKept * kFastestImuRate);

// How many samples a judge remembers to tell a repeat (besides the reach kept): a few seconds of
// the fastest IMU; a buffer sent again from further back is judged as a jump back.
inline constexpr std::size_t kMostRemembered = 65536;

// A stream that gives nothing for this long while the others go on is told at once.
inline constexpr double kSilenceTold = 1.0;  // s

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
// A jump is taken once this many samples follow it and its stamps span the hold: a burst of bad
// stamps shorter than that is a glitch and costs only its own samples; a longer one is taken for
// a move. A tenth of a second delays the results after an outage by no more than a scan.
inline constexpr std::size_t kImuJumpWitnesses = 10;
inline constexpr double kImuHold = 0.1;  // s

// Wheel odometry: the same rules at the rates of wheel encoders (a few to a hundred samples a
// second, often less regular than an IMU); its witnesses are its hold.
inline constexpr double kOdometryStepPeriods = 20.0;
inline constexpr double kOdometryStepFloor = 0.1;          // s
inline constexpr double kOdometryStepUnknownPeriod = 1.0;  // s
inline constexpr std::size_t kOdometryJumpWitnesses = 3;

// Clouds. A header stamp between these multiples of the lidar's period after the last cloud
// taken continues the stream. Any other waits for the next cloud: if it returns to the stream
// (up to one period further: the bad stamp may have replaced a real scan's), the stamp is a
// glitch and its scan is dropped; if it follows the new stamp, the stream has moved there (the
// lidar paused or dropped scans, or its clock stepped).
inline constexpr double kCloudStepLow = 0.5;
inline constexpr double kCloudStepHigh = 1.5;
inline constexpr std::size_t kCloudJumpWitnesses = 1;

}  // namespace tovara
