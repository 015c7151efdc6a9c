#include "silence_watch.hpp"

#include <algorithm>

#include "sync_bounds.hpp"

namespace tovara {

Lag SilenceWatch::lag(std::size_t base, double span_end, std::optional<double> position, std::optional<double> leader,
                      std::optional<double> base_began, std::optional<double> imu_position) const {
  Lag lag;
  lag.position = position;
  // A stream that stopped costs its lead once: found silent, it stays so until it moves on.
  if (silence_ && silence_->base == base && silence_->position == position) {
    lag.found = Lag::Found::Remembered;
    return lag;
  }
  if (!leader) return lag;
  lag.found = Lag::Found::Measured;
  lag.leader = *leader;
  // (Until the IMU is there, the scan waits for it anyway: odometry is not yet behind.)
  lag.ahead = leader;
  if (stream_ == StreamKind::Odometry) {
    lag.ahead = imu_position ? std::optional<double>(std::min(*leader, *imu_position)) : std::nullopt;
  }
  lag.since = position ? *position : base_began.value_or(span_end);
  lag.behind = lag.ahead ? *lag.ahead - lag.since : 0.0;
  lag.beyond_lead = lag.behind > lead_ || *leader - lag.since > kImuLead;
  return lag;
}

void SilenceWatch::note(const Lag& lag, std::size_t base, bool lidar_alone, MergeVoice& voice) {
  if (lag.found != Lag::Found::Measured) return;
  if (lag.beyond_lead) silence_ = Silence{base, lag.position};
  if (lag.behind > kSilenceTold) long_behind_ = true;
  const double others_at = lag.ahead.value_or(lag.leader);
  if (lag.position && lag.behind > kSilenceTold && !lag.beyond_lead && told_ == Told::Nothing) {
    told_ = Told::WithinLead;
    voice.silent(stream_, lag.since, others_at, lead_);
  }
  if (lag.beyond_lead && told_ != Told::BeyondLead) {
    told_ = Told::BeyondLead;
    voice.silent_beyond_lead(stream_, lag.since, std::max(others_at, lag.since + lead_), lead_,
                             stream_ == StreamKind::Imu && lidar_alone);
  }
}

}  // namespace tovara
