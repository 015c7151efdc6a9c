/*
 * Measures how far one sample stream trails the others on the head's base, and remembers and tells
 * that silence. measure is a pure read of a Standing. note then updates the remembered silence,
 * the lag and long-behind flags, and tells each stage once, through MergeVoice, in the order
 * within lead, beyond lead, lags. in_again resets what was told once the stream's samples arrive
 * for a scan.
 */
#include "silence_watch.hpp"

#include <algorithm>

#include "sync_bounds.hpp"

namespace tovara {

Silence SilenceWatch::measure(const Standing& at) const {
  Silence silence;
  silence.started = at.started;
  silence.position = at.position;
  silence.latest = at.latest;
  // A stream that stopped costs its lead once: found silent, it stays so until it moves on.
  const bool silent_here = found_silent_ && found_silent_->base == at.base;
  if (at.started && silent_here && found_silent_->position == at.position) {
    silence.found = Silence::Found::Remembered;
    return silence;
  }
  if (!at.clouds_end) return silence;
  silence.found = Silence::Found::Measured;
  silence.clouds_end = *at.clouds_end;
  // (Until the IMU is there, the scan waits for it anyway: odometry is not yet behind.)
  silence.ahead = at.clouds_end;
  if (stream_ == StreamKind::Odometry) {
    // Without an IMU position odometry has no ahead, so behind is 0 and only the clouds' kImuLead
    // test can put it beyond its lead.
    silence.ahead = at.imu_position ? std::optional<double>(std::min(*at.clouds_end, *at.imu_position)) : std::nullopt;
  }
  // Not started: the head's span end. Started: its position, else where the base began, else the
  // span end.
  silence.since = !at.started ? at.span_end : at.position ? *at.position : at.base_began.value_or(at.span_end);
  silence.behind = silence.ahead ? *silence.ahead - silence.since : 0.0;
  // IMU with clouds_end 10.0, since 9.7 and lead 0.2: behind is 0.3, beyond the lead.
  silence.beyond_lead = silence.behind > lead_ || *at.clouds_end - silence.since > kImuLead;
  // Delivered needs a silence already found on this base and a latest stamp newer than the one
  // remembered, or none remembered.
  silence.delivered = silence.beyond_lead && silent_here && at.latest &&
                      (!found_silent_->latest || *at.latest > *found_silent_->latest);
  return silence;
}

void SilenceWatch::note(const Silence& silence, std::size_t base, bool lidar_alone, MergeVoice& voice) {
  // Unmeasured and Remembered results change nothing, so a silence already remembered is not
  // retold.
  if (silence.found != Silence::Found::Measured) return;
  if (silence.beyond_lead) {
    // An existing lag on this base lasts while the stream has a latest stamp; a fresh delivery
    // beyond the lead starts one.
    lags_ = (lags(base) && silence.latest) || silence.delivered;
    found_silent_ = FoundSilent{base, silence.position, silence.latest};
  } else {
    lags_ = false;
  }
  if (silence.behind > kSilenceTold) long_behind_ = true;
  const double others_at = silence.ahead.value_or(silence.clouds_end);
  if (silence.position && silence.behind > kSilenceTold && !silence.beyond_lead && told_ == Told::Nothing) {
    told_ = Told::WithinLead;
    voice.silent(stream_, silence.since, others_at, lead_);
  }
  // told_ only rises until in_again, so each stage is told at most once per silence.
  if (silence.beyond_lead && told_ < Told::BeyondLead) {
    told_ = Told::BeyondLead;
    if (silence.started) {
      // The figure told is raised to at least since plus lead, so it never shows the others ahead
      // by less than the lead.
      voice.silent_beyond_lead(stream_, silence.since, std::max(others_at, silence.since + lead_), lead_,
                               stream_ == StreamKind::Imu && lidar_alone);
    } else {
      voice.not_started_beyond_lead(stream_, silence.since, others_at, lead_);
    }
  }
  if (lags_ && silence.latest && told_ < Told::Lags) {
    told_ = Told::Lags;
    voice.lags(stream_, *silence.latest, others_at, lead_);
  }
}

}  // namespace tovara
