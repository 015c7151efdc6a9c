#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/numeric.hpp"
#include "ostrel_reg/iekf/base_velocity.hpp"
#include "ostrel_reg/iekf/iekf.hpp"
#include "ostrel_reg/iekf/scalar_updates.hpp"
#include "vehicle_frames.hpp"

namespace ostrel_reg::iekf {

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
// eight standard deviations. A glitch or a wrong unit (a few tenths of a m/s off and more,
// against the filter's few centimetres per second) lies far beyond the bound.
constexpr double kOdometryGate[] = {64.43, 69.08, 72.94};

using BaseRows = Eigen::Matrix<double, 3, kErrorStateDim>;

// The axes of the base frame along which the wheel odometry of a model measures the velocity:
// forward (0); forward and lateral (0, 1) for a holonomic base; all three in 3D.
std::span<const int> observed_base_axes(KinematicModelTag tag) {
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

// yᵀ·S⁻¹·y over the observed axes, with y the measured minus the predicted base velocity and
// S = H·P·Hᵀ + variance·I, the rows H of the prediction: how far the sample lies from the
// filter's estimate, in the deviations both claim. Nothing when it is no finite number; the
// updates then refuse the sample and say why.
std::optional<double> normalised_innovation(const Iekf& filter, std::span<const int> axes, const Eigen::Vector3d& y_all,
                                            const BaseRows& h_all, double variance) {
  // The axes that are not fused stay out: zero row and innovation, unit variance.
  Eigen::Vector3d y = Eigen::Vector3d::Zero();
  BaseRows h = BaseRows::Zero();
  Eigen::Vector3d noise = Eigen::Vector3d::Ones();
  for (std::size_t a = 0; a < axes.size(); ++a) {
    const int row = static_cast<int>(a);
    y[row] = y_all[axes[a]];
    h.row(row) = h_all.row(axes[a]);
    noise[row] = variance;
  }
  const BaseRows hp = h * filter.cov;
  const Eigen::Matrix3d s = hp * h.transpose() + Eigen::Matrix3d(noise.asDiagonal());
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

void iekf_velocity_update(Iekf& filter, int axis, double residual, double variance, const Vector24& h) {
  Matrix24& p = filter.cov;
  const Vector24 ph = p * h;
  const double s = h.dot(ph) + variance;
  if (!(std::isfinite(s) && s > 0.0)) {
    if (const std::optional<std::size_t> count = filter.warnings.invalid_velocity_variance.occurred()) {
      ostrel_core::log::warn(kTarget,
                             "Invalid innovation variance in velocity[{}] correction ({} such since the last line)",
                             axis, *count);
    }
    return;
  }
  // The gain's velocity rows are those of the full Kalman gain; the rest of the state is left
  // to the propagation and the registration.
  Vector24 k = Vector24::Zero();
  k.segment<3>(error_index::kVel) = ph.segment<3>(error_index::kVel) / s;
  const Eigen::Vector3d correction = k.segment<3>(error_index::kVel) * residual;
  if (!correction.allFinite()) {
    if (const std::optional<std::size_t> count = filter.warnings.non_finite_velocity_update.occurred()) {
      ostrel_core::log::warn(kTarget, "NaN in velocity[{}] update ({} such since the last line)", axis, *count);
    }
    return;
  }
  filter.state.vel += correction;
  // Joseph form, valid for any gain: (I − k·hᵀ)·P·(I − k·hᵀ)ᵀ + variance·k·kᵀ, which is
  // P − k·(P·h)ᵀ − (P·h)·kᵀ + s·k·kᵀ; symmetric term by term.
  p -= k * ph.transpose() + ph * k.transpose();
  p += s * (k * k.transpose());
}

void Iekf::correct_kinematics(const KinematicModel& model, const Eigen::Vector3d& rate, double std) {
  const KinematicModelTag tag = ostrel_core::kinematic_model_tag(model);
  if (tag == KinematicModelTag::Full3D) return;
  const VehicleFrames f = vehicle_frames(*this);
  const Eigen::Vector3d lever =
      tag == KinematicModelTag::Ackermann ? *ostrel_core::imu_to_rear_axle(model) : f.base_origin_in_imu(state);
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
                                        std::optional<double> covariance, const Eigen::Vector3d& measured_rate) {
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
  const std::span<const int> axes = observed_base_axes(ostrel_core::kinematic_model_tag(model));
  if (axes.empty()) return;
  const double r = odometry_variance(odometry, covariance) * (1.0 + kOdometryVarianceGrowth * dt);
  const Eigen::Vector3d measured(odometry.linear_velocity[0], odometry.linear_velocity[1], odometry.linear_velocity[2]);
  const BaseVelocity predicted = predict_base_velocity(*this, measured_rate);
  if (const std::optional<double> nis =
          normalised_innovation(*this, axes, measured - predicted.velocity, predicted.jacobian, r)) {
    const bool rejected = *nis > kOdometryGate[axes.size() - 1];
    odometry_agreement.record(t_o, rejected);
    if (rejected) {
      if (const std::optional<std::size_t> count = warnings.odometry_rejected.occurred()) {
        ostrel_core::log::warn(kTarget,
                               "Odometry sample stamped {:.3f} s rejected: its velocity ({:.3f}, {:.3f}, {:.3f}) m/s "
                               "(base frame) lies {:.1f} standard deviations from the base's velocity the filter "
                               "predicts, ({:.3f}, {:.3f}, {:.3f}) m/s ({} such since the last line)",
                               t_o, measured.x(), measured.y(), measured.z(), std::sqrt(*nis), predicted.velocity.x(),
                               predicted.velocity.y(), predicted.velocity.z(), *count);
      }
      return;
    }
  }
  // One scalar update per observed axis, each predicted from the estimate the one before left.
  for (const int axis : axes) {
    const BaseVelocity now = predict_base_velocity(*this, measured_rate);
    iekf_velocity_update(*this, axis, measured[axis] - now.velocity[axis], r, now.jacobian.row(axis).transpose());
  }
}

}  // namespace ostrel_reg::iekf
