#include "tovara/tovara.hpp"

#include <atomic>
#include <cmath>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "filter_thread.hpp"
#include "imu_stream.hpp"
#include "log_target.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/imu_readings.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/numeric.hpp"
#include "ostrel_core/odometry_readings.hpp"
#include "ostrel_core/thread_guard.hpp"
#include "sync_worker.hpp"

namespace tovara {

namespace {

using ostrel_core::ImuMessage;
using ostrel_core::MadgwickSetting;
using ostrel_core::OdometryMessage;

// Shared by every front end of the process, so that two handles never hand out one number.
std::atomic<std::uint64_t> scan_counter{1};

template <typename Body>
void spawn_detached(std::string_view thread_name, Body body) {
  try {
    std::thread([thread_name, body = std::move(body)]() mutable {
      ostrel_core::run_guarded(kLogTarget, thread_name, body);
    }).detach();
  } catch (const std::system_error&) {
    throw ostrel_core::Error("failed to spawn thread");
  }
}

void warn_unusable_imu() {
  if (ostrel_core::log_debouncer::should_log_once_default("imu_msg_not_finite")) {
    ostrel_core::log::warn(kLogTarget, "IMU msg with non-finite readings, skipped.");
  }
}

void warn_out_of_range_imu(const ImuMessage& sample) {
  if (ostrel_core::log_debouncer::should_log_once_default("imu_msg_out_of_range")) {
    const auto& w = sample.angular_velocity;
    const auto& a = sample.linear_acceleration;
    ostrel_core::log::warn(kLogTarget,
                           "IMU msg with readings beyond the range of any IMU, skipped: stamped {} s, angular velocity "
                           "({}, {}, {}) rad/s, linear acceleration ({}, {}, {}) m/s² (at most {} rad/s and {} m/s² "
                           "per axis)",
                           sample.stamp(), w[0], w[1], w[2], a[0], a[1], a[2], ostrel_core::kMaxAngularRate,
                           ostrel_core::kMaxAcceleration);
  }
}

}  // namespace

Tovara Tovara::create(const ostrel_core::PreprocessingParameters& settings,
                      ostrel_core::Receiver<ReadyToken> ready_for_next, UndistortCallback undistort) {
  std::optional<gyrotrim::CalibrationApplication> calibration;
  const auto& calibration_settings = settings.imu_calibration;
  if (calibration_settings.parameter_file && !calibration_settings.parameter_file->empty()) {
    calibration = gyrotrim::CalibrationApplication::create(
        calibration_settings.gyroscope, calibration_settings.samples, *calibration_settings.parameter_file,
        settings.gravity);
  }

  auto [cloud_sender, cloud_receiver] = ostrel_core::channel<ScanMessage>();
  auto [imu_sender, imu_receiver] = ostrel_core::channel<ImuMessage>();
  auto [odometry_sender, odometry_receiver] = ostrel_core::channel<OdometryMessage>();
  auto [filtered_sender, filtered_receiver] = ostrel_core::channel<FilteredCloud>();
  auto [frame_sender, frame_receiver] = ostrel_core::channel<ProcessedCloud>();

  ostrel_core::log_debouncer::set_default_debounce_secs(settings.warning_debounce);

  spawn_detached("sync worker",
                 [links = SyncWorkerLinks{std::move(frame_sender), std::move(filtered_receiver),
                                          std::move(imu_receiver), std::move(odometry_receiver),
                                          std::move(ready_for_next)},
                  worker_settings = SyncWorkerSettings{settings.gravity, settings.initial_scan_accumulate,
                                                       settings.lidar_as_sync},
                  undistort = std::move(undistort)]() mutable {
                   sync_thread_main(std::move(links), worker_settings, std::move(undistort));
                 });
  spawn_detached("filtering thread", [settings_copy = settings, clouds = std::move(cloud_receiver),
                                      filtered = std::move(filtered_sender)]() mutable {
    filter_thread_main(std::move(settings_copy), std::move(clouds), std::move(filtered));
  });

  return Tovara(std::move(cloud_sender), std::move(imu_sender), std::move(odometry_sender), std::move(frame_receiver),
                std::move(calibration), settings.gravity, settings.ahrs_method);
}

Tovara::Tovara(ostrel_core::Sender<ScanMessage> clouds, ostrel_core::Sender<ImuMessage> imu,
               ostrel_core::Sender<OdometryMessage> odometry, ostrel_core::Receiver<ProcessedCloud> frames,
               std::optional<gyrotrim::CalibrationApplication> calibration, double gravity, MadgwickSetting ahrs_mode)
    : cloud_sender_(std::move(clouds)),
      imu_sender_(std::move(imu)),
      odometry_sender_(std::move(odometry)),
      frame_receiver_(std::move(frames)),
      calibration_(std::move(calibration)),
      ahrs_{gravity, ahrs::FusionAhrs{}},
      ahrs_mode_(ahrs_mode) {}

std::uint64_t Tovara::add_pointcloud(ostrel_core::PointCloudMessage message) {
  const std::uint64_t scan_id = scan_counter.fetch_add(1, std::memory_order_relaxed);
  try {
    cloud_sender_.send(ScanMessage{std::move(message), scan_id});
  } catch (const ostrel_core::Error& error) {
    ostrel_core::log::error(kLogTarget, "Error sending pointcloud: {}", error.what());
  }
  return scan_id;
}

std::optional<ImuMessage> Tovara::add_imu(ImuMessage sample) {
  // A NaN or infinite reading would poison the AHRS state and the filter's propagation; one
  // beyond any IMU's range would throw the pose off by metres for good.
  switch (ostrel_core::classify_readings(sample)) {
    case ostrel_core::ImuReadings::NotFinite: warn_unusable_imu(); return std::nullopt;
    case ostrel_core::ImuReadings::OutOfRange: warn_out_of_range_imu(sample); return std::nullopt;
    case ostrel_core::ImuReadings::Usable: break;
  }

  timing_.start("imu_pre");
  const double t = sample.stamp();
  // A jump of the stamps (a glitch, a new time base, an outage) is no time step of the
  // orientation filter.
  double dt = last_imu_stamp_ ? t - *last_imu_stamp_ : 0.0;
  if (!(dt >= 0.0 && dt <= kLongestImuGap)) dt = 0.0;
  last_imu_stamp_ = t;

  std::array<double, 3> gyro = sample.angular_velocity;
  std::array<double, 3> acc = sample.linear_acceleration;
  if (calibration_) {
    const std::optional<gyrotrim::ImuMsg> corrected = calibration_->imu_callback(gyrotrim::ImuMsg(acc, gyro));
    if (!corrected) return std::nullopt;  // spent on the gyroscope warm-up
    gyro = corrected->angular_velocity;
    acc = corrected->linear_acceleration;
  }

  const bool writes_orientation = ahrs_mode_ == MadgwickSetting::CreateOrientationOnly ||
                                  ahrs_mode_ == MadgwickSetting::FilterAccelerationAndCreateOrientation;
  const bool writes_acceleration = ahrs_mode_ == MadgwickSetting::FilterAccelerationOnly ||
                                   ahrs_mode_ == MadgwickSetting::FilterAccelerationAndCreateOrientation;
  if (writes_orientation || writes_acceleration) {
    if (!ahrs_.update_no_magnetometer_ros(gyro, acc, ostrel_core::narrow_to_float(dt))) {
      // The calibrated readings overflowed; the AHRS state is untouched.
      warn_unusable_imu();
      return std::nullopt;
    }
    if (writes_orientation) {
      const ahrs::FusionQuaternion& q = ahrs_.ahrs.quaternion();
      sample.orientation = {static_cast<double>(q.w), static_cast<double>(q.x), static_cast<double>(q.y),
                            static_cast<double>(q.z)};
    }
    if (writes_acceleration) sample.linear_acceleration = ahrs_.get_linear_acceleration_ros();
  }

  std::optional<ImuMessage> queued;
  try {
    imu_sender_.send(sample);
    queued = std::move(sample);
  } catch (const ostrel_core::Error&) {
    // The sync worker has ended; the sample is dropped without a message.
  }
  timing_.stop("imu_pre");
  return queued;
}

void Tovara::add_odom(OdometryMessage sample) {
  // Fused into the velocity, a NaN would be refused component by component for every sample,
  // and a twist beyond any vehicle would throw the pose off by as much for good.
  const ostrel_core::OdometryReadings readings = ostrel_core::classify_readings(sample);
  if (readings != ostrel_core::OdometryReadings::Usable) {
    if (const std::optional<std::size_t> count = unusable_odometry_.occurred()) {
      const auto& v = sample.linear_velocity;
      const auto& w = sample.angular_velocity;
      ostrel_core::log::warn(
          kLogTarget,
          "Odom msg with {}, skipped: stamped {:.3f} s, linear velocity ({:.3g}, {:.3g}, {:.3g}) m/s, angular "
          "velocity ({:.3g}, {:.3g}, {:.3g}) rad/s, while a vehicle reads at most {:.0f} m/s and {:.0f} rad/s per "
          "axis ({} such since the last line)",
          readings == ostrel_core::OdometryReadings::NotFinite ? "non-finite readings" : "readings beyond any vehicle",
          sample.stamp(), v[0], v[1], v[2], w[0], w[1], w[2], ostrel_core::kMaxOdometrySpeed,
          ostrel_core::kMaxOdometryTurnRate, *count);
    }
    return;
  }
  try {
    odometry_sender_.send(std::move(sample));
  } catch (const ostrel_core::Error& error) {
    ostrel_core::log::error(kLogTarget, "Error while sending odom message to sync worker: {}", error.what());
  }
}

std::optional<ostrel_core::Receiver<ProcessedCloud>> Tovara::take_frame_receiver() {
  return std::exchange(frame_receiver_, std::nullopt);
}

}  // namespace tovara
