#include <cmath>
#include <vector>

#include "deskew.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_reg/imu/imu_processing.hpp"

namespace ostrel_reg::imu {

namespace rot = ostrel_core::rotation;
using ostrel_core::ImuMessage;
using ostrel_core::KinematicModel;
using ostrel_core::OdometryMessage;

namespace {

constexpr std::string_view kTarget = "ostrel_reg::imu";

Eigen::Vector3d gyro_of(const ImuMessage& m) {
  return {m.angular_velocity[0], m.angular_velocity[1], m.angular_velocity[2]};
}
Eigen::Vector3d acc_of(const ImuMessage& m) {
  return {m.linear_acceleration[0], m.linear_acceleration[1], m.linear_acceleration[2]};
}
bool finite_readings(const ImuMessage& m) { return gyro_of(m).allFinite() && acc_of(m).allFinite(); }

ImuPoseRecord record_of(const iekf::Iekf& filter, double time, const Eigen::Vector3d& acc, const Eigen::Vector3d& rate) {
  const iekf::StatePose pose = filter.state.pose();
  return {time, acc, rate, filter.state.vel, pose.rotation, pose.translation};
}

}  // namespace

bool ImuProcessing::propagate(iekf::Iekf& filter, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro,
                              double dt) const {
  if (!initialized) return false;
  filter.predict(process_noise(), iekf::InputIKFom{acc, gyro}, dt);
  return true;
}

void ImuProcessing::fuse_odometry(iekf::Iekf& filter, const OdometryMessage& odometry, const Eigen::Vector3d& acc,
                                  const Eigen::Vector3d& gyro, const Eigen::Vector3d& kinematic_rate,
                                  double constraint_std, const KinematicModel& model) const {
  const double dt = odometry.stamp() - filter.time;
  if (dt > 0.0) {
    propagate(filter, acc, gyro, dt);
    filter.correct_kinematics(model, kinematic_rate, constraint_std);
  } else if (dt < 0.0) {
    if (ostrel_core::log_debouncer::should_log_once_default("skip_odom_non_positive_dt")) {
      ostrel_core::log::warn(kTarget, "Skipping odom fusion with non-positive dt: {:.6f}", dt);
    }
  }
  filter.correct_with_body_velocities(odometry, model, wheel_covariance);
}

void ImuProcessing::undistort(iekf::Iekf& filter, std::span<const ImuMessage> imu, std::span<const OdometryMessage> odom,
                              double constraint_std, double t0, double t1, double t2, const KinematicModel& model,
                              std::span<ostrel_core::PointXYZIT> points,
                              std::span<ostrel_core::PointXYZIT> full_points) {
  if (imu.empty()) {
    if (ostrel_core::log_debouncer::should_log_once_default("undistort_without_imu")) {
      ostrel_core::log::warn(kTarget, "Deskew without IMU samples: the scan keeps its points and the filter its state");
    }
    return;
  }
  // One time base for records, end and points: the scan's header stamp t1.
  const double end = t1 + t2;
  const double scale = acceleration_scale();
  state_copy = filter.state;

  std::vector<ImuPoseRecord> records;
  records.reserve(imu.size() + 1);
  records.push_back(record_of(filter, t0 - t1, last_acc, last_rate));
  filter.time = t0;

  const ImuMessage* prev = &last_imu;
  // Until a sample yields a mid-point, the last known readings stand in: a span whose samples
  // all repeat the previous stamp still propagates with them, not in free fall.
  Eigen::Vector3d gyro_mid = gyro_of(last_imu);
  Eigen::Vector3d acc_mid = acc_of(last_imu) * scale;
  std::size_t next_odom = 0;

  for (const ImuMessage& cur : imu) {
    if (!finite_readings(cur)) {
      if (ostrel_core::log_debouncer::should_log_once_default("skip_imu_non_finite")) {
        ostrel_core::log::warn(kTarget, "Skipping an IMU sample with non-finite readings at {} s", cur.stamp());
      }
      continue;
    }
    const double t_cur = cur.stamp();
    if (prev->stamp() == t_cur) {
      ostrel_core::log::warn(kTarget, "Found the same stamps from IMU, skipping a msg");
      prev = &cur;
      continue;
    }
    const Eigen::Vector3d gyro_cur = gyro_of(cur);
    gyro_mid = (gyro_of(*prev) + gyro_cur) / 2.0;
    acc_mid = (acc_of(*prev) + acc_of(cur)) / 2.0 * scale;

    // Odometry inside the interval is fused at its own time; the interval is propagated in
    // pieces that end there, all with the same mid-point input.
    while (next_odom < odom.size() && odom[next_odom].stamp() <= t_cur) {
      fuse_odometry(filter, odom[next_odom], acc_mid, gyro_mid, gyro_cur, constraint_std, model);
      ++next_odom;
    }
    const double dt = t_cur - filter.time;
    if (dt > 0.0) {
      propagate(filter, acc_mid, gyro_mid, dt);
      filter.correct_kinematics(model, gyro_cur, constraint_std);
    }

    state_copy = filter.state;
    last_rate = gyro_cur - filter.state.gyro_bias;
    last_acc = rot::rotation_matrix(filter.state.rot) * (acc_of(cur) * scale - filter.state.acc_bias) +
               filter.state.gravity;
    // A sample stamped before the span start would put its record out of order; it carries
    // no motion of its own, so only ordered records are kept.
    const double record_time = t_cur - t1;
    if (record_time >= records.back().time) records.push_back(record_of(filter, record_time, last_acc, last_rate));
    prev = &cur;
  }
  // The last sample whose readings can start the next span.
  last_imu = *prev;

  while (next_odom < odom.size() && odom[next_odom].stamp() <= end) {
    fuse_odometry(filter, odom[next_odom], acc_mid, gyro_mid, gyro_mid, constraint_std, model);
    ++next_odom;
  }
  const double dt = end - filter.time;
  if (dt >= 0.0) {
    propagate(filter, acc_mid, gyro_mid, dt);
    filter.correct_kinematics(model, gyro_mid, constraint_std);
  } else if (ostrel_core::log_debouncer::should_log_once_default("undistort_filter_after_scan_end")) {
    // A sample or the filter time lies after the span end: propagating backwards would undo
    // real motion, so the scan is moved into the frame of the filter's later time instead.
    ostrel_core::log::warn(kTarget, "Deskew: the filter time {} lies {:.6f} s after the scan end; no final step",
                           filter.time, -dt);
  }

  state_copy = filter.state;
  const iekf::StatePose end_pose = filter.state.pose();
  const EndTransform end_transform{rot::rotation_matrix(end_pose.rotation), end_pose.translation,
                                   rot::rotation_matrix(state_copy.lidar_imu_rot), state_copy.lidar_imu_trans};
  deskew_points(points, full_points, records, end_transform);
}

}  // namespace ostrel_reg::imu
