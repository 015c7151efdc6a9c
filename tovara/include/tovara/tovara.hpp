#pragma once

#include <cstdint>
#include <optional>

#include "gyrotrim/calibration_application.hpp"
#include "ostrel_core/channel.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "tovara/imu/imu_madgwick.hpp"
#include "tovara/processed_cloud.hpp"
#include "tovara/registration_link.hpp"
#include "tovara/scan_message.hpp"

namespace tovara {

// The sensor front end of one handle. Creating it starts two detached threads: the sync worker
// (span collection, pacing, deskew) and the filtering thread (decoding, filters,
// downsampling). Its intake operations run on the caller's thread and never fail towards the
// caller; the caller serialises them.
//
// Dropping it closes the cloud, IMU and odometry queues and blocks on nothing: the filtering
// thread finishes the clouds already queued and ends, the sync worker ends at the next input
// it finds closed, and then the frame queue closes.
class Tovara {
 public:
  // Reads the calibration file first when `settings.imu_calibration.parameter_file` names one
  // (its error comes out unchanged and nothing is started), sets the process-wide default
  // debounce window to `settings.warning_debounce`, then starts the sync worker and the
  // filtering thread. Throws ostrel_core::Error "failed to spawn thread" when a thread cannot
  // be started.
  static Tovara create(const ostrel_core::PreprocessingParameters& settings,
                       ostrel_core::Receiver<ReadyToken> ready_for_next, UndistortCallback undistort);

  Tovara(Tovara&&) noexcept = default;
  Tovara& operator=(Tovara&&) noexcept = default;
  Tovara(const Tovara&) = delete;
  Tovara& operator=(const Tovara&) = delete;
  ~Tovara() = default;

  // Numbers the cloud from the process-wide scan counter (the first cloud of the process is 1)
  // and queues it for the filtering thread. The number is returned also when the filtering
  // thread has ended; the cloud is then dropped with an error log.
  std::uint64_t add_pointcloud(ostrel_core::PointCloudMessage message);

  // Calibrates the sample's readings for the AHRS filter, steps the filter, writes the
  // orientation and/or gravity-free acceleration into the sample as the AHRS mode says, and
  // queues it for the sync worker. Returns the sample as queued; nothing when the calibration
  // spent it on the gyroscope warm-up, when its readings are not finite (logged, rate-limited)
  // or when the sync worker has ended.
  std::optional<ostrel_core::ImuMessage> add_imu(ostrel_core::ImuMessage sample);

  // Queues the sample for the sync worker; logs an error and drops it when the worker has ended.
  // A sample whose twist is not finite or beyond any vehicle (ostrel_core/odometry_readings.hpp)
  // is skipped with a rate-limited warning that counts them.
  void add_odom(ostrel_core::OdometryMessage sample);

  // The receiving end of the processed frames: present once, then absent.
  std::optional<ostrel_core::Receiver<ProcessedCloud>> take_frame_receiver();

  // The IMU intake's section timer ("imu_pre"), for a caller's timing report. Read it on the
  // thread that calls add_imu.
  const ostrel_core::timing::RuntimeEvaluator& timing() const { return timing_; }

 private:
  Tovara(ostrel_core::Sender<ScanMessage> clouds, ostrel_core::Sender<ostrel_core::ImuMessage> imu,
         ostrel_core::Sender<ostrel_core::OdometryMessage> odometry,
         ostrel_core::Receiver<ProcessedCloud> frames,
         std::optional<gyrotrim::CalibrationApplication> calibration, double gravity,
         ostrel_core::MadgwickSetting ahrs_mode);

  ostrel_core::Sender<ScanMessage> cloud_sender_;
  ostrel_core::Sender<ostrel_core::ImuMessage> imu_sender_;
  ostrel_core::Sender<ostrel_core::OdometryMessage> odometry_sender_;
  std::optional<ostrel_core::Receiver<ProcessedCloud>> frame_receiver_;
  ostrel_core::timing::RuntimeEvaluator timing_;
  std::optional<gyrotrim::CalibrationApplication> calibration_;
  // The gravity and the AHRS state of the IMU intake.
  imu::ImuMadgwick ahrs_;
  // Absent until the first sample, whose AHRS step then uses dt = 0.
  std::optional<double> last_imu_stamp_;
  ostrel_core::MadgwickSetting ahrs_mode_;
  ostrel_core::log_debouncer::CountedWarning unusable_odometry_{"odom_msg_unusable"};
};

}  // namespace tovara
