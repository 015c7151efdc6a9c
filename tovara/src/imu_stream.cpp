#include "imu_stream.hpp"

#include <cmath>
#include <utility>

#include "log_target.hpp"
#include "ostrel_core/log.hpp"

namespace tovara {

using ostrel_core::ImuMessage;
namespace log = ostrel_core::log;

ImuStream::Pull ImuStream::pull(std::chrono::milliseconds wait) {
  ostrel_core::TryRecv<ImuMessage> next =
      wait.count() > 0 ? queue_.recv_timeout(wait) : queue_.try_recv();
  if (next.has_item()) {
    taken_.push_back(std::move(*next.item));
    return Pull::Taken;
  }
  return next.is_disconnected() ? Pull::Closed : Pull::Nothing;
}

bool ImuStream::in_stream(double t) const { return !latest_ || std::fabs(t - *latest_) <= kLongestImuGap; }

std::optional<double> ImuStream::unjudged() const {
  if (!returned_.empty() || taken_.empty() || in_stream(taken_.front().stamp())) return std::nullopt;
  return taken_.front().stamp();
}

void ImuStream::warn_glitch(const ImuMessage& glitch, double next_stamp) {
  if (const std::optional<std::size_t> count = glitches_.occurred()) {
    log::warn(kLogTarget,
              "IMU msg stamped {:.3f} s skipped: it lies {:.3f} s from the sample before it ({:.3f} s), and the next one ({:.3f} s) "
              "does not follow it ({} such since the last line)",
              glitch.stamp(), glitch.stamp() - *latest_, *latest_, next_stamp, *count);
  }
}

ImuStream::Next ImuStream::next(std::chrono::milliseconds wait, bool wait_to_judge) {
  if (!returned_.empty()) {
    Next out = std::move(returned_.front());
    returned_.pop_front();
    return out;
  }
  while (true) {
    if (taken_.empty()) {
      const Pull pulled = pull(wait);
      if (pulled != Pull::Taken) return {pulled == Pull::Closed ? Event::Closed : Event::Nothing, std::nullopt};
    }
    const double t = taken_.front().stamp();
    if (in_stream(t)) {
      latest_ = t;
      Next out{Event::Sample, std::move(taken_.front())};
      taken_.pop_front();
      return out;
    }
    if (taken_.size() < 2) {
      const Pull pulled = pull(wait_to_judge ? wait : std::chrono::milliseconds::zero());
      if (pulled == Pull::Closed) return {Event::Closed, std::nullopt};
      if (pulled == Pull::Nothing) return {Event::Nothing, std::nullopt};
    }
    const double after = taken_[1].stamp();
    if (!in_stream(after) && std::fabs(after - t) <= kLongestImuGap) {
      // The stream goes on from the jumping sample: a new time base, or an outage has ended.
      if (const std::optional<std::size_t> count = jumps_.occurred()) {
        log::warn(kLogTarget,
                  "IMU stream jumped by {:.3f} s, from {:.3f} s to {:.3f} s, and the samples after it follow: a new time "
                  "base, or the end of an outage ({} such since the last line)",
                  t - *latest_, *latest_, t, *count);
      }
      latest_ = t;
      Next out{Event::Break, std::move(taken_.front())};
      taken_.pop_front();
      return out;
    }
    // The next sample returns to the stream, or lies elsewhere again: the jumping one is a
    // glitch either way, and the next one is judged in its turn.
    warn_glitch(taken_.front(), after);
    taken_.pop_front();
  }
}

void ImuStream::put_back(std::vector<ImuMessage> samples) {
  for (auto it = samples.rbegin(); it != samples.rend(); ++it) returned_.push_front(Next{Event::Sample, std::move(*it)});
}

void ImuStream::put_back(Next next) { returned_.push_front(std::move(next)); }

}  // namespace tovara
