/*
 * Turns one scan's gyroscope samples into a correction for its points. integrate_gyr runs GyrInt
 * from the previous scan's last point time. integrate_imu_for_undistortion inverts the integrated
 * rotation and, given an extrinsic, conjugates it by the extrinsic rotation and adds the lever-arm
 * translation. undistort_cloud_livox then moves each point, in parallel, by a share of a span pose
 * that depends on the point's time.
 */
#include <cmath>
#include <cstdint>

#include "ostrel_core/numeric.hpp"
#include "ostrel_core/pool.hpp"
#include "ostrel_core/rotation.hpp"
#include "ostrel_core/rotation_matrix.hpp"
#include "tovara/imu/imu_process.hpp"

// The gyroscope-only deskew of the IMU module: span rotation by gyro integration and a
// per-point share of one span transform.
namespace tovara::imu {

namespace rot = ostrel_core::rotation;
using ostrel_core::ImuMessage;

namespace {

rot::Quaternion checked_product(const rot::Quaternion& a, const rot::Quaternion& b) {
  const rot::Quaternion p = a * b;
  rot::require_unit(p);
  return p;
}

}  // namespace

void ImuProcess::integrate_gyr(std::span<const ImuMessage> samples, double t) {
  if (samples.empty()) return;
  // Before any scan has set a last point time, the span starts at t.
  const double start = last_point_time_.value_or(t);
  gyr_int_.reset(last_imu_, start);
  // The span's first sample is only the fallback base for the start-sample interpolation.
  for (const ImuMessage& sample : samples) gyr_int_.integrate(sample, samples.front(), gravity_);
}

UndistortionTransform ImuProcess::integrate_imu_for_undistortion(std::span<const ImuMessage> samples,
                                                                 const std::optional<ostrel_core::RigidPose>& extrinsic,
                                                                 double t) {
  integrate_gyr(samples, t);
  rot::Quaternion q = gyr_int_.get_rot();
  rot::require_unit(q);
  q = rot::canonical(q);

  rot::Quaternion r = rot::conjugate(q);
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  if (extrinsic) {
    const auto& qe = extrinsic->rotation;  // x, y, z, w
    const double sin_half = std::sqrt(1.0 - qe[3] * qe[3]);
    // NaN (|w| > 1) falls through to the division and fails the unit check below.
    const double k = sin_half < 1e-8 ? 1.0 : 2.0 * std::acos(qe[3]) / sin_half;
    const rot::Quaternion e = rot::quaternion_exp(Eigen::Vector3d(k * qe[0], k * qe[1], k * qe[2]));
    rot::require_unit(e);
    r = checked_product(checked_product(rot::conjugate(e), rot::conjugate(q)), e);
    const Eigen::Vector3d te(extrinsic->translation[0], extrinsic->translation[1], extrinsic->translation[2]);
    const Eigen::Vector3d te_lidar = rot::rotation_matrix(e).transpose() * te;
    // Rotating by r about the IMU origin moves the offset te_lidar to R(r)·te_lidar, so the
    // translation is that displacement. It is zero for the identity rotation.
    translation = rot::rotation_matrix(r) * te_lidar - te_lidar;
  }
  rot::require_unit(r);
  // rigid stores the rotation as x, y, z, w. pose stores w, x, y, z followed by the translation.
  r = rot::reorthonormalized(rot::canonical(r));

  UndistortionTransform out;
  out.rigid.rotation = r.to_xyzw();
  out.rigid.translation = {translation.x(), translation.y(), translation.z()};
  out.pose = {r.w, r.x, r.y, r.z, translation.x(), translation.y(), translation.z()};
  return out;
}

std::vector<UndistortedPoint> ImuProcess::undistort_cloud_livox(std::span<const ostrel_core::PointXYZIT> points,
                                                                const PoseValue& pose, double scan_time) const {
  const rot::Quaternion q{pose[0], pose[1], pose[2], pose[3]};
  rot::require_unit(q);
  const Eigen::Vector3d omega = rot::quaternion_log(q);
  const std::array<float, 3> omega_f{ostrel_core::narrow_to_float(omega.x()), ostrel_core::narrow_to_float(omega.y()),
                                     ostrel_core::narrow_to_float(omega.z())};
  const std::array<float, 3> t_f{ostrel_core::narrow_to_float(pose[4]), ostrel_core::narrow_to_float(pose[5]),
                                 ostrel_core::narrow_to_float(pose[6])};
  const float scan_time_f = ostrel_core::narrow_to_float(scan_time);

  std::vector<UndistortedPoint> out(points.size());
  // Each index writes only its own element of the pre-sized out.
  ostrel_core::pool::for_each_index(points.size(), [&](std::size_t i) {
    const ostrel_core::PointXYZIT& p = points[i];
    const float tau = p.timestamp;
    const float whole = static_cast<float>(ostrel_core::saturating_cast<std::int64_t>(std::floor(tau)));
    const float fraction = tau - whole;
    // Only the fraction of the stamp after whole seconds counts. With scan_time 0.1 s, a point at
    // 5.03 s gets share 0.7, and a point at fraction 0.1 gets share 0 and stays where it is.
    const float share = 1.0f - fraction / scan_time_f;

    const Eigen::Vector3d phi(static_cast<double>(omega_f[0] * share), static_cast<double>(omega_f[1] * share),
                              static_cast<double>(omega_f[2] * share));
    const rot::Quaternion u = rot::quaternion_exp(phi);
    rot::require_unit(u);
    const Eigen::Vector3d v(static_cast<double>(p.x) - static_cast<double>(share * t_f[0]),
                            static_cast<double>(p.y) - static_cast<double>(share * t_f[1]),
                            static_cast<double>(p.z) - static_cast<double>(share * t_f[2]));
    // The point first loses its share of the translation, then is turned by the inverse of its
    // share of the rotation.
    const Eigen::Vector3d o = rot::rotation_matrix(rot::canonical(u)).transpose() * v;
    out[i] = {ostrel_core::narrow_to_float(o.x()), ostrel_core::narrow_to_float(o.y()),
              ostrel_core::narrow_to_float(o.z()), p.intensity};
  });
  return out;
}

}  // namespace tovara::imu
