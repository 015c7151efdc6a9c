#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tovara {

// What became of the IMU samples given to a handle that never reached the sync worker, so
// that a scan without IMU samples can say why: samples held back to initialise the filter,
// and samples refused for their readings. Shared by the caller's thread and the worker.
struct ImuIntakeCounts {
  std::atomic<std::uint64_t> held_for_initialisation{0};
  std::atomic<std::uint64_t> refused{0};  // readings not finite, or beyond any IMU's range
  std::atomic<std::uint64_t> spent_on_warm_up{0};  // the gyroscope calibration's first samples

  // What the counts say when no sample has reached the worker: "no IMU sample has arrived", or
  // where those that arrived went.
  std::string describe_none_arrived() const;
};

}  // namespace tovara
