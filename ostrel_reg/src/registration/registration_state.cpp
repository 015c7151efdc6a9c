#include "ostrel_reg/registration/registration_state.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/timing_section.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/numeric.hpp"
#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_core/symmetric_eigen_3x3.hpp"
#include "ostrel_core/vector3.hpp"
#include "ostrel_metal/add_to_map.hpp"
#include "ostrel_metal/map.hpp"
#include "ostrel_reg/iekf/estimate_check.hpp"
#include "ostrel_reg/iekf/point_to_plane.hpp"
#include "ostrel_reg/registration/registration.hpp"
#include "registration/gpu_plane_source.hpp"
#include "registration/plane_capacity.hpp"
#include "registration/recovery.hpp"
#include "registration/scan_pose.hpp"
#include "registration/wide_search.hpp"

namespace ostrel_reg::registration {

using ostrel_core::to_array;

static_assert(Registration<RegistrationState>);

namespace rot = ostrel_core::rotation;
using ostrel_core::BrokenInvariant;
using ostrel_metal::buffer::MetalBuffer;

namespace {

constexpr std::string_view kLogTarget = "ostrel_reg::iekf";
using ostrel_core::rotation::kDegree;
// A registration around the estimate that moves it less than this agrees with the IMU: a tenth
// of a second of a vehicle's speed mismatch, and the pull of a loose fit.
constexpr double kAgreeingMove = 0.15;  // m
// A track lost this long whose scans still fit nothing speaks of an estimate gone astray as
// much as of the scene: a gyroscope in °/s loses its track in the first second of motion.
constexpr double kLongLost = 3.0;  // s


const MetalBuffer& require_metal(const CloudStorage& cloud) {
  const MetalBuffer* buffer = cloud.metal_buffer();
  if (buffer == nullptr) throw BrokenInvariant("metal buffer in cpu task");
  return *buffer;
}

}  // namespace

RegistrationSettings RegistrationSettings::from_config(const ostrel_core::LioConfig& config,
                                                       const ostrel_core::RigidPose& lidar_to_imu) {
  RegistrationSettings settings;
  settings.estimator = config.estimator;
  settings.lidar_to_imu = lidar_to_imu;
  settings.base_to_lidar = config.node.base_to_lidar;
  settings.map_capacity = config.node.map_capacity;
  settings.nearby = quarn::IVoxNearbyType::Nearby26;
  settings.map_resolution = config.node.map_resolution;
  settings.map_sensitivity = config.node.map_update_sensitivity;
  settings.gravity = config.preprocessing.gravity;
  settings.lidar_noise = config.node.lidar_covariance;
  settings.max_iter = config.node.max_iter;
  return settings;
}

RegistrationState::RegistrationState(const RegistrationSettings& settings)
    : imu_(settings.estimator, settings.lidar_to_imu, settings.base_to_lidar),
      local_map_(settings.map_capacity, settings.nearby, ostrel_core::narrow_to_float(settings.map_resolution),
                 settings.map_sensitivity),
      iekf_(settings.base_to_lidar, settings.gravity),
      lidar_noise_(settings.lidar_noise),
      max_iter_(settings.max_iter),
      base_to_lidar_(settings.base_to_lidar),
      map_capacity_(settings.map_capacity),
      map_resolution_(ostrel_core::narrow_to_float(settings.map_resolution)),
      map_sensitivity_(settings.map_sensitivity),
      admission_(settings.lidar_noise) {}

std::optional<Eigen::Vector3d> RegistrationState::init_imu_ekf(std::span<const ostrel_core::ImuMessage> batch) {
  return imu_.initialize(batch, iekf_);
}

ImuEkfPrediction RegistrationState::imu_ekf_predict(const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro,
                                                    double dt) {
  try {
    return imu_.predict(iekf_, acc, gyro, dt);
  } catch (const ostrel_core::Error& e) {
    throw BrokenInvariant(e.what());
  }
}

RegistrationResult RegistrationState::register_and_map(bool insert_only, const ostrel_core::SpanReport& span,
                                                       const CloudStorage& cloud, const ReadySender* ready, double time,
                                                       ostrel_core::timing::RuntimeEvaluator& timer,
                                                       const ostrel_metal::stream::Stream& stream) {
  const MetalBuffer& buffer = require_metal(cloud);
  if (insert_only) {
    // The initial alignment puts the base at the world origin, so before any correction the
    // lidar stands at its pose in the base frame: the first scans and the filter share one
    // world frame.
    ostrel_metal::add_to_map(stream, buffer, base_to_lidar_.translation,
                             to_metal(rot::Quaternion::from_xyzw(base_to_lidar_.rotation)));
    return InsertedOnly{};
  }

  if (!iekf_.initialized) {
    send_ready(ready);
    return Failed{"the filter is not initialised: no IMU batch has initialised it yet"};
  }
  track_.scan_comes(span);
  // The deskew of this scan refused its propagation (and said why): its points were not moved,
  // and the filter's state is no pose of this scan.
  if (span.refused) {
    send_ready(ready);
    return Failed{"the propagation over the scan's span was refused"};
  }

  ScanFate fate = ScanFate::Mapped;
  std::string why_kept_out;
  if (ostrel_metal::get_map_size() == 0) {
    // Nothing to look for it against: the scan starts the map.
    track_.confirmed(time);
  } else {
    const std::optional<Attempt> attempt = attempt_registration(cloud, buffer, time, timer, stream);
    if (!attempt) {
      send_ready(ready);
      return Failed{"the filter update was refused"};
    }
    Verdict verdict = judge(*attempt, span, time, buffer);
    // Scans the map confirmed, and those of a track lost for long, say whether the estimate
    // diverges: a track lost a little while (a stretch, another scene for a moment) fits badly
    // for a reason the watch does not mean.
    const std::optional<Placed>& placed = attempt->placed;
    if (placed && (!verdict.refusal || track_.lost_for(time) >= kLongLost)) {
      divergence_.observe(time, placed->state.vel,
                          placed->fit.matched > 0 ? std::optional(placed->fit.rms) : std::nullopt, lidar_noise_);
    }
    if (verdict.refusal) {
      keep_out(*attempt, verdict, time);
      fate = ScanFate::KeptOut;
      why_kept_out = std::move(verdict.refusal->why);
    } else {
      fate = confirm(*attempt, verdict, time);
    }
  }

  // Only scans the map confirmed say how the vehicle turned.
  if (fate == ScanFate::KeptOut) {
    last_attitude_.reset();
  } else {
    learn_turn_rate(time, span);
  }
  const LidarWorldPose lidar = lidar_world_pose(iekf_.state);
  Registered result = registered_poses(lidar, base_to_lidar_);
  result.fate = fate;
  result.why = std::move(why_kept_out);

  // The front end may start on the next scan now; its deskew still waits for the lock, which
  // the caller holds until this scan's insertion and covariances are done.
  send_ready(ready);

  // A scan the map did not confirm stays out of it: its pose may be far off.
  if (fate != ScanFate::KeptOut) {
    timer.start("map_update");
    ostrel_metal::add_to_map(stream, buffer, to_array(lidar.position), to_metal(rot::reorthonormalized(lidar.rotation)));
    stop_section(timer, "map_update");
  }
  return result;
}

std::optional<RegistrationState::Attempt> RegistrationState::attempt_registration(
    const CloudStorage& cloud, const MetalBuffer& buffer, double time, ostrel_core::timing::RuntimeEvaluator& timer,
    const ostrel_metal::stream::Stream& stream) {
  Attempt attempt{track_.plan(time), iekf_.state, iekf_.cov, std::nullopt, std::nullopt};
  if (attempt.plan.search) {
    attempt.wider = look_wider(cloud, buffer, time, timer, stream, attempt.plan);
    attempt.placed = attempt.wider->found;
    return attempt;
  }
  attempt.placed = register_around_estimate(cloud, buffer, time, timer, stream);
  if (!attempt.placed) {
    iekf_.state = attempt.prediction;
    iekf_.cov = attempt.prediction_cov;
    return std::nullopt;
  }
  return attempt;
}

RegistrationState::Verdict RegistrationState::judge(const Attempt& attempt, const ostrel_core::SpanReport& span,
                                                     double time, const MetalBuffer& buffer) {
  using Kind = MapAdmission::Refusal::Kind;
  Verdict verdict;
  const std::optional<Placed>& placed = attempt.placed;
  std::optional<std::size_t> covered_seen;
  if (!placed) {
    verdict.refusal = MapAdmission::Refusal{Kind::Elsewhere, "gave no usable update from any guess"};
  } else {
    iekf_.state = placed->state;
    iekf_.cov = placed->cov;
    const bool in_doubt = !std::holds_alternative<Tracking>(track_.state()) || span.carried > 0.0;
    verdict.refusal = admission_.refusal(placed->fit, ScanSituation{span.carried, in_doubt, placed->searched}, [&] {
      covered_seen = map_coverage(buffer, iekf::query_pose(iekf_.state));
      return *covered_seen;
    });
    if (verdict.refusal && verdict.refusal->kind != Kind::Unjudged) {
      verdict.refusal->why = fmt::format("fits the map too little ({})", verdict.refusal->why);
    }
    if (!verdict.refusal && placed->ambiguous) verdict.refusal = MapAdmission::Refusal{Kind::Elsewhere, *placed->ambiguous};
  }
  // A track lost where the map cannot tell: scans it holds too little of, or that fit it only
  // loosely, take the track on once enough in a row agree with it where it has cells and with
  // the IMU (a loose fit hardly moves the estimate; where the map holds too little to tell, the
  // registration says nothing either way).
  const bool around_estimate = placed && !placed->searched;
  const bool hardly_moved = around_estimate && apart(placed->state, attempt.prediction).distance <= kAgreeingMove;
  verdict.agreeing = verdict.refusal && around_estimate &&
                     (verdict.refusal->kind == Kind::Unjudged || (verdict.refusal->kind == Kind::Loose && hardly_moved));
  // While the track is lost only a scan looked for as far as the estimate may be off can tell
  // that no other place fits it as well; one that was not keeps its correction.
  if (!verdict.refusal && track_.lost() && !attempt.plan.search) {
    verdict.refusal = MapAdmission::Refusal{Kind::Loose, "was not looked for wider"};
  }
  verdict.taken_on = verdict.agreeing && track_.takes_on(time);
  if (verdict.taken_on) {
    // Where the map holds too little to tell, the few points it matched may have pulled the
    // registration anywhere (metres, and down into the ground): the map grows from where the IMU
    // leads, as the scans before that agreed were left.
    if (verdict.refusal->kind == Kind::Unjudged) {
      iekf_.state = attempt.prediction;
      iekf_.cov = attempt.prediction_cov;
    }
    verdict.refusal.reset();
  }
  // A place a search found that fits the map where it has cells, if too loosely to be
  // confirmed alone: the scan before may have been placed alike. Not where only a step of the
  // lidar's clock would put the scan: seen from where the vehicle stood, a street fits a scan
  // taken 100 m on loosely, scan after scan, and such a place is taken only where it fits
  // outright.
  const bool only_if_clock_stepped =
      placed && attempt.wider && attempt.wider->stood_after_pause &&
      apart(placed->state, *attempt.wider->where_it_stood).distance < apart(placed->state, attempt.prediction).distance;
  verdict.found_loosely = verdict.refusal && verdict.refusal->kind == Kind::Loose && attempt.plan.search && placed &&
                          admission_.residuals_as_led(placed->fit, span.carried) && !only_if_clock_stepped;
  if (placed) verdict.correction = correction_between(attempt.prediction, placed->state);
  if (verdict.found_loosely && track_.found_alike(time, verdict.correction)) verdict.refusal.reset();
  if (verdict.refusal) {
    // How far the estimate may be off: as the lost track's bound says, or, losing it now, as the
    // IMU (and a carry without it) may have drifted since the last confirmed scan.
    verdict.off_by = track_.lost_reach(time).value_or(
        joined(imu_reach(time - track_.last_confirmed().value_or(time)),
               span.carried > 0.0 ? carried_reach(span.carried) : Reach{}));
  }
  // Kept out, a scan leaves the correction where it fits the map where it has cells, if loosely
  // (MapAdmission::residuals_near): a wrong fit drags the velocity with it, and where the map
  // holds too little to tell, a few matched points would pull it anywhere and the IMU leads
  // better. A loose fit that moved the estimate further than it may be off, or than a search
  // would look, is no correction of it either: the registration slid along ground that looks
  // alike (a yard seen from afar, 36 m in one scan).
  verdict.keep_correction = verdict.refusal && around_estimate && verdict.refusal->kind == Kind::Loose &&
                            admission_.residuals_near(placed->fit, span.carried) &&
                            apart(placed->state, attempt.prediction).distance <= search_radius(verdict.off_by);
  tell_judged(attempt, verdict, span, time, covered_seen);
  return verdict;
}

void RegistrationState::tell_judged(const Attempt& attempt, const Verdict& verdict, const ostrel_core::SpanReport& span,
                                    double time, std::optional<std::size_t> covered) const {
  if (!ostrel_core::log::enabled(ostrel_core::log::Level::Debug, kLogTarget)) return;
  // What the map made of the scan, for whoever tunes or questions the admission.
  const std::optional<Placed>& placed = attempt.placed;
  const auto usual = admission_.typical();
  // Where the verdict leaves the scan: where it was placed, or for a track taken on where the
  // map held too little to tell, where the IMU led.
  const std::array<double, 3> at =
      placed ? registered_poses(lidar_world_pose(iekf_.state), base_to_lidar_).base_pose.translation
             : std::array<double, 3>{0, 0, 0};
  const std::optional<MapAdmission::Refusal>& refusal = verdict.refusal;
  ostrel_core::log::debug(
      kLogTarget,
      "fit t={:.3f} state={} search={} searched={} carried={:.2f} points={} matched={} covered={} rms={:.4f} "
      "hold={:.3f} typical_share={:.3f} typical_rms={:.4f} moved={:.3f} refused={} kind={} takenon={} "
      "at={:.4f},{:.4f},{:.4f} runner={:.3f} why={}",
      time, track_.state().index(), attempt.plan.search, placed && placed->searched, span.carried,
      placed ? placed->fit.points : 0, placed ? placed->fit.matched : 0, covered ? static_cast<long>(*covered) : -1L,
      placed ? placed->fit.rms : 0.0, placed ? placed->fit.hold : 0.0, usual ? usual->share : -1.0,
      usual ? usual->rms : -1.0, placed ? apart(placed->state, attempt.prediction).distance : -1.0,
      refusal.has_value(), refusal ? static_cast<int>(refusal->kind) : -1, verdict.taken_on, at[0], at[1], at[2],
      placed ? placed->runner_up : -1.0, refusal ? refusal->why : std::string());
}

void RegistrationState::keep_out(const Attempt& attempt, const Verdict& verdict, double time) {
  Reach off_by = verdict.off_by;
  // Without the correction, the estimate is the prediction, or after a search the guess the
  // search looked furthest around, which covers the others.
  if (!verdict.keep_correction) {
    iekf_.state = attempt.wider ? attempt.wider->furthest_guess : attempt.prediction;
    iekf_.cov = attempt.prediction_cov;
    if (attempt.wider) off_by = joined(off_by, attempt.wider->covered);
  } else {
    // Two loose fits a tenth of a second apart that place their scans a metre apart would have
    // the filter infer a velocity no vehicle reaches, and the estimate would run off with it: a
    // fit the map did not confirm moves the velocity no further than it may be off.
    const Eigen::Vector3d change = iekf_.state.vel - attempt.prediction.vel;
    const double by = change.norm();
    if (by > off_by.speed) iekf_.state.vel = attempt.prediction.vel + change * (off_by.speed / by);
  }
  if (track_.refused(time, off_by, attempt.plan.search, verdict.agreeing)) {
    tell_lost(time, off_by, verdict.refusal->why, attempt.wider.has_value());
  }
  // Remembered from where the estimate goes on, so that the next scan's registration from the
  // estimate carried on can tell whether it is placed alike.
  if (verdict.found_loosely) track_.found(time, correction_between(iekf_.state, attempt.placed->state));
}

ScanFate RegistrationState::confirm(const Attempt& attempt, const Verdict& verdict, double time) {
  const Placed& placed = *attempt.placed;
  admission_.remember(placed.fit);
  const TrackState before = track_.confirmed(time);
  const Apart moved_by = apart(placed.state, attempt.prediction);
  if (verdict.taken_on) {
    const Lost& lost = std::get<Lost>(before);
    const Reach off_by = joined(lost.reach, imu_reach(time - lost.at));
    ostrel_core::log::warn(kLogTarget,
                           "The track is taken on at {:.3f} s, {:.1f} s after the last scan that fitted the map: the "
                           "scans since saw ground the map holds too little of to tell where they are, and {} in a row "
                           "agreed with it where it has cells and with the IMU. The map grows from the estimate, which "
                           "may be off by up to {:.1f} m and {:.0f}°",
                           time, time - lost.since, Track::kAgreeingScans, off_by.radius, off_by.turn / kDegree);
    return ScanFate::TakenOn;
  }
  if (const Lost* lost = std::get_if<Lost>(&before)) {
    ostrel_core::log::warn(kLogTarget,
                           "The track is found again at {:.3f} s, {:.2f} m and {:.0f}° from where the estimate had it, "
                           "{:.1f} s after the last scan that fitted the map: scans go into it again",
                           time, moved_by.distance, moved_by.turn / kDegree, time - lost->since);
    return ScanFate::Found;
  }
  if (const auto* searching = std::get_if<SearchingAfterStretch>(&before)) {
    const std::optional<iekf::StateIKFom>& stood_at = attempt.wider ? attempt.wider->where_it_stood : std::nullopt;
    const bool stood = stood_at && apart(placed.state, *stood_at).distance < std::min(moved_by.distance, 1.0);
    ostrel_core::log::info(kLogTarget,
                           "The scan at {:.3f} s after {:.1f} s without scans is registered {:.2f} m and {:.0f}° from "
                           "where the estimate had it{}",
                           time, searching->stretch.length(), moved_by.distance, moved_by.turn / kDegree,
                           stood ? ", near where the last scan stood: the clocks stepped rather than time passed" : "");
    return ScanFate::Found;
  }
  return ScanFate::Mapped;
}

void RegistrationState::learn_turn_rate(double time, const ostrel_core::SpanReport& span) {
  // Two scans further apart than this say too little of the turn between them.
  constexpr double kLongestInterval = 0.5;  // s
  const std::optional<Attitude> before = std::exchange(last_attitude_, Attitude{time, iekf_.state.rot});
  if (!(span.carried > 0.0) || !before) return;
  const double dt = time - before->time;
  if (!(dt > 0.0 && dt <= kLongestInterval)) return;
  // The body rate that turns the last attitude into this one in dt (bias free, as the carry
  // keeps it).
  const rot::Quaternion relative = rot::conjugate(before->rotation) * iekf_.state.rot;
  const Eigen::Vector3d rate = rot::quaternion_log(relative) / dt;
  if (rate.allFinite()) imu_.last_rate = rate;
}

std::optional<RegistrationState::Placed> RegistrationState::register_around_estimate(
    const CloudStorage& cloud, const MetalBuffer& buffer, double time, ostrel_core::timing::RuntimeEvaluator& timer,
    const ostrel_metal::stream::Stream& stream) {
  if (!correct(cloud, buffer, time, timer, stream, max_iter_)) return std::nullopt;
  return Placed{iekf_.state, iekf_.cov, MapFit::of(plane_staging_, cloud.point_count(), up_of(iekf_.state)), false,
                std::nullopt};
}

RegistrationState::LookedWider RegistrationState::look_wider(const CloudStorage& cloud, const MetalBuffer& buffer,
                                                              double time, ostrel_core::timing::RuntimeEvaluator& timer,
                                                              const ostrel_metal::stream::Stream& stream,
                                                              const Track::Plan& plan) {
  // A recovery's update goes on until it has converged: the guesses of the wide search lie
  // within a quarter of a metre and a degree, the filter's own guess may lie further.
  constexpr std::size_t kRecoveryMaxIter = 20;
  // The places of the wide search tried, besides the guesses themselves.
  constexpr std::size_t kSearchHits = 3;
  // The headings tried either side of a carry, a registration's reach apart.
  constexpr std::array kCarryTurns = {12.0 * kDegree, 24.0 * kDegree};

  const iekf::StateIKFom prediction = iekf_.state;
  const iekf::Matrix24 prediction_cov = iekf_.cov;
  LookedWider out;
  const std::vector<Guess> guesses = guesses_for(prediction, plan, time, out.where_it_stood);
  out.stood_after_pause = out.where_it_stood && !(plan.stretch->carried > 0.0);
  out.furthest_guess = guesses.front().state;
  out.covered = guesses.front().reach;
  // Where the last scan stood after a pause is a place only a clock step puts the scan, taken
  // only where it fits outright: a lost track's bound stays with where the IMU led. Joined in, it
  // had the loose fits of a lost track pull the estimate by as much (the warehouse's clock step:
  // 80 m off, against 11 cm).
  if (!out.stood_after_pause) {
    for (const Guess& other : guesses) out.covered = joined(out.covered, {apart(other.state, out.furthest_guess).distance, 0.0});
  }

  std::vector<SearchWindow> windows;
  for (const Guess& guess : guesses) {
    const LidarWorldPose lidar = lidar_world_pose(guess.state);
    windows.push_back(
        {rot::rotation_matrix(lidar.rotation), lidar.position, search_radius(guess.reach), guess.reach.turn});
  }
  timer.start("recovery_search");
  const std::span<const ostrel_core::PointXYZIT> points =
      buffer.elements<const ostrel_core::PointXYZIT>().first(buffer.len());
  const std::vector<std::array<float, 3>> map_means = ostrel_metal::get_map();
  const Eigen::Vector3d up = up_of(prediction);
  const std::vector<SearchHit> hits = search_wide(points, map_means, up, windows, kSearchHits);
  stop_section(timer, "recovery_search");

  std::vector<iekf::StateIKFom> starts;
  for (const Guess& guess : guesses) starts.push_back(guess.state);
  for (const SearchHit& hit : hits) starts.push_back(moved(guesses[hit.window].state, hit.move));
  // The place the scan before was found at, carried on with the estimate: where the scene
  // repeats itself a quarter turn on (a building's walls), the search's slice may miss it, a
  // registration from there does not.
  if (const std::optional<Correction> before = track_.found_before(time)) {
    starts.push_back(moved(prediction, WorldMove::turn_about(before->up, before->pivot, before->turn, before->shift)));
  }
  // A carry without readings turns at the last known rate for the whole stretch, so its heading
  // is the least sure part of it, and a registration from it reaches only a few degrees.
  if (out.where_it_stood && !out.stood_after_pause) {
    const double carried_turn = carried_reach(plan.stretch->carried, plan.stretch->acceleration).turn;
    for (const double turn : kCarryTurns) {
      if (turn > carried_turn) break;
      for (const double sign : {-1.0, 1.0}) {
        starts.push_back(
            moved(prediction, WorldMove::turn_about(up, prediction.pos, sign * turn, Eigen::Vector3d::Zero())));
      }
    }
  }

  std::vector<Tried> tried;
  for (const iekf::StateIKFom& start : starts) {
    iekf_.state = start;
    iekf_.cov = guess_prior(prediction_cov, start, out.covered);
    if (!correct(cloud, buffer, time, timer, stream, kRecoveryMaxIter)) continue;
    // A place apart from the estimate is one the filter did not lead to.
    const Apart from_estimate = apart(iekf_.state, prediction);
    tried.push_back({iekf_.state, iekf_.cov, MapFit::of(plane_staging_, cloud.point_count(), up),
                     agreement(plane_staging_, up, lidar_noise_),
                     from_estimate.distance > kDistinctPlace || from_estimate.turn > kDistinctTurn});
  }
  iekf_.state = prediction;
  iekf_.cov = prediction_cov;
  if (ostrel_core::log::enabled(ostrel_core::log::Level::Debug, kLogTarget)) {
    for (const Tried& t : tried) {
      const Apart from_estimate = apart(t.state, prediction);
      ostrel_core::log::debug(kLogTarget, "tried d={:.2f} turn={:.1f} agree={:.0f} share={:.3f} rms={:.4f} hold={:.3f}",
                              from_estimate.distance, from_estimate.turn / kDegree, t.agreement, t.fit.share(),
                              t.fit.rms, t.fit.hold);
    }
  }
  if (const std::optional<Choice> choice = choose(tried, lidar_noise_)) {
    const Tried& best = tried[choice->best];
    out.found = Placed{best.state, best.cov, best.fit, best.elsewhere, choice->ambiguous, choice->runner_up};
  }
  return out;
}

void RegistrationState::tell_lost(double time, const Reach& reach, const std::string& why, bool searched) {
  const std::optional<std::size_t> count = lost_track_.occurred();
  if (!count) return;
  ostrel_core::log::warn(kLogTarget,
                         "The track is lost since {:.3f} s: the scan at {:.3f} s {}{}. Its pose, and that of every scan "
                         "until one fits the map again, may be off by up to {:.1f} m and {:.0f}° and more as time goes "
                         "on, as their covariances say; the scans go on being registered around the estimate and "
                         "looked for wider now and then, and the map is kept as it was, without them ({} such since "
                         "the last line)",
                         track_.last_confirmed().value_or(time), time, why,
                         searched ? ", wherever it was looked for" : "", reach.radius, reach.turn / kDegree, *count);
}

void RegistrationState::send_ready(const ReadySender* ready) {
  if (ready == nullptr) throw BrokenInvariant("we need ready_for_next!");
  try {
    ready->send({});
  } catch (const ostrel_core::Error& e) {
    // The front end is shutting down; the insertion still completes.
    ostrel_core::log::debug(kLogTarget, "ready token dropped: {}", e.what());
  }
}

bool RegistrationState::correct(const CloudStorage& cloud, const MetalBuffer& buffer, double time,
                                ostrel_core::timing::RuntimeEvaluator& timer, const ostrel_metal::stream::Stream& stream,
                                std::size_t max_iter) {
  const std::size_t n = cloud.point_count();
  // Never below n, whatever the single-precision rounding of the headroom does.
  const std::size_t capacity = std::max(plane_capacity(n), n);
  timer.start("ekf_correct");
  if (plane_staging_.capacity() < n) plane_staging_.reserve(capacity);
  if (!plane_output_ || plane_output_->capacity() < n) {
    plane_output_.reset();
    plane_output_.emplace(stream, sizeof(ostrel_core::PointNormal), capacity);
  }
  GpuPlaneSource source(stream, buffer, *plane_output_, plane_cache_);
  iekf::PlaneModelContext context{source, plane_staging_, capacity, stop_.get()};
  const iekf::StateIKFom prediction = iekf_.state;
  const iekf::Matrix24 prediction_cov = iekf_.cov;
  bool applied = iekf::iekf_update_point_to_plane(iekf_, max_iter, timer, context, lidar_noise_, time);
  if (applied) {
    const iekf::EstimateFault fault = iekf::estimate_fault(iekf_.state, iekf_.cov);
    if (fault != iekf::EstimateFault::None) {
      iekf_.state = prediction;
      iekf_.cov = prediction_cov;
      applied = false;
      if (const std::optional<std::size_t> count = refused_update_.occurred()) {
        ostrel_core::log::warn(kLogTarget,
                               "The filter update of the scan at {:.3f} s is refused: {}. The prediction is kept and "
                               "the scan is not registered ({} such since the last line)",
                               time, iekf::describe(fault), *count);
      }
    }
  }
  stop_section(timer, "ekf_correct");
  return applied;
}

void RegistrationState::set_base_to_lidar(const ostrel_core::RigidPose& base_to_lidar) {
  base_to_lidar_ = base_to_lidar;
  iekf_.base_to_lidar = base_to_lidar;
  imu_.set_base_to_lidar(base_to_lidar);
}

ImuEkfPrediction RegistrationState::get_state() const { return ostrel_reg::get_state(iekf_, imu_); }

ostrel_core::SpanReport RegistrationState::undistort(std::span<const ostrel_core::ImuMessage> imu,
                                                    std::span<const ostrel_core::OdometryMessage> odom,
                                                    double constraint_std, double t0, double t1, double t2,
                                                    const ostrel_core::KinematicModel& model,
                                                    std::span<ostrel_core::PointXYZIT> points,
                                                    std::span<ostrel_core::PointXYZIT> full_points,
                                                    imu::TimeBase time_base) {
  return imu_.undistort(iekf_, imu, odom, constraint_std, t0, t1, t2, model, points, full_points, time_base);
}

void RegistrationState::clear_localmap(const ostrel_metal::stream::Stream& stream) {
  local_map_.clear();
  ostrel_metal::init_map(stream, map_capacity_, false, map_resolution_, map_sensitivity_, 0.0f);
}

std::vector<Eigen::Vector3f> RegistrationState::get_entire_map() const { return local_map_.get_entire_map(); }

OdometryCovariances RegistrationState::get_odometry_covariances() const {
  // While the track is lost the pose may be off by more than the filter's own uncertainty,
  // which the scans it keeps registering shrink: the result's covariance covers that too.
  if (const std::optional<Reach> off_by = track_.lost_reach(iekf_.time)) {
    iekf::Iekf covered = iekf_;
    cover(covered.cov, covered.state, *off_by);
    return ostrel_reg::get_odometry_covariances(covered);
  }
  return ostrel_reg::get_odometry_covariances(iekf_);
}

std::array<double, 36> RegistrationState::get_twist_covariance_6x6() const {
  return ostrel_reg::get_twist_covariance_6x6(iekf_, imu_);
}

std::array<float, 3> RegistrationState::symmetric_eigen_3x3(const std::array<float, 9>& m) {
  return ostrel_core::symmetric_eigen_3x3(m);
}

}  // namespace ostrel_reg::registration
