/*
 * Builds randomized filter states, error-state increments, covariances, IMU messages and rigid
 * poses for the estimator tests, and compares quaternions up to sign. Every random helper draws
 * from a generator the caller passes in, so a test seeded once replays the same values;
 * coupled_covariance seeds its own generator instead. ScopedDebounceWindow swaps the process-wide
 * log debounce window for its lifetime and restores the earlier one on destruction.
 */
#pragma once

#include <cstdint>
#include <random>

#include <Eigen/Geometry>

#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/rotation.hpp"
#include "ostrel_reg/iekf/state.hpp"

// Shared helpers of the estimator tests.
namespace ostrel_reg::testing {

using ostrel_core::rotation::Quaternion;

// Quaternion takes its fields in w, x, y, z order.
inline Quaternion from_eigen(const Eigen::Quaterniond& q) { return {q.w(), q.x(), q.y(), q.z()}; }

inline Quaternion random_unit_quaternion(std::mt19937_64& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  // Normalizing four independent standard normal draws gives a direction uniform on the 4-sphere,
  // hence a uniformly random rotation.
  return from_eigen(Eigen::Quaterniond(n(rng), n(rng), n(rng), n(rng)).normalized());
}

// Each component is drawn independently in [-scale, scale), so the vector falls in a cube, not a
// ball.
inline Eigen::Vector3d random_vector(std::mt19937_64& rng, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  return {u(rng), u(rng), u(rng)};
}

// A rotation vector with an angle up to `max_angle`.
inline Eigen::Vector3d random_rotation_vector(std::mt19937_64& rng, double max_angle) {
  std::normal_distribution<double> n(0.0, 1.0);
  std::uniform_real_distribution<double> angle(0.0, max_angle);
  // The direction is uniform on the sphere and the angle uniform in [0, max_angle).
  return Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized() * angle(rng);
}

inline iekf::StateIKFom random_state(std::mt19937_64& rng) {
  iekf::StateIKFom s;
  s.rot = random_unit_quaternion(rng);
  s.lidar_imu_rot = random_unit_quaternion(rng);
  s.pos = random_vector(rng, 10.0);
  s.lidar_imu_trans = random_vector(rng, 1.0);
  s.vel = random_vector(rng, 3.0);
  s.gyro_bias = random_vector(rng, 0.05);
  s.acc_bias = random_vector(rng, 0.2);
  // Each gravity component lies within 0.3 of (0, 0, -9.81).
  s.gravity = Eigen::Vector3d(0, 0, -9.81) + random_vector(rng, 0.3);
  return s;
}

inline iekf::Vector24 random_increment(std::mt19937_64& rng, double max_angle) {
  iekf::Vector24 d;
  for (int i = 0; i < 24; ++i) d[i] = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
  // The 18 other components keep their uniform draws in [-1, 1); only the two rotation segments
  // get a bounded angle.
  d.segment<3>(iekf::error_index::kRot) = random_rotation_vector(rng, max_angle);
  d.segment<3>(iekf::error_index::kLidarImuRot) = random_rotation_vector(rng, max_angle);
  return d;
}

// A dense, well-conditioned covariance of the given scale that couples every component.
inline iekf::Matrix24 coupled_covariance(std::uint64_t seed, double scale) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  iekf::Matrix24 a;
  for (int i = 0; i < 24; ++i) {
    for (int j = 0; j < 24; ++j) a(i, j) = u(rng);
  }
  return scale * (a * a.transpose() + 0.01 * iekf::Matrix24::Identity());
}

inline Eigen::Matrix3d rotation_of(const Quaternion& q) {
  // Normalizing first keeps the result a rotation even for a slightly non-unit quaternion.
  return Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix();
}

// Same rotation whatever the sign.
inline bool same_rotation(const Quaternion& a, const Quaternion& b, double tolerance) {
  const Eigen::Vector4d va(a.w, a.x, a.y, a.z);
  const Eigen::Vector4d vb(b.w, b.x, b.y, b.z);
  // q and -q are the same rotation, so a match of either sign counts.
  return (va - vb).norm() <= tolerance || (va + vb).norm() <= tolerance;
}

inline ostrel_core::ImuMessage imu_sample(double t, const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc) {
  ostrel_core::ImuMessage m;
  m.frame_id = "imu";
  const double sec = std::floor(t);
  m.stamp_sec = static_cast<std::int32_t>(sec);
  m.stamp_nanosec = static_cast<std::uint32_t>(std::llround((t - sec) * 1e9));
  // Rounding can reach a full second: t = 3.9999999999 gives sec 3 and 1000000000 ns, carried to 4
  // s and 0 ns.
  if (m.stamp_nanosec >= 1000000000u) {
    m.stamp_sec += 1;
    m.stamp_nanosec -= 1000000000u;
  }
  m.angular_velocity = {gyro.x(), gyro.y(), gyro.z()};
  m.linear_acceleration = {acc.x(), acc.y(), acc.z()};
  return m;
}

inline ostrel_core::RigidPose rigid_pose(const Eigen::Quaterniond& q, const Eigen::Vector3d& t) {
  // RigidPose takes its quaternion as x, y, z, w, unlike Quaternion.
  return {{q.x(), q.y(), q.z(), q.w()}, {t.x(), t.y(), t.z()}};
}

// Sets the process-wide debounce window for the life of the object. The debouncer remembers
// keys across tests of one process, so a test that counts rate-limited warnings opens with a
// zero window.
class ScopedDebounceWindow {
 public:
  explicit ScopedDebounceWindow(double secs) : previous_(ostrel_core::log_debouncer::get_default_debounce_secs()) {
    ostrel_core::log_debouncer::set_default_debounce_secs(secs);
  }
  ~ScopedDebounceWindow() { ostrel_core::log_debouncer::set_default_debounce_secs(previous_); }
  // Copies are deleted so that the earlier window is restored exactly once.
  ScopedDebounceWindow(const ScopedDebounceWindow&) = delete;
  ScopedDebounceWindow& operator=(const ScopedDebounceWindow&) = delete;

 private:
  double previous_;
};

}  // namespace ostrel_reg::testing
