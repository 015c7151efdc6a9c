#pragma once

#include <optional>
#include <span>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "tovara/imu/gyr_int.hpp"
#include "tovara/registration_link.hpp"

// The front end's IMU helpers. On the live path: the sync worker's deskew driver (ImuProcess::
// process), which hands each regular scan to the filter's deskew through the UndistortCallback
// ("undistort" and "deskew" name one operation), and the AHRS filter that the IMU intake steps
// (imu_madgwick.hpp). Off it: a gyroscope-only integration and deskew (GyrInt, integrate_gyr,
// integrate_imu_for_undistortion, undistort_cloud_livox; span_preintegration.hpp), which no part
// of the engine calls; only its tests do. The filter's own IMU propagation and per-point deskew
// live in ostrel_reg/imu (ostrel_reg::imu::ImuProcessing).
namespace tovara::imu {

// One regular scan on its way through the deskew.
struct DeskewScan {
  std::vector<ostrel_core::PointXYZIT> points;
  std::optional<std::vector<ostrel_core::PointXYZIT>> full_resolution_points;
  std::vector<ostrel_core::ImuMessage> imu;             // sorted by stamp; empty in an IMU outage
  std::vector<ostrel_core::OdometryMessage> odometry;   // sorted by stamp
  double span_start = 0.0;                              // seconds
  bool new_time_base = false;                           // see UndistortCallback
  // The header stamp (seconds), from which every point time counts: the callback's scan start.
  double header_stamp = 0.0;
  double last_point_time = 0.0;                         // seconds after header_stamp
};

struct DeskewedPoints {
  std::vector<ostrel_core::PointXYZIT> points;
  std::optional<std::vector<ostrel_core::PointXYZIT>> full_resolution_points;
  ostrel_core::SpanReport span;
};

// The inverse span rotation as a transform, given twice: as a rigid pose (quaternion x, y,
// z, w) and as a pose value (quaternion w, x, y, z).
struct UndistortionTransform {
  ostrel_core::RigidPose rigid;
  PoseValue pose{kIdentityPose};
};

struct UndistortedPoint {
  float x = 0.0f, y = 0.0f, z = 0.0f, intensity = 0.0f;
  friend bool operator==(const UndistortedPoint&, const UndistortedPoint&) = default;
};

// The sync worker's deskew driver: hands each regular scan to the deskew callable, times it,
// and remembers the scan's last point time and last IMU sample. It also offers gyroscope
// integration for callers that deskew by themselves; the engine does not.
class ImuProcess {
 public:
  explicit ImuProcess(double gravity) : gravity_(gravity) {}

  // Forgets the last scan and restarts the gyro integrator; timing and gravity stay.
  void reset();

  // Deskews the scan's points in place through `deskew` under the section "deskew".
  DeskewedPoints process(DeskewScan scan, const UndistortCallback& deskew);

  // Restarts the gyro integrator at the last point time (or `t` before the first scan) after
  // the last IMU sample, and integrates `samples`. An empty list changes nothing.
  void integrate_gyr(std::span<const ostrel_core::ImuMessage> samples, double t);

  // The inverse of the span rotation integrated from `samples`; with an extrinsic (lidar into
  // IMU coordinates) expressed in the lidar frame, with the translation that implies.
  UndistortionTransform integrate_imu_for_undistortion(std::span<const ostrel_core::ImuMessage> samples,
                                                       const std::optional<ostrel_core::RigidPose>& extrinsic,
                                                       double t);

  // Moves each point by the share of the inverse of `pose` that its time leaves until
  // `scan_time`, measured by the fractional second of its time. Runs on the worker pool.
  std::vector<UndistortedPoint> undistort_cloud_livox(std::span<const ostrel_core::PointXYZIT> points,
                                                      const PoseValue& pose, double scan_time) const;

  const std::optional<double>& last_point_time() const { return last_point_time_; }
  const std::optional<ostrel_core::ImuMessage>& last_imu() const { return last_imu_; }
  const GyrInt& gyr_int() const { return gyr_int_; }
  const ostrel_core::timing::RuntimeEvaluator& timing() const { return timing_; }
  double gravity() const { return gravity_; }

 private:
  std::optional<double> last_point_time_;
  GyrInt gyr_int_;
  ostrel_core::timing::RuntimeEvaluator timing_;
  std::optional<ostrel_core::ImuMessage> last_imu_;
  double gravity_;
};

}  // namespace tovara::imu
