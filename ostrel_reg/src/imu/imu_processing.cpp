#include "ostrel_reg/imu/imu_processing.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ostrel_core/error.hpp"
#include "ostrel_core/imu_readings.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_core/vector3.hpp"
#include "ostrel_reg/state_output.hpp"

namespace ostrel_reg::imu {

using ostrel_core::to_vector3;

namespace rot = ostrel_core::rotation;
using ostrel_core::ImuMessage;
using ostrel_core::RigidPose;

namespace {

constexpr std::string_view kTarget = "ostrel_reg::imu";
// Entries of M·Mᵀ − I must stay below this for M to count as a rotation in the alignment.
constexpr double kOrthonormalityTolerance = 1e-6;


Eigen::Vector3d translation_of(const RigidPose& pose) { return to_vector3(pose.translation); }

// The unit quaternion (canonical sign) of a rotation matrix, or nothing when the matrix fails
// the orthonormality test.
std::optional<rot::Quaternion> alignment_quaternion(const Eigen::Matrix3d& m) {
  if (!rot::is_rotation_matrix(m, kOrthonormalityTolerance)) return std::nullopt;
  const rot::Quaternion q = rot::quaternion_from_rotation_first_axis_on_ties(m);
  rot::require_unit(q);
  return rot::canonical(q);
}

// A still accelerometer reads gravity, 9.78 to 9.83 m/s² on Earth, off by its bias and scale
// error (a few tenths of a m/s² for the cheapest) and by whatever the vehicle did during the
// window: in m/s², or about 1 from one that reads in g. The estimator scales every acceleration
// by 9.81 / |mean|, which a unit explains only within these bands; a mean outside both is no
// reading of gravity in any unit, and scaling it up would invent the motion.
constexpr double kGravityBand = 2.0;  // m/s²
constexpr double kGravityBandInG = kGravityBand / kGravity;

enum class GravityUnit : std::uint8_t { MetresPerSecondSquared, G };

std::optional<GravityUnit> gravity_unit(double mean_norm) {
  if (std::fabs(mean_norm - kGravity) <= kGravityBand) return GravityUnit::MetresPerSecondSquared;
  if (std::fabs(mean_norm - 1.0) <= kGravityBandInG) return GravityUnit::G;
  return std::nullopt;
}

// Why a mean acceleration outside both bands is no reading of gravity, the likely cause first.
std::string not_gravity(double mean_norm) {
  const std::string cause =
      mean_norm < 1.0 - kGravityBandInG
          ? "gravity seems removed from the readings (a driver's \"linear acceleration\" without gravity), while the "
            "filter needs the specific force, which a still sensor reads as about +9.81 m/s² upwards; or the IMU moved "
            "during the window, or reads in another unit"
      : mean_norm < kGravity - kGravityBand
          ? "the IMU moved during the window (it must be at rest then), or reads in another unit, or gravity is "
            "removed from its readings (a driver's \"linear acceleration\")"
          : "the IMU moved during the window (it must be at rest then), or reads in another unit (one in ft/s² reads "
            "about 32.2)";
  return fmt::format("the mean acceleration of the initial window is {:.3f} m/s², which is no reading of gravity in "
                     "m/s² (about {:.2f}, at most {:.1f} away) nor in g (about 1, at most {:.2f} away): {}",
                     mean_norm, kGravity, kGravityBand, kGravityBandInG, cause);
}

// A still sensor reads gravity steadily: in g its readings spread by hundredths at most, the
// vibration of a running engine included. Gravity removed from the readings of a vehicle that
// moves can average about 1 m/s² over a window, but its readings spread by a good share of that.
constexpr double kSteadyShare = 0.1;

// The root mean square distance of the usable samples' readings from their mean: `reading` is
// the sample's acceleration or angular rate.
template <typename Reading>
double reading_spread(std::span<const ImuMessage> batch, const Eigen::Vector3d& mean, Reading reading) {
  double sum = 0.0;
  double k = 0.0;
  for (const ImuMessage& m : batch) {
    if (!ostrel_core::usable_readings(m)) continue;
    sum += (to_vector3(reading(m)) - mean).squaredNorm();
    k += 1.0;
  }
  return k > 0.0 ? std::sqrt(sum / k) : 0.0;
}

double acceleration_spread(std::span<const ImuMessage> batch, const Eigen::Vector3d& mean) {
  return reading_spread(batch, mean, [](const ImuMessage& m) { return m.linear_acceleration; });
}

double rate_spread(std::span<const ImuMessage> batch, const Eigen::Vector3d& mean) {
  return reading_spread(batch, mean, [](const ImuMessage& m) { return m.angular_velocity; });
}

std::string unsteady_for_gravity(double mean_norm, double spread) {
  return fmt::format("the mean acceleration of the initial window is {:.3f} m/s², about gravity read in g, but the "
                     "readings spread by {:.3f} around it ({:.0f} % of it, at most {:.0f} % from a still sensor): gravity "
                     "seems removed from the readings (a driver's \"linear acceleration\" without gravity) of a vehicle "
                     "that moves, while the filter needs the specific force, which a still sensor reads as about +9.81 "
                     "m/s² upwards; or the IMU reads in g and moved during the window",
                     mean_norm, spread, 100.0 * spread / mean_norm, 100.0 * kSteadyShare);
}

std::string gravity_missing_earlier(double mean_norm, double earlier) {
  return fmt::format("the mean acceleration of the initial window is {:.3f} m/s², about gravity read in g, but an earlier "
                     "window read {:.3f} m/s², no gravity at all: gravity is removed from the readings (a driver's "
                     "\"linear acceleration\"), and this window's acceleration is the vehicle's motion, not gravity in g "
                     "(an IMU that reads in g reads about 1 at rest too). The filter needs the specific force, which a "
                     "still sensor reads as about +9.81 m/s² upwards: feed the IMU's raw acceleration",
                     mean_norm, earlier);
}

// A still IMU's readings spread by their noise only. Measured over 0.5 s windows at 200 Hz: the
// simulator's still IMU (0.002 rad/s and 0.02 m/s² of noise per axis) spreads by 0.0036 rad/s
// and 0.038 m/s² at most, and MEMS IMUs of lidars and robots by 0.002 to 0.005 rad/s and 0.02
// to 0.07 m/s² (their noise densities at that rate); a running engine's vibration shakes the
// accelerations by hundredths of a g. A vehicle that moves turns and sways: on the simulator's
// routes (about 1 to 1.7 m/s, turns up to 1.2 rad/s) every window at speed spread its rates by
// 0.018 rad/s at least, and one that sets off its accelerations by 0.3 m/s² and more. A vehicle
// that drives straight at a constant speed reads as one at rest: nothing in the readings tells.
constexpr double kStillGyroSpread = 0.01;  // rad/s
constexpr double kStillAccSpread = 0.5;    // m/s²

// The filter starts at rest, its gyroscope bias the mean rate and gravity along the mean
// acceleration: a window taken while the vehicle moves gives it a wrong start, which the scans
// correct only over the first seconds. Told, as nothing else shows it.
// `first` and `last`: the window's first and last usable samples.
void warn_if_moving(const ImuMessage& first, const ImuMessage& last, double gyro_spread, double acc_spread,
                    double scale) {
  if (!(gyro_spread > kStillGyroSpread) && !(acc_spread * scale > kStillAccSpread)) return;
  ostrel_core::log::warn(
      kTarget,
      "IMU initialisation: the vehicle seems to move during the initial window ({:.3f} to {:.3f} s): its angular rates "
      "spread by {:.3f} rad/s and its accelerations by {:.2f} m/s² around their means, where a still IMU's spread by "
      "its noise only (below {:.3f} rad/s and {:.1f} m/s²). The filter assumes it starts at rest: its velocity starts "
      "at 0, the mean rate is taken for the gyroscope's bias and the mean acceleration for gravity, so the first "
      "poses and velocities err (by tens of centimetres and up to a few m/s) until the scans have corrected them. "
      "Start the IMU's stream while the vehicle stands still, for the initial window (imu.initial_setup) at least",
      first.stamp(), last.stamp(), gyro_spread, acc_spread * scale, kStillGyroSpread, kStillAccSpread);
}

// An accelerometer that reads in g initialises as well, its readings scaled to m/s²; the user
// is told, as that may not be what they meant.
void warn_if_not_gravity(GravityUnit unit, double mean_norm) {
  if (unit != GravityUnit::G) return;
  ostrel_core::log::warn(kTarget,
                         "IMU initialisation: the mean acceleration of the initial window is {:.3f} m/s², not about "
                         "{:.2f}: the accelerometer seems to read in g, not in m/s²; its readings are scaled by {:.3f}",
                         mean_norm, kGravity, kGravity / mean_norm);
}

}  // namespace

ImuProcessing::ImuProcessing(const ostrel_core::ImuParameters& parameters, const RigidPose& lidar_to_imu,
                             const RigidPose& base_to_lidar)
    : wheel_covariance(parameters.wheel_covariance),
      extrinsic_trans(translation_of(lidar_to_imu)),
      extrinsic_rot(rot::homogeneous_rotation_matrix(rot::Quaternion::from_xyzw(lidar_to_imu.rotation))),
      gyro_bias_cov(parameters.gyro_bias_covariance.asDiagonal()),
      acc_bias_cov(parameters.acc_bias_covariance.asDiagonal()),
      acc_cov(parameters.acc_covariance.asDiagonal()),
      gyro_cov(parameters.gyro_covariance.asDiagonal()) {
  set_base_to_lidar(base_to_lidar);
}

void ImuProcessing::set_base_to_lidar(const RigidPose& base_to_lidar) {
  const Eigen::Matrix3d m = rot::homogeneous_rotation_matrix(rot::Quaternion::from_xyzw(base_to_lidar.rotation));
  lidar_to_base_rot = m.transpose();
  lidar_to_base_trans = -lidar_to_base_rot * translation_of(base_to_lidar);
}

std::optional<Eigen::Vector3d> ImuProcessing::initialize(std::span<const ImuMessage> batch, iekf::Iekf& filter) {
  // Everything is computed first and written at the end, so that a refused batch changes
  // nothing.
  // The window collects again after a refusal: the line comes at most once per interval.
  const auto refuse = [this](const std::string& why) -> std::optional<Eigen::Vector3d> {
    if (const std::optional<std::size_t> count = refused_initialisation_.occurred()) {
      ostrel_core::log::error(kTarget,
                              "IMU initialisation refused: {}; the filter stays uninitialised ({} such since the last "
                              "line)",
                              why, *count);
    }
    return std::nullopt;
  };
  const ImuMessage* first = nullptr;
  const ImuMessage* last = nullptr;
  std::size_t skipped = 0;
  for (const ImuMessage& m : batch) {
    if (!ostrel_core::usable_readings(m)) {
      ++skipped;
      continue;
    }
    if (first == nullptr) first = &m;
    last = &m;
  }
  if (batch.empty()) return refuse("the batch of initial IMU samples is empty");
  if (first == nullptr) {
    return refuse(fmt::format("none of the {} initial IMU samples has usable readings (finite, within {:.0f} rad/s and "
                              "{:.0f} m/s² per axis)",
                              batch.size(), ostrel_core::kMaxAngularRate, ostrel_core::kMaxAcceleration));
  }
  if (skipped > 0) {
    ostrel_core::log::warn(kTarget,
                           "IMU initialisation: skipped {} of {} initial IMU samples with non-finite readings or "
                           "readings beyond the range of any IMU",
                           skipped, batch.size());
  }

  // Running means; the first sample enters as the start value and again as sample 1.
  Eigen::Vector3d acc = to_vector3(first->linear_acceleration);
  Eigen::Vector3d gyro = to_vector3(first->angular_velocity);
  double k = 0.0;
  for (const ImuMessage& m : batch) {
    if (!ostrel_core::usable_readings(m)) continue;
    k += 1.0;
    acc += (to_vector3(m.linear_acceleration) - acc) / k;
    gyro += (to_vector3(m.angular_velocity) - gyro) / k;
  }

  const double acc_norm = acc.norm();
  if (!(acc_norm > 0.0) || !std::isfinite(acc_norm)) {
    return refuse(fmt::format("the mean acceleration ({:.3g}, {:.3g}, {:.3g}) m/s² gives no direction of gravity",
                              acc.x(), acc.y(), acc.z()));
  }
  const std::optional<GravityUnit> unit = gravity_unit(acc_norm);
  if (!unit) {
    if (acc_norm < 1.0 - kGravityBandInG && !gravity_missing_) gravity_missing_ = acc_norm;
    return refuse(not_gravity(acc_norm));
  }
  if (*unit == GravityUnit::G && gravity_missing_) return refuse(gravity_missing_earlier(acc_norm, *gravity_missing_));
  const double acc_spread = acceleration_spread(batch, acc);
  if (*unit == GravityUnit::G && acc_spread > kSteadyShare * acc_norm) {
    return refuse(unsteady_for_gravity(acc_norm, acc_spread));
  }
  if (!align_start(filter)) return std::nullopt;
  warn_if_not_gravity(*unit, acc_norm);
  // Spreads in m/s², as the filter will read the accelerations.
  warn_if_moving(*first, *last, rate_spread(batch, gyro), acc_spread, kGravity / acc_norm);

  iekf::StateIKFom& s = filter.state;
  s.gyro_bias = gyro;
  const Eigen::Matrix3d r = rot::rotation_matrix(s.rot);
  Eigen::Vector3d gravity_imu;
  for (int i = 0; i < 3; ++i) gravity_imu[i] = acc[i] / acc_norm * -kGravity;
  s.gravity = r * gravity_imu;

  mean_acc = acc;
  mean_gyro = gyro;
  last_imu = *last;
  initialized = true;
  filter.initialized = true;
  return mean_acc;
}

bool ImuProcessing::align_start(iekf::Iekf& filter) const {
  const std::optional<rot::Quaternion> lidar_imu_rot = alignment_quaternion(extrinsic_rot);
  if (!lidar_imu_rot) {
    ostrel_core::log::error(kTarget,
                            "IMU initialisation refused: the lidar-to-IMU rotation is not a rotation matrix "
                            "(orthonormal within 1e-6 with a positive determinant); the filter stays uninitialised");
    return false;
  }
  // IMU coordinates into base coordinates: the initial attitude.
  const std::optional<rot::Quaternion> attitude = alignment_quaternion((extrinsic_rot * lidar_to_base_rot).transpose());
  if (!attitude) {
    ostrel_core::log::error(kTarget,
                            "IMU initialisation refused: the base-to-lidar rotation is not a rotation matrix "
                            "(orthonormal within 1e-6 with a positive determinant); the filter stays uninitialised");
    return false;
  }

  iekf::StateIKFom& s = filter.state;
  s.lidar_imu_trans = extrinsic_trans;
  s.lidar_imu_rot = *lidar_imu_rot;
  s.rot = *attitude;
  const Eigen::Matrix3d r = rot::rotation_matrix(s.rot);
  // The base origin in IMU coordinates, taken to the world origin.
  s.pos = -r * (extrinsic_rot * lidar_to_base_trans + extrinsic_trans);

  filter.cov = iekf::Matrix24::Identity();
  for (int i = 0; i < 3; ++i) {
    filter.cov(iekf::error_index::kGyroBias + i, iekf::error_index::kGyroBias + i) = 1e-4;
    filter.cov(iekf::error_index::kAccBias + i, iekf::error_index::kAccBias + i) = 1e-3;
    filter.cov(iekf::error_index::kGravity + i, iekf::error_index::kGravity + i) = 1e-5;
  }
  return true;
}

iekf::Matrix12 ImuProcessing::process_noise() const {
  iekf::Matrix12 q = iekf::Matrix12::Zero();
  q.block<3, 3>(0, 0) = gyro_cov;
  q.block<3, 3>(3, 3) = acc_cov;
  q.block<3, 3>(6, 6) = gyro_bias_cov;
  q.block<3, 3>(9, 9) = acc_bias_cov;
  return q;
}

double ImuProcessing::acceleration_scale() const {
  const double scale = kGravity / mean_acc.norm();
  return std::isfinite(scale) ? scale : 1.0;
}

ImuEkfPrediction ImuProcessing::predict(iekf::Iekf& filter, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro,
                                        double dt) {
  const iekf::Matrix12 q = process_noise();
  if (!initialized) throw ostrel_core::Error("EKF not initialized");
  filter.predict(q, iekf::InputIKFom{acc, gyro}, dt);
  return get_state(filter, *this);
}

}  // namespace ostrel_reg::imu
