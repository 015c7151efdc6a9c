#pragma once

#include <cstddef>

namespace tovara {

// What became of the scans and samples that reached the merge, by cause: every scan dropped and
// every sample let go is counted as it is told (merge_voice.hpp).
struct SyncCounts {
  std::size_t insert_only = 0;
  std::size_t frames = 0;          // regular frames with IMU samples
  std::size_t outage_frames = 0;   // regular frames without
  std::size_t waited_no_longer = 0;
  // Scans dropped:
  std::size_t stamp_judged = 0;    // a glitch, a repeat, behind its base's latest, or its base abandoned
  std::size_t before_imu = 0;      // no IMU sample of its base before its span
  std::size_t unstamped = 0;       // the end of its span cannot be stamped
  std::size_t reversed = 0;        // its span ends before the one before it
  // Samples skipped behind their base's latest, or dropped with an abandoned base.
  std::size_t samples_behind = 0;
  // Samples let go without a scan to use them.
  std::size_t samples_let_go = 0;
};

}  // namespace tovara
