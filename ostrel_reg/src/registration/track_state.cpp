/*
 * Keeps a track's state as a variant of Tracking, SearchingAfterStretch and Lost, and decides when
 * and how far to search for the next scan. scan_comes folds each span's stretch into the state,
 * and plan turns the state into a search reach. confirmed and refused then move the state back to
 * Tracking or into Lost. While lost, the reach grows with time from lost.at, found and found_alike
 * remember and compare the last place a search found, and takes_on counts agreeing refusals.
 */
#include "ostrel_reg/registration/track_state.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ostrel_core/rotation.hpp"
#include "registration/wide_search.hpp"

namespace ostrel_reg::registration {

namespace {

// Lets std::visit take one lambda per variant alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// How far an estimate drifts in `elapsed` seconds of which `carried` were crossed without IMU
// readings.
Reach drift(double elapsed, double carried) {
  // Carried time can't exceed the elapsed time: with elapsed 2 s and carried 5 s, carried becomes
  // 2 and the IMU part gets 0 s.
  carried = std::clamp(carried, 0.0, std::max(elapsed, 0.0));
  const Reach imu = imu_reach(std::max(elapsed, 0.0) - carried);
  return carried > 0.0 ? joined(imu, carried_reach(carried)) : imu;
}

}  // namespace

// Stretches chain in order. The first one's start is kept, the carried times are summed and the
// flags are ORed. Each transform pair composes first then second: R = R2·R1 and t = R2·t1 + t2.
ostrel_core::Stretch joined(const ostrel_core::Stretch& first, const ostrel_core::Stretch& second) {
  ostrel_core::Stretch out = second;
  out.since = first.since;
  out.carried = first.carried + second.carried;
  out.odometry = first.odometry || second.odometry;
  out.new_time_base = first.new_time_base || second.new_time_base;
  out.carry_rotation = second.carry_rotation * first.carry_rotation;
  out.carry_translation = second.carry_rotation * first.carry_translation + second.carry_translation;
  out.drive_rotation = second.drive_rotation * first.drive_rotation;
  out.drive_translation = second.drive_rotation * first.drive_translation + second.drive_translation;
  return out;
}

void Track::scan_comes(const ostrel_core::SpanReport& span) {
  if (Lost* lost = std::get_if<Lost>(&state_)) {
    // Carried seconds pile up while lost so that lost_reach can grow the drift by carried_reach
    // for them.
    lost->carried += span.carried + (span.stretch ? span.stretch->carried : 0.0);
  }
  if (!span.stretch) return;
  const ostrel_core::Stretch& stretch = *span.stretch;
  std::visit(Overloaded{
                 [&](Tracking&) { state_ = SearchingAfterStretch{stretch}; },
                 [&](SearchingAfterStretch& searching) { searching.stretch = joined(searching.stretch, stretch); },
                 [&](Lost& lost) {
                   lost.stretch = lost.stretch ? joined(*lost.stretch, stretch) : stretch;
                   // Whatever the last search found, the scan after a stretch is looked for.
                   lost.searched.reset();
                 },
             },
             state_);
}

Track::Plan Track::plan(double time) const {
  return std::visit(Overloaded{
                        [](const Tracking&) { return Plan{}; },
                        [](const SearchingAfterStretch& searching) {
                          return Plan{true, stretch_reach(searching.stretch), searching.stretch};
                        },
                        [&](const Lost& lost) {
                          // A search is due if none was made yet, if it is within kLostSearchEager
                          // of the last reset, or once kLostSearchInterval has passed since the
                          // last search. lost_reach has a value here because the state is Lost.
                          const bool due = !lost.searched || time - lost.at < kLostSearchEager ||
                                           time - *lost.searched >= kLostSearchInterval;
                          return Plan{due, *lost_reach(time), lost.stretch};
                        },
                    },
                    state_);
}

TrackState Track::confirmed(double time) {
  // The old state is moved out and returned so that the caller can see what was confirmed.
  TrackState before = std::move(state_);
  state_ = Tracking{};
  last_confirmed_ = time;
  return before;
}

bool Track::refused(double time, const Reach& reach, bool searched, bool agreeing) {
  if (Lost* lost = std::get_if<Lost>(&state_)) {
    if (searched) lost->searched = time;
    lost->agreeing = agreeing ? lost->agreeing + 1 : 0;
    // The scan after the stretch was looked for as far as it reached: the estimate may be off as
    // far as that search looked, from now on.
    if (lost->stretch) {
      // Rebase: the reach now holds the growth up to now plus the searched reach, and drift
      // restarts from this time with no carried seconds.
      lost->reach = joined(*lost_reach(time), reach);
      lost->at = time;
      lost->carried = 0.0;
      lost->stretch.reset();
    }
    return false;
  }
  Lost lost;
  // Lost time runs from the last confirmation, or from now if none was ever made.
  lost.since = last_confirmed_.value_or(time);
  lost.at = time;
  lost.reach = reach;
  if (searched) lost.searched = time;
  lost.agreeing = agreeing ? 1 : 0;
  // Only entering Lost returns true; refusals while already lost return false.
  state_ = lost;
  return true;
}

Eigen::Vector3d Correction::applied_to(const Eigen::Vector3d& position) const {
  return WorldMove::turn_about(up, pivot, turn, shift).apply(position);
}

bool Track::found_alike(double time, const Correction& correction) const {
  const std::optional<Correction> before = found_before(time);
  if (!before) return false;
  // Where the earlier place lies now: its correction applied to the estimate this scan was
  // registered from (the pivot of its own correction).
  const Eigen::Vector3d placed_now = correction.pivot + correction.shift;
  return (before->applied_to(correction.pivot) - placed_now).norm() <= kFoundAlikeShift &&
         ostrel_core::rotation::angle_apart(correction.turn, before->turn) <= kFoundAlikeTurn;
}

std::optional<Correction> Track::found_before(double time) const {
  const Lost* lost = std::get_if<Lost>(&state_);
  if (lost == nullptr || !lost->found) return std::nullopt;
  const auto& [when, before] = *lost->found;
  // The negated test also rejects a NaN gap.
  if (!(time - when <= kFoundAlikeWithin)) return std::nullopt;
  return before;
}

void Track::found(double time, const Correction& correction) {
  if (Lost* lost = std::get_if<Lost>(&state_)) lost->found = std::pair{time, correction};
}

bool Track::takes_on(double time) const {
  const Lost* lost = std::get_if<Lost>(&state_);
  return lost != nullptr && lost->agreeing + 1 >= kAgreeingScans && time - lost->at >= kTakeOnAfter;
}

double Track::lost_for(double time) const {
  const Lost* lost = std::get_if<Lost>(&state_);
  return lost == nullptr ? 0.0 : time - lost->at;
}

std::optional<Reach> Track::lost_reach(double time) const {
  const Lost* lost = std::get_if<Lost>(&state_);
  if (lost == nullptr) return std::nullopt;
  // After a new time base, elapsed time has no meaning, so the stretch's full reach is used
  // instead.
  if (lost->stretch && lost->stretch->new_time_base) return stretch_reach(*lost->stretch);
  return joined(lost->reach, drift(time - lost->at, lost->carried));
}

}  // namespace ostrel_reg::registration
