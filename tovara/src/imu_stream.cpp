#include "imu_stream.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "log_target.hpp"
#include "ostrel_core/log.hpp"
#include "sync_bounds.hpp"

namespace tovara {

using ostrel_core::ImuMessage;
namespace log = ostrel_core::log;

namespace {

// Weight of one step in the running estimate of the period.
constexpr double kPeriodSmoothing = 1.0 / 8.0;

}  // namespace

double ImuStream::step_bound() const {
  if (!period_) return kImuStepUnknownPeriod;
  return std::max(kImuStepPeriods * *period_, kImuStepFloor);
}

void ImuStream::push(ImuMessage sample) {
  const double t = sample.stamp();
  if (jump_.empty()) {
    if (!latest_ || std::fabs(t - *latest_) <= step_bound()) {
      take(std::move(sample), false, latest_.has_value());
    } else {
      jump_.push_back(std::move(sample));
    }
    return;
  }
  if (returns_to_stream(t)) {
    skip_jump(t);
    take(std::move(sample), false, true);
    return;
  }
  if (std::fabs(t - jump_.back().stamp()) <= step_bound()) {
    jump_.push_back(std::move(sample));
    if (jump_.size() > kImuJumpWitnesses) take_jump();
    return;
  }
  // It follows neither the stream nor the jump: the jump was a glitch, and this sample is
  // judged afresh.
  skip_jump(t);
  push(std::move(sample));
}

// A burst shorter than the witnesses needed spans fewer periods than the step bound, so the
// stream it interrupted is still within that bound of the last sample taken.
bool ImuStream::returns_to_stream(double t) const { return std::fabs(t - *latest_) <= step_bound(); }

void ImuStream::take(ImuMessage sample, bool opens_earlier_base, bool in_stream) {
  const double t = sample.stamp();
  if (in_stream && latest_) {
    const double step = t - *latest_;
    if (step > 0.0) period_ = period_ ? *period_ + (step - *period_) * kPeriodSmoothing : step;
  }
  latest_ = t;
  taken_.push_back(ImuEntry{std::move(sample), opens_earlier_base});
}

void ImuStream::take_jump() {
  const double from = *latest_;
  const double to = jump_.front().stamp();
  const bool back = to < from;
  // Forward, the end of an outage is the common case, and the scans it left without samples
  // say so; a step back, or one longer than any lead, is a new time base.
  if (std::optional<std::size_t> count = jumps_.occurred()) {
    const auto level = back ? log::Level::Warn : log::Level::Info;
    log::log(level, kLogTarget,
             "IMU stream jumped by {:+.3f} s, from {:.3f} s to {:.3f} s, and the samples after it follow: {} ({} such since "
             "the last line)",
             to - from, from, to, back ? "a new time base" : "the end of an outage or a new time base", *count);
  }
  bool first = true;
  while (!jump_.empty()) {
    take(std::move(jump_.front()), first && back, !first);
    jump_.pop_front();
    first = false;
  }
}

void ImuStream::skip_jump(double next_stamp) {
  const double first = jump_.front().stamp();
  const std::size_t skipped = jump_.size();
  if (std::optional<std::size_t> count = glitches_.occurred(skipped)) {
    log::warn(kLogTarget,
              "IMU msg stamped {:.3f} s skipped{}: it lies {:+.3f} s from the sample before it ({:.3f} s), and the "
              "sample after it ({:.3f} s) does not follow it ({} such since the last line)",
              first, skipped > 1 ? fmt::format(" with the {} after it", skipped - 1) : std::string(), first - *latest_,
              *latest_, next_stamp, *count);
  }
  jump_.clear();
}

}  // namespace tovara
