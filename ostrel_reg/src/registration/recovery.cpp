#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <Eigen/Geometry>

#include "ostrel_core/log.hpp"
#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_metal/map.hpp"
#include "ostrel_reg/registration/registration_state.hpp"
#include "lib/timing_section.hpp"
#include "registration/scan_pose.hpp"
#include "registration/search_reach.hpp"
#include "registration/wide_search.hpp"

// The registration of a scan after a stretch without scans, and of every scan while the track
// is lost (RegistrationState::recover, lose_track).
namespace ostrel_reg::registration {

namespace {

namespace rot = ostrel_core::rotation;
using namespace iekf::error_index;

constexpr std::string_view kLogTarget = "ostrel_reg::iekf";
using ostrel_core::rotation::kDegree;

// An update from a guess: the pose is that of the guess give or take this, the rest of the
// estimate as predicted; the scan decides.
constexpr double kGuessPosition = 1.0;  // m, one standard deviation
constexpr double kGuessAttitude = 0.1;  // rad
// A recovery's update goes on until it has converged: the guesses of the wide search lie within
// a quarter of a metre and a degree, the filter's own guess may lie further.
constexpr std::size_t kRecoveryMaxIter = 20;
// The places of the wide search the recovery tries, besides the guesses themselves.
constexpr std::size_t kSearchHits = 3;
// A second place makes the scan ambiguous when its agreement comes this close to the best one's
// and its residuals are about as small (at most kAmbiguousResiduals times the best one's, or a
// quarter of the map's noise above them). Measured on the rooms, which look much alike turned
// half a turn: the wrong half turn reaches 0.41 to 0.98 of the right place's agreement, but
// with residuals 2.5 to 6 times as large; a room that is the same turned half a turn gives two
// places that fit alike.
constexpr double kAmbiguity = 0.9;
constexpr double kAmbiguousResiduals = 2.0;
// Points on a plane that lies flat (floor, ceiling, ground) agree with a scan placed anywhere
// over it: they count for this much of a point on a wall or an object, which fixes the place.
constexpr double kFlatWeight = 0.25;
// A plane whose normal leans less than this from the vertical lies flat (about 45°).
constexpr double kFlat = 0.7;

iekf::Matrix24 guess_prior(const iekf::Matrix24& predicted) {
  iekf::Matrix24 prior = predicted;
  prior.middleRows<6>(kPos).setZero();
  prior.middleCols<6>(kPos).setZero();
  prior.diagonal().segment<3>(kPos).setConstant(kGuessPosition * kGuessPosition);
  prior.diagonal().segment<3>(kRot).setConstant(kGuessAttitude * kGuessAttitude);
  return prior;
}

Eigen::Vector3d up_of(const iekf::StateIKFom& state) {
  const double g = state.gravity.norm();
  return g > 0.0 && std::isfinite(g) ? Eigen::Vector3d(-state.gravity / g) : Eigen::Vector3d::UnitZ();
}

// Raises the covariance so that it covers `reach`: the horizontal position and the heading
// (a turn about the vertical, in the body frame where the filter keeps its attitude error).
void cover(iekf::Matrix24& cov, const iekf::StateIKFom& state, const Reach& reach) {
  const Eigen::Vector3d up = up_of(state);
  const auto [e1, e2] = horizontal_axes(up);
  const auto raise = [&](int block, const Eigen::Vector3d& axis, double variance) {
    const double now = axis.dot(cov.block<3, 3>(block, block) * axis);
    if (now < variance) cov.block<3, 3>(block, block) += (variance - now) * axis * axis.transpose();
  };
  raise(kPos, e1, reach.radius * reach.radius);
  raise(kPos, e2, reach.radius * reach.radius);
  raise(kRot, rot::rotation_matrix(state.rot).transpose() * up, reach.turn * reach.turn);
}

// How well a scan's plane records agree with the map: each point counts by how close it lies
// to its plane, in the standard deviation of one residual, a point on a flat plane for
// kFlatWeight of one on a wall. A place that fits many points loosely (a room turned half a
// turn) counts less than the right one, whose walls fit closely.
double agreement(std::span<const ostrel_core::PointNormal> planes, const Eigen::Vector3d& up, double residual_variance) {
  double sum = 0.0;
  for (const ostrel_core::PointNormal& plane : planes) {
    const double d = plane.intensity;
    const double weight = std::fabs(up.dot(Eigen::Vector3d(plane.nx, plane.ny, plane.nz))) < kFlat ? 1.0 : kFlatWeight;
    sum += weight * std::exp(-0.5 * d * d / residual_variance);
  }
  return sum;
}

// How far apart two estimates stand: position, and heading about the vertical.
struct Apart {
  double distance;
  double turn;
};
Apart apart(const iekf::StateIKFom& a, const iekf::StateIKFom& b) {
  const Eigen::Vector3d up = up_of(a);
  const Eigen::Matrix3d relative = rot::rotation_matrix(a.rot) * rot::rotation_matrix(b.rot).transpose();
  const Eigen::AngleAxisd angle_axis(relative);
  return {(a.pos - b.pos).norm(), std::fabs(angle_axis.angle() * angle_axis.axis().dot(up))};
}

}  // namespace

RegistrationState::Judged RegistrationState::recover(const CloudStorage& cloud,
                                                     const ostrel_metal::buffer::MetalBuffer& buffer, double time,
                                                     ostrel_core::timing::RuntimeEvaluator& timer,
                                                     const ostrel_metal::stream::Stream& stream,
                                                     const std::optional<imu::Stretch>& stretch) {
  const iekf::StateIKFom prediction = iekf_.state;
  const iekf::Matrix24 prediction_cov = iekf_.cov;
  const double speed = prediction.vel.norm();

  // The guesses: the filter's own, and where the IMU was silent, where the last scan stood (a
  // forward step of every clock looks like a silence in stamps; then no carried time passed).
  struct Guess {
    iekf::StateIKFom state;
    Reach reach;
  };
  std::vector<Guess> guesses;
  Reach reach;
  if (stretch) reach = stretch_reach(*stretch);
  if (lost_) reach = joined(reach, joined({lost_->radius, lost_->turn}, imu_reach(time - lost_->at)));
  // Where the last scan stood, when the estimate was carried without any reading.
  std::optional<iekf::StateIKFom> where_it_stood;
  if (stretch && stretch->carried > 0.0 && !stretch->odometry) {
    where_it_stood = moved(prediction, WorldMove{stretch->carry_rotation, stretch->carry_translation}.inverse());
  }
  if (where_it_stood && !stretch->new_time_base) {
    // Carried without any reading: around where the carry leads, and where the last scan stood
    // (with as much as the IMU adds after it). Once the carry may have gone further astray than
    // the vehicle can drive, everywhere it can reach from where it stood instead.
    const Guess stood{*where_it_stood, reach};
    const Reach carried = carried_reach(stretch->carried);
    const Reach anywhere = reachable(stretch->carried, speed);
    if (carried.radius < anywhere.radius) {
      guesses.push_back({prediction, joined(reach, carried)});
      guesses.push_back(stood);
    } else {
      guesses.push_back({stood.state, joined(reach, anywhere)});
      guesses.push_back({prediction, reach});
    }
  } else {
    guesses.push_back({prediction, reach});
  }
  reach = guesses.front().reach;

  // The wide search around each guess.
  std::vector<SearchWindow> windows;
  for (const Guess& guess : guesses) {
    const LidarWorldPose lidar = lidar_world_pose(guess.state);
    windows.push_back({rot::rotation_matrix(lidar.rotation), lidar.position, guess.reach.radius, guess.reach.turn});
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

  // The update from each start; the one whose points agree best with the map is kept.
  struct Tried {
    iekf::StateIKFom state;
    iekf::Matrix24 cov;
    MapFit fit;
    double agreement = 0.0;
  };
  std::vector<Tried> tried;
  const iekf::Matrix24 prior = guess_prior(prediction_cov);
  for (const iekf::StateIKFom& start : starts) {
    iekf_.state = start;
    iekf_.cov = prior;
    if (!correct(cloud, buffer, time, timer, stream, kRecoveryMaxIter)) continue;
    tried.push_back({iekf_.state, iekf_.cov, MapFit::of(plane_staging_, cloud.point_count()),
                     agreement(plane_staging_, up, lidar_noise_)});
  }
  const auto best = std::max_element(tried.begin(), tried.end(),
                                     [](const Tried& a, const Tried& b) { return a.agreement < b.agreement; });
  // A place elsewhere that the scan fits about as well (a room that looks the same turned half
  // a turn): the scan cannot tell where it is.
  std::optional<std::string> ambiguous;
  for (const Tried& other : tried) {
    if (best == tried.end()) break;
    const Apart from_best = apart(other.state, best->state);
    const double residuals_alike =
        std::max(kAmbiguousResiduals * best->fit.rms, best->fit.rms + 0.25 * std::sqrt(lidar_noise_));
    if ((from_best.distance > kDistinctPlace || from_best.turn > kDistinctTurn) &&
        other.agreement >= kAmbiguity * best->agreement && other.fit.rms <= residuals_alike) {
      ambiguous = fmt::format("fits two places {:.1f} m and {:.0f}° apart about as well", from_best.distance,
                              from_best.turn / kDegree);
    }
  }

  std::optional<std::string> why;
  if (best == tried.end()) {
    why = "gave no usable update from any guess";
  } else if (const std::optional<std::string> little =
                 admission_.too_little(best->fit, MapAdmission::kFoundShareFactor)) {
    why = fmt::format("fits the map too little ({})", *little);
  } else {
    why = std::move(ambiguous);
  }
  if (why) {
    // The estimate stays at the guess the search looked furthest around, which covers the
    // others: its covariance covers as far, and as far again as the others lie from it.
    const Guess& kept = guesses.front();
    Reach covered = reach;
    for (const Guess& other : guesses) {
      covered = joined(covered, {apart(other.state, kept.state).distance, 0.0});
    }
    iekf_.state = kept.state;
    iekf_.cov = prediction_cov;
    lose_track(time, last_confirmed_.value_or(time), covered,
               fmt::format("{}, wherever it was looked for: up to {:.1f} m and {:.0f}° around {}", *why, reach.radius,
                           reach.turn / kDegree,
                           guesses.size() > 1 ? "where the carry leads and where the last scan stood"
                                              : "where the estimate has it"));
    return {false, best == tried.end() ? MapFit{} : best->fit};
  }

  iekf_.state = best->state;
  iekf_.cov = best->cov;
  const Apart moved_by = apart(best->state, prediction);
  if (lost_) {
    ostrel_core::log::warn(kLogTarget,
                           "The track is found again at {:.3f} s, {:.2f} m and {:.0f}° from where the estimate had "
                           "it, {:.1f} s after the last scan that fitted the map: scans go into it again",
                           time, moved_by.distance, moved_by.turn / kDegree, time - lost_->since);
    lost_.reset();
  } else {
    const bool stood =
        where_it_stood && apart(best->state, *where_it_stood).distance < std::min(moved_by.distance, 1.0);
    ostrel_core::log::info(kLogTarget,
                           "The scan at {:.3f} s after {:.1f} s without scans is registered {:.2f} m and {:.0f}° from "
                           "where the estimate had it{}",
                           time, stretch ? stretch->length() : 0.0, moved_by.distance, moved_by.turn / kDegree,
                           stood ? ", near where the last scan stood: the clocks stepped rather than time passed" : "");
  }
  return {true, best->fit};
}

void RegistrationState::stay_lost(double time) {
  cover(iekf_.cov, iekf_.state, joined({lost_->radius, lost_->turn}, imu_reach(time - lost_->at)));
}

void RegistrationState::lose_track(double time, double since, const Reach& reach, const std::string& why) {
  cover(iekf_.cov, iekf_.state, reach);
  if (lost_) return;
  lost_ = LostTrack{since, reach.radius, reach.turn, time, std::nullopt};
  if (const std::optional<std::size_t> count = lost_track_.occurred()) {
    ostrel_core::log::warn(kLogTarget,
                           "The track is lost since {:.3f} s: the scan at {:.3f} s {}. Its pose, and that of every "
                           "scan until one fits the map again, may be off by up to {:.1f} m and {:.0f}°, as their "
                           "covariances say; the map is kept as it was, without them, and each scan is looked for "
                           "again ({} such since the last line)",
                           since, time, why, reach.radius, reach.turn / kDegree, *count);
  }
}

}  // namespace ostrel_reg::registration
