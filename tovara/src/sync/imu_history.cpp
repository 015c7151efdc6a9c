/*
 * Records, for each time base, the latest IMU stamp that a span consumed, skipped or released, and
 * whether any scan took IMU samples there. Both vectors grow on demand, so a base never noted
 * reads as empty or false. outage, silent_since and no_imu_cause combine these records with the
 * IMU's timeline to classify a scan that found no IMU sample.
 */
#include "imu_history.hpp"

#include "sync_bounds.hpp"

namespace tovara {

void ImuHistory::note_before(std::size_t base, double t) {
  if (before_.size() <= base) before_.resize(base + 1);
  before_[base] = t;
}

void ImuHistory::note_met(std::size_t base) {
  if (met_.size() <= base) met_.resize(base + 1, false);
  met_[base] = true;
}

std::optional<double> ImuHistory::before(std::size_t base) const {
  return base < before_.size() ? before_[base] : std::nullopt;
}

bool ImuHistory::met(std::size_t base) const { return base < met_.size() && met_[base]; }

bool ImuHistory::outage(std::size_t base, double span_end, bool imu_lags) const {
  const std::optional<double> latest = before(base);
  // A sample at or before the span end is required, and then any one of the three conditions
  // suffices. For example, a latest sample at 10.0 s with the span ending at 10.5 s counts when
  // 0.5 s is within kImuLead.
  return latest && *latest <= span_end && (met(base) || span_end - *latest <= kImuLead || imu_lags);
}

std::optional<double> silent_since(const ImuHistory& history, const SampleTimeline<ostrel_core::ImuMessage>& imu,
                                   std::size_t base) {
  const std::optional<double> latest = history.before(base);
  if (!latest) return std::nullopt;
  // The IMU counts as silent when the front held sample is missing, belongs to another base, or
  // lies further from the latest than the judge's step bound.
  const bool silent = imu.held.empty() || imu.held.front().base != base ||
                      imu.held.front().stamp - *latest > imu.judged.judge().step_bound();
  return silent ? latest : std::nullopt;
}

NoImuCause no_imu_cause(const ImuHistory& history, const SampleTimeline<ostrel_core::ImuMessage>& imu, std::size_t base,
                        double span_end, bool frames_sent) {
  const std::optional<double> first_ahead = [&]() -> std::optional<double> {
    for (const auto& held : imu.held) {
      if (held.base == base) return held.stamp;
    }
    return seconds(imu.bases.latest(base));
  }();
  // Causes are tried in order and the first match wins: a sample at or before the span, then a
  // base the IMU has not reached, then a later sample, and otherwise none arrived.
  const std::optional<double> before = history.before(base);
  if (before && *before <= span_end) return NoImuCause{NoImuCause::Kind::OtherClock, *before, false};
  if (imu.bases.current() < base || (!first_ahead && imu.bases.current() != base && imu.judged.pushed() > 0)) {
    return NoImuCause{NoImuCause::Kind::NotStepped, seconds(imu.judged.judge().latest()).value_or(0.0), false};
  }
  if (first_ahead) {
    return NoImuCause{NoImuCause::Kind::StartsAfter, *first_ahead, !frames_sent && *first_ahead - span_end <= kImuLead};
  }
  return NoImuCause{NoImuCause::Kind::NoneArrived, 0.0, false};
}

}  // namespace tovara
