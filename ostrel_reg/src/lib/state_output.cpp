/*
 * Turns the filter's state and 24-dimensional error covariance into plain output values. get_state
 * copies the state with both quaternions reorthonormalized. The covariance readers rotate blocks
 * into the reported frames and flatten them row-major. initial_state_report runs these readers on
 * a fresh filter aligned from the start samples, and base_origin_velocity moves the velocity to
 * the base origin.
 */
#include "ostrel_reg/state_output.hpp"

#include <Eigen/Geometry>

#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_core/vector3.hpp"

namespace ostrel_reg {

using ostrel_core::to_array;
using ostrel_core::to_vector3;

namespace rot = ostrel_core::rotation;
using namespace iekf::error_index;

namespace {

template <int N>
std::array<double, N * N> row_major(const Eigen::Matrix<double, N, N>& m) {
  std::array<double, N * N> out{};
  for (int r = 0; r < N; ++r) {
    // Element (r, c) lands at r*N + c, so for N = 6 entry (1, 2) goes to index 8.
    for (int c = 0; c < N; ++c) out[static_cast<std::size_t>(r * N + c)] = m(r, c);
  }
  return out;
}

// R of the IMU rotation after the unit check of the pose (which reports all seven values).
Eigen::Matrix3d checked_imu_rotation(const iekf::Iekf& filter) {
  (void)filter.state.pose();
  return rot::rotation_matrix(filter.state.rot);
}

}  // namespace

ImuEkfPrediction get_state(const iekf::Iekf& filter, const imu::ImuProcessing& imu) {
  const iekf::StateIKFom& s = filter.state;
  (void)s.pose();
  ImuEkfPrediction out;
  out.rotation = rot::reorthonormalized(s.rot).to_xyzw();
  out.position = to_array(s.pos);
  out.velocity = to_array(s.vel);
  out.angular_velocity = to_array(imu.last_rate);
  out.lidar_to_imu_rotation = rot::reorthonormalized(s.lidar_imu_rot).to_xyzw();
  out.lidar_to_imu_translation = to_array(s.lidar_imu_trans);
  out.accelerometer_bias = to_array(s.acc_bias);
  out.gyroscope_bias = to_array(s.gyro_bias);
  return out;
}

OdometryCovariances get_odometry_covariances(const iekf::Iekf& filter) {
  const Eigen::Matrix3d r = checked_imu_rotation(filter);
  const iekf::Matrix24& p = filter.cov;
  Eigen::Matrix<double, 6, 6> pose;
  pose.block<3, 3>(0, 0) = p.block<3, 3>(kPos, kPos);
  // Rotation rows and columns are turned by R while position rows stay as they are, so the cross
  // blocks get R on the rotation side only.
  pose.block<3, 3>(0, 3) = p.block<3, 3>(kPos, kRot) * r.transpose();
  pose.block<3, 3>(3, 0) = r * p.block<3, 3>(kRot, kPos);
  pose.block<3, 3>(3, 3) = r * p.block<3, 3>(kRot, kRot) * r.transpose();
  // R^T P R expresses the velocity covariance in the IMU body axes.
  const Eigen::Matrix3d body_velocity = r.transpose() * p.block<3, 3>(kVel, kVel) * r;
  return {row_major<6>(pose), row_major<3>(body_velocity)};
}

std::array<double, 36> get_twist_covariance_6x6(const iekf::Iekf& filter, const imu::ImuProcessing& imu) {
  const Eigen::Matrix3d r = checked_imu_rotation(filter);
  Eigen::Matrix<double, 6, 6> twist = Eigen::Matrix<double, 6, 6>::Zero();
  twist.block<3, 3>(0, 0) = r.transpose() * filter.cov.block<3, 3>(kVel, kVel) * r;
  // Rate uncertainty is the gyro bias and gyro noise covariances summed; the twist's cross blocks
  // stay zero.
  twist.block<3, 3>(3, 3) = imu.gyro_bias_cov + imu.gyro_cov;
  return row_major<6>(twist);
}

std::optional<StateReport> initial_state_report(const imu::ImuProcessing& imu,
                                                const ostrel_core::RigidPose& base_to_lidar) {
  // Gravity comes from the initial IMU samples and enters none of the reported values.
  iekf::Iekf start(base_to_lidar, imu::kGravity);
  // nullopt when the start samples cannot align the filter.
  if (!imu.align_start(start)) return std::nullopt;
  StateReport report{get_state(start, imu), get_odometry_covariances(start).pose, get_twist_covariance_6x6(start, imu)};
  report.state.angular_velocity = {};
  return report;
}

std::array<double, 3> base_origin_velocity(const ImuEkfPrediction& state, const ostrel_core::RigidPose& base_to_lidar) {
  const Eigen::Matrix3d imu_to_world = rot::rotation_matrix(rot::Quaternion::from_xyzw(state.rotation));
  const Eigen::Matrix3d lidar_to_imu = rot::rotation_matrix(rot::Quaternion::from_xyzw(state.lidar_to_imu_rotation));
  const Eigen::Matrix3d lidar_to_base = rot::rotation_matrix(rot::Quaternion::from_xyzw(base_to_lidar.rotation));
  const Eigen::Vector3d base_in_lidar = -(lidar_to_base.transpose() * to_vector3(base_to_lidar.translation));
  // base_in_lidar is the inverse transform's translation -R^T t; mapping it into IMU axes gives
  // the lever from IMU to base origin.
  const Eigen::Vector3d lever = lidar_to_imu * base_in_lidar + to_vector3(state.lidar_to_imu_translation);
  const Eigen::Vector3d rate = to_vector3(state.angular_velocity);
  // Rigid-body transfer v + R(omega x lever): omega (0, 0, 1) and lever (1, 0, 0) add (0, 1, 0)
  // before rotation.
  return to_array(to_vector3(state.velocity) + imu_to_world * rate.cross(lever));
}

}  // namespace ostrel_reg
