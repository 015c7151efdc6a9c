#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/numeric.hpp"
#include "ostrel_core/rotation.hpp"
#include "ostrel_reg/iekf/iekf.hpp"
#include "ostrel_reg/iekf/scalar_updates.hpp"

namespace ostrel_reg::iekf {

namespace rot = ostrel_core::rotation;
using ostrel_core::KinematicModel;
using ostrel_core::KinematicModelTag;

namespace {

constexpr std::string_view kTarget = "ostrel_reg::iekf";
constexpr double kMaxConstraintGainNorm = 0.8;
constexpr double kOdometryVarianceFloor = 0.001;
// The odometry variance grows by this multiple of itself per second of sample age.
constexpr double kOdometryVarianceGrowth = 5.0;
// The gate on an odometry sample: the chi-square bound of its normalised innovation yᵀ·S⁻¹·y,
// by the number of fused components (1, 2, 3), at a false-alarm probability of 1e-15, about
// eight standard deviations. The noise model leaves out the lever arm between the base and the
// IMU, which in a turn adds its length times the turn rate to the innovation: a clean drive
// with the base half a metre from the IMU, turning at up to 1 rad/s, reaches 28 over three
// components. A glitch or a wrong unit (a few tenths of a m/s off and more, against the
// filter's few centimetres per second) lies far beyond the bound.
constexpr double kOdometryGate[] = {64.43, 69.08, 72.94};

struct ModelFrames {
  Eigen::Matrix3d r;     // IMU into world
  Eigen::Matrix3d r_il;  // lidar into IMU
  Eigen::Matrix3d m;     // base into IMU
  Eigen::Vector3d t_bl;  // lidar origin in base coordinates
};

ModelFrames model_frames(const Iekf& filter) {
  const Eigen::Matrix3d r_bl = rot::rotation_matrix(rot::Quaternion::from_xyzw(filter.base_to_lidar.rotation));
  const Eigen::Matrix3d r_il = rot::rotation_matrix(filter.state.lidar_imu_rot);
  const auto& t = filter.base_to_lidar.translation;
  return {rot::rotation_matrix(filter.state.rot), r_il, r_il * r_bl.transpose(), Eigen::Vector3d(t[0], t[1], t[2])};
}

// The world-frame velocity components that the wheel odometry of a model observes.
std::span<const int> fused_components(KinematicModelTag tag) {
  static constexpr int kAll[] = {0, 1, 2};
  switch (tag) {
    case KinematicModelTag::Full3D: return kAll;
    case KinematicModelTag::Holonomic2D: return std::span<const int>(kAll, 2);
    case KinematicModelTag::Differential:
    case KinematicModelTag::Ackermann: return std::span<const int>(kAll, 1);
  }
  return {};
}

// The variance of the fused components: the configured one as it is, otherwise the largest
// linear-velocity variance of the sample (NaN entries passed over) with a floor.
double odometry_variance(const ostrel_core::OdometryMessage& odometry, std::optional<double> covariance) {
  if (covariance) return *covariance;
  double largest = std::nan("");
  for (const std::size_t index : {std::size_t{0}, std::size_t{7}, std::size_t{14}}) {
    const double v = odometry.twist_covariance[index];
    if (std::isnan(v)) continue;
    largest = std::isnan(largest) ? v : std::max(largest, v);
  }
  return std::isnan(largest) ? kOdometryVarianceFloor : std::max(largest, kOdometryVarianceFloor);
}

// yᵀ·S⁻¹·y over the fused components, with y = z − vel and S = P(vel, vel) + variance·I: how
// far the sample lies from the filter's velocity, in the deviations both claim. Nothing when it
// is no finite number; the component updates then refuse the sample and say why.
std::optional<double> normalised_innovation(const Iekf& filter, std::span<const int> components,
                                            const Eigen::Vector3d& z, double variance) {
  // The components that are not fused stay out: zero innovation, unit variance, no correlation.
  Eigen::Matrix3d s = Eigen::Matrix3d::Identity();
  Eigen::Vector3d y = Eigen::Vector3d::Zero();
  for (std::size_t a = 0; a < components.size(); ++a) {
    const int i = components[a];
    y[static_cast<int>(a)] = z[i] - filter.state.vel[i];
    for (std::size_t b = 0; b < components.size(); ++b) {
      const int j = components[b];
      s(static_cast<int>(a), static_cast<int>(b)) = filter.cov(error_index::kVel + i, error_index::kVel + j);
    }
    s(static_cast<int>(a), static_cast<int>(a)) += variance;
  }
  const Eigen::LLT<Eigen::Matrix3d> factor(s);
  if (factor.info() != Eigen::Success) return std::nullopt;
  const double nis = y.dot(factor.solve(y));
  if (!std::isfinite(nis)) return std::nullopt;
  return nis;
}

}  // namespace

void iekf_scalar_constraint_update(Iekf& filter, double residual, double variance, const Vector24& h) {
  Matrix24& p = filter.cov;
  const Vector24 ph = p * h;
  const double s = h.dot(ph) + variance;
  if (!(std::isfinite(s) && s > 0.0)) {
    if (const std::optional<std::size_t> count = filter.warnings.invalid_constraint_variance.occurred()) {
      ostrel_core::log::warn(kTarget,
                             "Invalid innovation variance in kinematic constraint ({} such since the last line)",
                             *count);
    }
    return;
  }
  Vector24 k = ph / s;
  // A kinematic constraint never corrects position or attitude.
  k.head<6>().setZero();
  const double k_norm = k.norm();
  if (k_norm > kMaxConstraintGainNorm) k *= kMaxConstraintGainNorm / k_norm;

  filter.state = box_plus(filter.state, k * residual);

  // Joseph form, which keeps P symmetric and positive semi-definite with a clamped gain.
  const Matrix24 a = Matrix24::Identity() - k * h.transpose();
  const Matrix24 noise = variance * (k * k.transpose());
  const Matrix24 p_at = p * a.transpose();
  p = a * p_at + noise;
}

void iekf_velocity_component_update(Iekf& filter, int i, double z, double variance) {
  const int j = error_index::kVel + i;
  Matrix24& p = filter.cov;
  const double s = variance + p(j, j);
  if (!(std::isfinite(s) && s > 0.0)) {
    if (const std::optional<std::size_t> count = filter.warnings.invalid_velocity_variance.occurred()) {
      ostrel_core::log::warn(kTarget,
                             "Invalid innovation variance in velocity[{}] correction ({} such since the last line)", i,
                             *count);
    }
    return;
  }
  const double y = z - filter.state.vel[i];
  const Vector24 k = p.col(j) / s;
  const double g = k[j];
  if (!std::isfinite(g * y)) {
    if (const std::optional<std::size_t> count = filter.warnings.non_finite_velocity_update.occurred()) {
      ostrel_core::log::warn(kTarget, "NaN in velocity[{}] update ({} such since the last line)", i, *count);
    }
    return;
  }
  filter.state.vel[i] += g * y;
  const Eigen::Matrix<double, 1, kErrorStateDim> row_j = p.row(j);
  p -= k * row_j;
}

void Iekf::correct_kinematics(const KinematicModel& model, const Eigen::Vector3d& rate, double std) {
  const KinematicModelTag tag = ostrel_core::kinematic_model_tag(model);
  if (tag == KinematicModelTag::Full3D) return;
  const ModelFrames f = model_frames(*this);
  const Eigen::Vector3d lever =
      tag == KinematicModelTag::Ackermann ? *ostrel_core::imu_to_rear_axle(model) : Eigen::Vector3d(state.lidar_imu_trans - f.m * f.t_bl);
  // Velocity of the base point in IMU coordinates; the rate is taken as given.
  const Eigen::Vector3d v = f.r.transpose() * state.vel + rate.cross(lever);

  struct Constraint {
    double residual;
    Vector24 row;
  };
  auto prepare = [&](const Eigen::Vector3d& axis) {
    Constraint c{-axis.dot(v), Vector24::Zero()};
    c.row.segment<3>(error_index::kVel) = f.r * axis;
    return c;
  };
  // Every constraint of one call is prepared from the state on entry.
  const Eigen::Vector3d lateral = f.m.col(1);
  const Eigen::Vector3d vertical = f.m.col(2);
  const double variance = std * std;
  if (tag == KinematicModelTag::Holonomic2D) {
    const Constraint up = prepare(vertical);
    iekf_scalar_constraint_update(*this, up.residual, variance, up.row);
    return;
  }
  const Constraint side = prepare(lateral);
  const Constraint up = prepare(vertical);
  iekf_scalar_constraint_update(*this, side.residual, variance, side.row);
  iekf_scalar_constraint_update(*this, up.residual, variance, up.row);
}

void Iekf::correct_with_body_velocities(const ostrel_core::OdometryMessage& odometry, const KinematicModel& model,
                                        std::optional<double> covariance) {
  if (!initialized) return;
  const double t_o = odometry.stamp();
  const double dt = t_o - time;
  if (dt < 0.0) {
    if (const std::optional<std::size_t> count = warnings.odometry_before_filter.occurred()) {
      ostrel_core::log::warn(kTarget, "Odometry message time {:.3f} s is older than filter time {:.3f} s. Skipping. ({} such "
                             "since the last line)",
                             t_o, time, *count);
    }
    return;
  }
  time = t_o;
  const double r = odometry_variance(odometry, covariance) * (1.0 + kOdometryVarianceGrowth * dt);
  const ModelFrames f = model_frames(*this);
  const Eigen::Vector3d v(odometry.linear_velocity[0], odometry.linear_velocity[1], odometry.linear_velocity[2]);
  const Eigen::Vector3d z = f.r * f.m * v;
  const std::span<const int> components = fused_components(ostrel_core::kinematic_model_tag(model));
  if (components.empty()) return;
  if (const std::optional<double> nis = normalised_innovation(*this, components, z, r)) {
    const bool rejected = *nis > kOdometryGate[components.size() - 1];
    odometry_agreement.record(t_o, rejected);
    if (rejected) {
      if (const std::optional<std::size_t> count = warnings.odometry_rejected.occurred()) {
        ostrel_core::log::warn(kTarget,
                               "Odometry sample stamped {:.3f} s rejected: its velocity ({:.3f}, {:.3f}, {:.3f}) m/s "
                               "(world frame) lies {:.1f} standard deviations from the filter's ({:.3f}, {:.3f}, "
                               "{:.3f}) m/s ({} such since the last line)",
                               t_o, z.x(), z.y(), z.z(), std::sqrt(*nis), state.vel.x(), state.vel.y(), state.vel.z(),
                               *count);
      }
      return;
    }
  }
  for (const int i : components) iekf_velocity_component_update(*this, i, z[i], r);
}

}  // namespace ostrel_reg::iekf
