#pragma once

#include <optional>
#include <span>

#include <Eigen/Core>

#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"
#include "ostrel_core/span_report.hpp"
#include "ostrel_reg/iekf/iekf.hpp"
#include "ostrel_reg/imu_ekf_prediction.hpp"

// The filter's IMU side, kept in the registration state behind its lock: the configured noise
// and extrinsics, the initial alignment, the propagation of the filter through each scan's span
// and the deskew of the scan's points (imu_processing.cpp: alignment and one propagation step;
// span_deskew.cpp: a span's propagation with its odometry, its carry over silences, `undistort`;
// point_deskew.hpp: each point moved by the pose records of its span). "Undistort" and "deskew"
// name one operation: every point of a scan moved from the pose at its own capture time to the
// pose at the end of the scan's span.
//
// The front end's tovara/imu is another thing: the sync worker's driver that hands each scan to
// this deskew through tovara::UndistortCallback.
namespace ostrel_reg::imu {

// The gravity magnitude of the IMU processing, independent of the configured `imu.gravity`
// that the filter's construction uses.
inline constexpr double kGravity = 9.81;

// How a span's scan stands to the time before it, as the front end tells from the stamps of
// every stream (tovara::UndistortCallback).
enum class TimeBase {
  // The same clock: whatever lies between the filter's time and the span's start went by (a
  // pause of the lidar, a silence of every sensor, scans dropped).
  Continues,
  // A clock stepped: the stamps say nothing of the time since the last scan.
  New,
};

// A stretch without scans, and what a span's propagation found: carried with the scan's frame
// to its registration.
using Stretch = ostrel_core::Stretch;
using SpanReport = ostrel_core::SpanReport;

struct ImuProcessing {
  // Zero noise, identity extrinsics, uninitialised.
  ImuProcessing() = default;
  // `lidar_to_imu` maps lidar coordinates into IMU coordinates; `base_to_lidar` is the pose of
  // the lidar in the vehicle base frame.
  ImuProcessing(const ostrel_core::ImuParameters& parameters, const ostrel_core::RigidPose& lidar_to_imu,
                const ostrel_core::RigidPose& base_to_lidar);

  // Replaces the inverse of the base-to-lidar pose; the filter is not moved.
  void set_base_to_lidar(const ostrel_core::RigidPose& base_to_lidar);

  // The initial alignment from a batch of samples taken at rest: gyroscope bias from the mean
  // rate, gravity of magnitude 9.81 against the mean specific force, the base frame at the
  // world origin with identity attitude, the initial covariance. Returns the mean acceleration.
  //
  // Samples with a non-finite rate or acceleration are skipped with a warning. A batch with no
  // usable sample, a mean acceleration without a direction (zero or not finite) and extrinsics
  // that are not rotations are refused with an error log: nothing changes, neither here nor in
  // the filter, and the result is empty.
  std::optional<Eigen::Vector3d> initialize(std::span<const ostrel_core::ImuMessage> batch, iekf::Iekf& filter);

  // The part of the initial alignment that the configuration alone decides, the same for every
  // batch: the lidar-to-IMU estimate set to the configured extrinsic, the IMU pose that puts the
  // base at the world origin with identity attitude, and the initial covariance (the batch adds
  // the gyroscope bias and gravity). An extrinsic that is not a rotation is refused with an
  // error log, leaving `filter` as it was (false).
  bool align_start(iekf::Iekf& filter) const;

  // One propagation step of the filter with the process noise of this state. Throws
  // ostrel_core::Error "EKF not initialized" before the initial alignment, leaving the filter
  // (and its time) untouched.
  ImuEkfPrediction predict(iekf::Iekf& filter, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro, double dt);

  // The work of one regular scan: its deskew. Propagates the filter from the span start t0 through every
  // IMU sample (mid-point inputs) and every odometry sample (fused at its own time) to the
  // span end t1 + t2, applying the kinematic constraints after every propagation step, records
  // the IMU pose at every sample, and moves every point of `points` and `full_points` into the
  // lidar frame at the span end, on the worker pool.
  //
  // Times: t1 is the scan's header stamp; t2 (the last point time) and every point timestamp
  // count in seconds from t1, for every vendor. Points before the first or after the last pose
  // record are moved with the motion of the nearest record. `imu` and `odom` are sorted by
  // stamp. IMU samples with non-finite readings are skipped with a rate-limited warning.
  //
  // While the IMU is silent the filter is carried with the motion it last knew: the stretches
  // of the span that no pair of readings covers (an empty list, samples that begin or end
  // inside the span, a gap longer than kLongestImuStep between two samples, the first interval
  // after a silence) are propagated at constant speed and turn rate (an arc about the vertical,
  // the tilt held), in steps of kBridgeStep with their records, the odometry fused at its own
  // time on the way; from the first odometry sample on, the carry turns at the odometry's
  // rate.
  //
  // Where the chain of spans broke (scans dropped while the IMU was silent for longer than the
  // front end waits, or for want of its samples), the span starts at its own scan, after the
  // filter's time: on the same time base the filter is carried over the gap in the same way,
  // whatever its length, and the first interval of the span too, as after a silence. A span on
  // a new time base (`time_base`), or one that starts before the filter's time, leaves the
  // estimate where it was: the filter takes the new time.
  //
  // A scan that follows a stretch of more than kShortestStretch without scans (or a new time
  // base) reports the Stretch for its registration. One of more than kLongestQuietPause is told
  // with a warning that says what carried the pose over it: the IMU (and the wheel odometry),
  // or, where every sensor was silent, the last known motion (or the odometry).
  //
  // A propagation that would leave an unusable estimate is not kept (SpanReport::refused): the
  // filter keeps its state from before the span, carried at the last known speed and turn rate
  // to the span's end, and the points are left as they came.
  SpanReport undistort(iekf::Iekf& filter, std::span<const ostrel_core::ImuMessage> imu,
                        std::span<const ostrel_core::OdometryMessage> odom, double constraint_std, double t0,
                        double t1, double t2, const ostrel_core::KinematicModel& model,
                        std::span<ostrel_core::PointXYZIT> points, std::span<ostrel_core::PointXYZIT> full_points = {},
                        TimeBase time_base = TimeBase::Continues);

  // The longest interval the filter crosses in one step with the mean of the IMU readings at
  // its two ends. IMUs on vehicles sample every 1 to 20 ms, and a few lost samples leave gaps
  // of tens of milliseconds: an interval of this length is a silence of the IMU, 75 periods of
  // the slowest of them. Up to it the mean of the readings on either side still carries a turn
  // better than a constant velocity does, as long as the turn it assumes stays below about two
  // radians (at the 1 rad/s vehicles turn at); measured on a drive with turns up to 1 rad/s, a
  // silence of 1.1 s crossed in one step leaves the next registered pose 3 to 10 cm off, at
  // constant velocity a metre. Beyond it the readings say too little of what happened between
  // them, and constant velocity assumes the least. Spans handed over while the IMU is silent
  // (none, or no reading up to their end) are bridged whatever their length.
  static constexpr double kLongestImuStep = 1.5;  // seconds
  // A gap between two IMU samples longer than this is a silence of the IMU, however it is
  // crossed: IMUs on vehicles report every 1 to 20 ms, and five periods of the slowest of them
  // are lost samples at most. What the filter did over it is a guess (it counts as carried time
  // of a Stretch).
  static constexpr double kLongestImuGap = 0.1;  // seconds
  // A span that starts within this of the filter's time joins it: the registration stamps the
  // filter at the span's end in whole nanoseconds, so the start of the span after it differs
  // from the filter's time by less than one.
  static constexpr double kJoinTolerance = 1e-6;  // seconds
  // A stretch without scans longer than this leaves its Stretch for the registration of the
  // scan after it: five periods of a 10 Hz lidar, more than a few scans dropped.
  static constexpr double kShortestStretch = 0.5;  // seconds
  // A lidar pause longer than this is told at warn: without scans the pose is dead-reckoned,
  // and the registration of the scans after the pause has to pull back what that left off.
  static constexpr double kLongestQuietPause = 1.0;  // seconds
  // The step of a carry at constant speed and turn rate: its records and kinematic constraints
  // follow the motion at least as densely as those of a 100 Hz IMU.
  static constexpr double kBridgeStep = 0.01;  // seconds

  // The process noise of one step: gyro_cov, acc_cov, gyro_bias_cov, acc_bias_cov on the diagonal.
  iekf::Matrix12 process_noise() const;

  // The factor applied to every acceleration read from an IMU sample: 9.81 / |mean_acc|, or 1
  // while that is not finite (before the initial alignment).
  double acceleration_scale() const;

  std::optional<double> wheel_covariance;
  // The sample that precedes the next span's first sample.
  ostrel_core::ImuMessage last_imu;
  Eigen::Vector3d mean_acc = Eigen::Vector3d::Zero();
  Eigen::Vector3d mean_gyro = Eigen::Vector3d::Zero();
  Eigen::Vector3d extrinsic_trans = Eigen::Vector3d::Zero();
  Eigen::Matrix3d extrinsic_rot = Eigen::Matrix3d::Identity();
  Eigen::Vector3d lidar_to_base_trans = Eigen::Vector3d::Zero();
  // Base coordinates into lidar coordinates.
  Eigen::Matrix3d lidar_to_base_rot = Eigen::Matrix3d::Identity();
  Eigen::Vector3d last_rate = Eigen::Vector3d::Zero();  // body rate minus gyroscope bias
  Eigen::Vector3d last_acc = Eigen::Vector3d::Zero();   // world frame, gravity included
  iekf::StateIKFom state_copy;
  // The filter reached its time at the last known speed and turn rate (the IMU fell silent in
  // the last span): `last_imu`'s readings describe none of the motion since, and the interval
  // up to the next sample is bridged as well.
  bool imu_silent = false;
  // A span has brought the filter to its time: the next span starts from there (before the
  // first, the filter's time is that of no estimate).
  bool time_known = false;
  Eigen::Matrix3d gyro_bias_cov = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d acc_bias_cov = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d acc_cov = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d gyro_cov = Eigen::Matrix3d::Zero();
  bool initialized = false;

 private:
  // One span's propagation in progress: the filter, the odometry still to fuse, the pose
  // records so far (span_deskew.cpp).
  struct SpanWalk;
  // What a span changes that a refused span gives back.
  struct CarriedOver {
    iekf::StateIKFom state;
    iekf::Matrix24 cov;
    double time;
    ostrel_core::ImuMessage last_imu;
    Eigen::Vector3d last_rate;
    Eigen::Vector3d last_acc;
    iekf::StateIKFom state_copy;
    bool imu_silent;
  };

  // Iekf::predict with this state's noise; false (and nothing changed) before the alignment.
  bool propagate(iekf::Iekf& filter, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro, double dt) const;
  // Propagates with (acc, gyro) to the sample's time and fuses it; `rate_at_sample` is the
  // gyroscope's reading at that time.
  void fuse_odometry(iekf::Iekf& filter, const ostrel_core::OdometryMessage& odometry, const Eigen::Vector3d& acc,
                     const Eigen::Vector3d& gyro, const Eigen::Vector3d& kinematic_rate,
                     const Eigen::Vector3d& rate_at_sample, double constraint_std,
                     const ostrel_core::KinematicModel& model) const;
  // Brings the filter to the span start t0, carrying it over a break in the chain of spans on
  // the same time base, and writes the span's first record.
  void start_span(SpanWalk& walk, double t0, TimeBase time_base);
  // The propagation of a span from t0 to `end` through its samples; throws what the state
  // arithmetic throws.
  void walk_span(SpanWalk& walk, std::span<const ostrel_core::ImuMessage> imu, double t0, double end,
                 TimeBase time_base);
  // The stretch without scans that ends with this span's scan, if any; `entered` is the filter
  // before the span.
  std::optional<Stretch> stretch_of(const SpanWalk& walk, const CarriedOver& entered, TimeBase time_base) const;
  // Warns of a stretch longer than kLongestQuietPause, saying what carried the pose over it.
  void tell_stretch(const Stretch& stretch, bool odometry_went_on);
  // Carries the filter at constant speed and turn rate to `until`, fusing the odometry up to it
  // on the way and turning at its rate from then on.
  void bridge(SpanWalk& walk, double until);
  void step_at_constant_velocity(SpanWalk& walk, double until, const Eigen::Vector3d& rate) const;

  CarriedOver carried_over(const iekf::Iekf& filter) const;
  void restore(const CarriedOver& before, iekf::Iekf& filter);

  // The mean acceleration of a refused initial window that read no gravity at all (below the
  // band of an IMU in g): its readings have gravity removed. Such an IMU reads about 1 m/s² only
  // while it moves, and a later window is never taken for one that reads in g.
  std::optional<double> gravity_missing_;

  ostrel_core::log_debouncer::CountedWarning same_stamps_{"imu_same_stamps", "ostrel_reg::imu", "IMU msgs skipped",
                                                        "they repeat the stamp before them"};
  ostrel_core::log_debouncer::CountedWarning non_finite_sample_{"skip_imu_non_finite", "ostrel_reg::imu", "IMU msgs skipped",
                                                              "their readings are not finite"};
  ostrel_core::log_debouncer::CountedWarning refused_span_{"deskew_span_refused", "ostrel_reg::imu", "spans not propagated",
                                                          "the estimate would not be usable"};
  ostrel_core::log_debouncer::CountedWarning lidar_pause_{"lidar_pause", "ostrel_reg::imu", "stretches without scans",
                                                         "the pose over them was dead-reckoned"};
  ostrel_core::log_debouncer::CountedWarning refused_initialisation_{"imu_initialisation_refused", "ostrel_reg::imu",
                                                                    "IMU initialisations refused", "see the line before"};
};

}  // namespace ostrel_reg::imu
