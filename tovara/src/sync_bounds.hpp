#pragma once

#include <cstddef>

// The bounds by which the sync worker judges stamps. Each has one meaning.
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
// Samples kept for clouds still to come reach this much further back than the lead.
inline constexpr double kLongestScan = 1.0;  // s

// IMU samples. A sample that steps further from the one before it than this many of the
// stream's periods (and at least kImuStepFloor) is not taken at once: the samples after it tell
// whether it is a glitch of its stamp or the start of a new time base (a jump of the clock, or
// the first sample after an outage). Twenty periods of a 200 Hz IMU are 0.1 s: far above its
// jitter and the few samples a driver drops, below the length of a scan.
inline constexpr double kImuStepPeriods = 20.0;
inline constexpr double kImuStepFloor = 0.02;  // s
// Before the stream's period is known: the first steps teach it, and every IMU gives more than
// four samples a second.
inline constexpr double kImuStepUnknownPeriod = 0.25;  // s
// A jump is taken as a new time base once this many samples follow it without one returning
// to the stream before it: a burst of glitches shorter than this is skipped whole.
inline constexpr std::size_t kImuJumpWitnesses = 10;

// Clouds. A header stamp between these multiples of the lidar's period after the last cloud
// taken agrees with it. Any other waits for the cloud after it: if that one lies up to one
// period further (the bad stamp may have replaced a real scan's), the stamp is a glitch and
// its scan is dropped; if it follows the new stamp by up to a scan's length, the stream has
// moved there (the lidar paused or dropped scans, or its clock jumped).
inline constexpr double kCloudStepLow = 0.5;
inline constexpr double kCloudStepHigh = 1.5;

}  // namespace tovara
