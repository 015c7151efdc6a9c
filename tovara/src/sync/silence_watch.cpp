#include "silence_watch.hpp"

#include <algorithm>

#include "sync_bounds.hpp"

namespace tovara {

Lag SilenceWatch::lag(const Standing& at) const {
  Lag lag;
  lag.started = at.started;
  lag.position = at.position;
  lag.latest = at.latest;
  // A stream that stopped costs its lead once: found silent, it stays so until it moves on.
  const bool silent_here = silence_ && silence_->base == at.base;
  if (at.started && silent_here && silence_->position == at.position) {
    lag.found = Lag::Found::Remembered;
    return lag;
  }
  if (!at.leader) return lag;
  lag.found = Lag::Found::Measured;
  lag.leader = *at.leader;
  // (Until the IMU is there, the scan waits for it anyway: odometry is not yet behind.)
  lag.ahead = at.leader;
  if (stream_ == StreamKind::Odometry) {
    lag.ahead = at.imu_position ? std::optional<double>(std::min(*at.leader, *at.imu_position)) : std::nullopt;
  }
  lag.since = !at.started ? at.span_end : at.position ? *at.position : at.base_began.value_or(at.span_end);
  lag.behind = lag.ahead ? *lag.ahead - lag.since : 0.0;
  lag.beyond_lead = lag.behind > lead_ || *at.leader - lag.since > kImuLead;
  lag.delivered = lag.beyond_lead && silent_here && at.latest && (!silence_->latest || *at.latest > *silence_->latest);
  return lag;
}

void SilenceWatch::note(const Lag& lag, std::size_t base, bool lidar_alone, MergeVoice& voice) {
  if (lag.found != Lag::Found::Measured) return;
  if (lag.beyond_lead) {
    lags_ = (lags(base) && lag.latest) || lag.delivered;
    silence_ = Silence{base, lag.position, lag.latest};
  } else {
    lags_ = false;
  }
  if (lag.behind > kSilenceTold) long_behind_ = true;
  const double others_at = lag.ahead.value_or(lag.leader);
  if (lag.position && lag.behind > kSilenceTold && !lag.beyond_lead && told_ == Told::Nothing) {
    told_ = Told::WithinLead;
    voice.silent(stream_, lag.since, others_at, lead_);
  }
  if (lag.beyond_lead && told_ < Told::BeyondLead) {
    told_ = Told::BeyondLead;
    if (lag.started) {
      voice.silent_beyond_lead(stream_, lag.since, std::max(others_at, lag.since + lead_), lead_,
                               stream_ == StreamKind::Imu && lidar_alone);
    } else {
      voice.not_started_beyond_lead(stream_, lag.since, others_at, lead_);
    }
  }
  if (lags_ && lag.latest && told_ < Told::Lags) {
    told_ = Told::Lags;
    voice.lags(stream_, *lag.latest, others_at, lead_);
  }
}

}  // namespace tovara
