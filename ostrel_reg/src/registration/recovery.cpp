#include "registration/recovery.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <Eigen/Geometry>

#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_reg/registration/flat_plane.hpp"
#include "registration/wide_search.hpp"

namespace ostrel_reg::registration {

namespace {

namespace rot = ostrel_core::rotation;
using namespace iekf::error_index;
using ostrel_core::rotation::kDegree;

constexpr double kGuessPosition = 1.0;  // m, one standard deviation, horizontally
constexpr double kGuessAttitude = 0.1;  // rad, of heading
// A second place makes the scan ambiguous when its agreement comes this close to the best one's
// and its residuals are about as small (at most kAmbiguousResiduals times the best one's, or a
// quarter of the map's noise above them). Measured on the rooms, which look much alike turned
// half a turn: the wrong half turn reaches 0.41 to 0.98 of the right place's agreement, but
// with residuals 2.5 to 6 times as large; a room that is the same turned half a turn gives two
// places that fit alike.
constexpr double kAmbiguity = 0.9;
constexpr double kAmbiguousResiduals = 2.0;
// Points on a flat plane count for this much of a point on a wall or an object.
constexpr double kFlatWeight = 0.25;

// The turn about `up` (signed, right-handed) that takes attitude `from` to `to`.
double heading_turn(const rot::Quaternion& from, const rot::Quaternion& to, const Eigen::Vector3d& up) {
  const Eigen::Matrix3d relative = rot::rotation_matrix(to) * rot::rotation_matrix(from).transpose();
  const Eigen::AngleAxisd angle_axis(relative);
  return angle_axis.angle() * angle_axis.axis().dot(up);
}

}  // namespace

Eigen::Vector3d up_of(const iekf::StateIKFom& state) {
  return iekf::up_direction(state).value_or(Eigen::Vector3d::UnitZ());
}

std::vector<Guess> guesses_for(const iekf::StateIKFom& estimate, const Track::Plan& plan, double time,
                               std::optional<iekf::StateIKFom>& where_it_stood) {
  where_it_stood.reset();
  const std::optional<ostrel_core::Stretch>& stretch = plan.stretch;
  if (!stretch || stretch->odometry || stretch->new_time_base) return {{estimate, plan.reach}};
  if (!(stretch->carried > 0.0)) {
    // The IMU went on through it. Had the lidar's clock alone stepped, the scan was taken a scan
    // after the last one, and moved over its span as the vehicle did then, not as the IMU's
    // readings of the scan's stamps say.
    const iekf::StateIKFom stood =
        moved(estimate, WorldMove{stretch->drive_rotation, stretch->drive_translation}.inverse());
    if (!(apart(stood, estimate).distance > search_radius(plan.reach))) return {{estimate, plan.reach}};
    where_it_stood = stood;
    return {{estimate, plan.reach}, {stood, joined(plan.reach, carried_reach(time - stretch->until))}};
  }
  // Carried without any reading: around where the carry leads, and where the last scan stood
  // (with as much as the IMU adds after it).
  where_it_stood = moved(estimate, WorldMove{stretch->carry_rotation, stretch->carry_translation}.inverse());
  const Reach carried = carried_reach(stretch->carried, stretch->acceleration);
  const Reach anywhere = reachable(stretch->carried, estimate.vel.norm());
  if (carried.radius < anywhere.radius) {
    return {{estimate, joined(plan.reach, carried)}, {*where_it_stood, plan.reach}};
  }
  return {{*where_it_stood, joined(plan.reach, anywhere)}, {estimate, plan.reach}};
}

iekf::Matrix24 guess_prior(const iekf::Matrix24& predicted, const iekf::StateIKFom& guess, const Reach& reach) {
  iekf::Matrix24 prior = predicted;
  const Eigen::Matrix<double, 6, 6> pose = predicted.block<6, 6>(kPos, kPos);
  prior.middleRows<6>(kPos).setZero();
  prior.middleCols<6>(kPos).setZero();
  prior.block<6, 6>(kPos, kPos) = pose;
  cover(prior, guess, Reach{kGuessPosition, kGuessAttitude, 0.0});
  for (int axis = 0; axis < 3; ++axis) {
    double& variance = prior(kVel + axis, kVel + axis);
    variance = std::max(variance, reach.speed * reach.speed);
  }
  return prior;
}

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

double agreement(std::span<const ostrel_core::PointNormal> planes, const Eigen::Vector3d& up,
                 double residual_variance) {
  double sum = 0.0;
  for (const ostrel_core::PointNormal& plane : planes) {
    const double d = plane.distance();
    const double weight = lies_flat(Eigen::Vector3d(plane.nx, plane.ny, plane.nz), up) ? kFlatWeight : 1.0;
    sum += weight * std::exp(-0.5 * d * d / residual_variance);
  }
  return sum;
}

Apart apart(const iekf::StateIKFom& a, const iekf::StateIKFom& b) {
  return {(a.pos - b.pos).norm(), std::fabs(heading_turn(b.rot, a.rot, up_of(a)))};
}

Correction correction_between(const iekf::StateIKFom& from, const iekf::StateIKFom& to) {
  const Eigen::Vector3d up = up_of(from);
  return {to.pos - from.pos, heading_turn(from.rot, to.rot, up), from.pos, up};
}

std::optional<Choice> choose(std::span<const Tried> tried, double residual_variance) {
  if (tried.empty()) return std::nullopt;
  const auto best = std::max_element(tried.begin(), tried.end(),
                                     [](const Tried& a, const Tried& b) { return a.agreement < b.agreement; });
  Choice choice{static_cast<std::size_t>(best - tried.begin()), std::nullopt};
  const double residuals_alike =
      std::max(kAmbiguousResiduals * best->fit.rms, best->fit.rms + 0.25 * std::sqrt(residual_variance));
  for (const Tried& other : tried) {
    const Apart from_best = apart(other.state, best->state);
    const bool distinct = from_best.distance > kDistinctPlace || from_best.turn > kDistinctTurn;
    if (distinct && best->agreement > 0.0) choice.runner_up = std::max(choice.runner_up, other.agreement / best->agreement);
    if (distinct && other.agreement >= kAmbiguity * best->agreement && other.fit.rms <= residuals_alike) {
      choice.ambiguous = fmt::format("fits two places {:.1f} m and {:.0f}° apart about as well", from_best.distance,
                                     from_best.turn / kDegree);
    }
  }
  return choice;
}

}  // namespace ostrel_reg::registration
