#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "ostrel_core/channel.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/messages.hpp"

namespace tovara {

// The longest gap between two IMU samples of one stream. A sample further than this from the
// sample before it, either way, is a glitch of its stamp or the start of a new time base (a
// jump of the clock, or the first sample after an outage); the sample after it tells which.
inline constexpr double kLongestImuGap = 1.0;

// The IMU samples of a front end as the sync worker takes them: in queue order, with a sample
// that jumps away from the stream judged by the sample after it. When that one returns to the
// stream, the jumping sample was a glitch and is skipped with a warning: one bad stamp must not
// end every later span, nor hold back every later sample behind it. When it follows the
// jumping sample, the stream has moved to a new time base, and the taker learns so.
class ImuStream {
 public:
  enum class Event {
    Sample,   // the next sample of the stream
    Break,    // the first sample of a new time base: the samples before it belong to the old one
    Nothing,  // no sample within the wait, or the next one waits for a sample to judge it by
    Closed,   // the queue is closed and every sample taken
  };
  struct Next {
    Event event;
    std::optional<ostrel_core::ImuMessage> sample;  // with Sample and Break
  };

  explicit ImuStream(ostrel_core::Receiver<ostrel_core::ImuMessage> queue) : queue_(std::move(queue)) {}

  // The next sample, waiting at most `wait` for one to arrive. A sample that jumps is judged
  // by the one after it, for which the stream waits as long only when `wait_to_judge` is set;
  // otherwise, when none is queued yet, the answer is Nothing and the jumping sample stays
  // first in line (unjudged() tells).
  Next next(std::chrono::milliseconds wait, bool wait_to_judge);

  // Samples taken but not used (those of a dropped scan), in stream order: they are taken
  // again first, before anything from the queue, and are not judged again.
  void put_back(std::vector<ostrel_core::ImuMessage> samples);
  // One sample or break taken but not used: taken again first, as it was.
  void put_back(Next next);

  // The stamp of the last sample taken from the queue that belongs to the stream.
  std::optional<double> latest() const { return latest_; }

  // The stamp of a sample that jumps and waits for the one after it.
  std::optional<double> unjudged() const;

 private:
  enum class Pull { Taken, Nothing, Closed };
  Pull pull(std::chrono::milliseconds wait);
  bool in_stream(double t) const;
  void warn_glitch(const ostrel_core::ImuMessage& glitch, double next_stamp);

  ostrel_core::Receiver<ostrel_core::ImuMessage> queue_;
  std::deque<ostrel_core::ImuMessage> taken_;     // from the queue, not yet handed out
  std::deque<Next> returned_;                     // put back, handed out first
  std::optional<double> latest_;
  ostrel_core::log_debouncer::CountedWarning glitches_{"imu_msg_stamp_glitch"};
  ostrel_core::log_debouncer::CountedWarning jumps_{"imu_stream_jump"};
};

}  // namespace tovara
