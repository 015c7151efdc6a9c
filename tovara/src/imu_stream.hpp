#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/messages.hpp"

namespace tovara {

// One IMU sample the stream has taken.
struct ImuEntry {
  ostrel_core::ImuMessage sample;
  // The first sample of a time base earlier than the samples before it (the IMU clock jumped
  // back): the samples of the old time base end here.
  bool opens_earlier_base = false;
};

// The IMU samples of a front end, judged by their stamps alone, in the order the stream gives
// them. A sample within a few of the stream's periods of the one before it is taken at once.
// One that steps further waits for the samples after it: when one of them returns to the
// stream, the far sample (and any that followed it) was a glitch and is skipped with a
// warning; when enough of them follow it, the stream has moved there (a new time base, or the
// end of an outage) and they are all taken. So a bad stamp, or a short burst of them, costs no
// sample of the stream, and what is taken depends on the stamps only, never on when they
// arrive.
class ImuStream {
 public:
  void push(ostrel_core::ImuMessage sample);

  // The samples taken so far and not yet removed by the caller, in stream order.
  std::deque<ImuEntry>& taken() { return taken_; }
  const std::deque<ImuEntry>& taken() const { return taken_; }

  // Whether a sample that jumps waits for the samples that judge it.
  bool judging() const { return !jump_.empty(); }
  // The stamp of the latest sample taken.
  std::optional<double> latest() const { return latest_; }
  // The largest step between two samples that the stream takes at once, seconds.
  double step_bound() const;

 private:
  void take(ostrel_core::ImuMessage sample, bool opens_earlier_base, bool in_stream);
  void take_jump();
  void skip_jump(double next_stamp);
  bool returns_to_stream(double t) const;

  std::deque<ImuEntry> taken_;
  // A sample that steps away from the stream, then those that follow it.
  std::deque<ostrel_core::ImuMessage> jump_;
  std::optional<double> latest_;
  std::optional<double> period_;
  ostrel_core::log_debouncer::CountedWarning glitches_{"imu_msg_stamp_glitch", "tovara", "IMU msgs skipped",
                                                      "their stamps lie far from the stream's"};
  ostrel_core::log_debouncer::CountedWarning jumps_{"imu_stream_jump", "tovara", "jumps of the IMU stream",
                                                   "a new time base, or the end of an outage",
                                                   ostrel_core::log::Level::Info};
};

}  // namespace tovara
