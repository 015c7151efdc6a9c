#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "gyrotrim/calibration_application.hpp"
#include "ostrel_core/channel.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/room.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "ostrel_core/thread_failure.hpp"
#include "tovara/imu/imu_madgwick.hpp"
#include "tovara/processed_cloud.hpp"
#include "tovara/registration_link.hpp"
#include "tovara/scan_message.hpp"

namespace tovara {

class CloudsInFlight;
struct ImuIntakeCounts;

// The sensor front end of one handle. Creating it starts two detached threads: the sync worker
// (span collection, pacing, deskew) and the filtering thread (decoding, filters,
// downsampling). Its intake operations run on the caller's thread; the caller serialises them.
// Once one of its threads has ended on a failure, or both have ended, intake is refused with
// ostrel_core::ThreadsStopped: nothing queued could come out any more.
//
// The clouds it holds that need nothing more from the caller are bounded (intake_bound.hpp): a
// cloud goes in with a place taken in intake(), and the place comes free when its frame goes to
// registration, or when the cloud is dropped. The room closes when the front end is dropped or
// one of its threads ends: nothing waits for a place then.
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
                       ostrel_core::Receiver<ReadyToken> ready_for_next, UndistortCallback deskew);

  Tovara(Tovara&&) noexcept;
  Tovara& operator=(Tovara&&) noexcept;
  Tovara(const Tovara&) = delete;
  Tovara& operator=(const Tovara&) = delete;
  ~Tovara();

  // Numbers the cloud from the process-wide scan counter (the first cloud of the process is 1)
  // and queues it for the filtering thread, with `place`, a place taken in intake() for it.
  // Throws ostrel_core::ThreadsStopped, carrying the failure, once a thread of the front end has
  // ended on one (no number is drawn then), and when the filtering thread is found ended (the
  // number drawn is spent); the place goes back then.
  std::uint64_t add_pointcloud(ostrel_core::PointCloudMessage message, ostrel_core::Place place);
  // The same, waiting first as long as it takes for a place: for a caller that may block where
  // it is. Throws ostrel_core::ThreadsStopped when the room closes meanwhile.
  std::uint64_t add_pointcloud(ostrel_core::PointCloudMessage message);

  // The room of the clouds this front end holds for its caller. A caller that must not block
  // (one holding a lock others need) takes a place here first, waiting as it can.
  const std::shared_ptr<ostrel_core::Room>& intake() const { return intake_; }

  // Calibrates the sample's readings for the AHRS filter, steps the filter, writes the
  // orientation and/or gravity-free acceleration into the sample as the AHRS mode says, and
  // queues it for the sync worker. Returns the sample as queued; nothing when the calibration
  // spent it on the gyroscope warm-up or when its readings are not finite (logged,
  // rate-limited). Throws ostrel_core::ThreadsStopped as add_pointcloud does, for the sync worker.
  std::optional<ostrel_core::ImuMessage> add_imu(ostrel_core::ImuMessage sample);

  // Queues the sample for the sync worker. Throws ostrel_core::ThreadsStopped as add_imu does. A
  // sample whose twist is not finite or beyond any vehicle (ostrel_core/odometry_readings.hpp) is
  // skipped with a rate-limited warning that counts them.
  void add_odom(ostrel_core::OdometryMessage sample);

  // An IMU sample was held back to initialise the filter (the caller's initial window): counted,
  // so that a scan without IMU samples can say where they went.
  void note_imu_held_for_initialisation();

  // Where the front end's threads record the failure that ends one of them. A caller that runs a
  // thread of its own on the front end's output may record that thread's failure here too.
  const std::shared_ptr<ostrel_core::ThreadFailure>& thread_failure() const { return failure_; }

  // The receiving end of the processed frames: present once, then absent.
  std::optional<ostrel_core::Receiver<ProcessedCloud>> take_frame_receiver();

  // The IMU intake's section timer ("imu_pre"), for a caller's timing report. Read it on the
  // thread that calls add_imu.
  const ostrel_core::timing::RuntimeEvaluator& timing() const { return timing_; }

 private:
  Tovara(ostrel_core::Sender<ScanMessage> clouds, ostrel_core::Sender<ostrel_core::ImuMessage> imu,
         ostrel_core::Sender<ostrel_core::OdometryMessage> odometry,
         ostrel_core::Receiver<ProcessedCloud> frames, std::shared_ptr<CloudsInFlight> clouds_in_flight,
         std::shared_ptr<ostrel_core::Room> intake, std::shared_ptr<ImuIntakeCounts> imu_counts,
         std::optional<gyrotrim::CalibrationApplication> calibration, double gravity,
         ostrel_core::MadgwickSetting ahrs_mode, std::shared_ptr<ostrel_core::ThreadFailure> failure);

  // Throws ThreadsStopped with the recorded failure, if there is one.
  void require_running() const;
  // A queue was found closed: its thread has ended. Throws ThreadsStopped with the thread's
  // failure, waiting a moment for it the first time (the thread closes its queues while it
  // unwinds, just before its failure is recorded).
  [[noreturn]] void refuse_after_closed_queue();

  ostrel_core::Sender<ScanMessage> cloud_sender_;
  ostrel_core::Sender<ostrel_core::ImuMessage> imu_sender_;
  ostrel_core::Sender<ostrel_core::OdometryMessage> odometry_sender_;
  std::optional<ostrel_core::Receiver<ProcessedCloud>> frame_receiver_;
  std::shared_ptr<CloudsInFlight> clouds_in_flight_;
  std::shared_ptr<ostrel_core::Room> intake_;
  std::shared_ptr<ImuIntakeCounts> imu_counts_;
  struct IntakeWarnings;
  std::unique_ptr<IntakeWarnings> intake_warnings_;
  ostrel_core::timing::RuntimeEvaluator timing_;
  std::optional<gyrotrim::CalibrationApplication> calibration_;
  // The gravity and the AHRS state of the IMU intake.
  imu::ImuMadgwick ahrs_;
  // Absent until the first sample, whose AHRS step then uses dt = 0.
  std::optional<double> last_imu_stamp_;
  ostrel_core::MadgwickSetting ahrs_mode_;
  std::shared_ptr<ostrel_core::ThreadFailure> failure_;
  bool waited_for_failure_ = false;
};

}  // namespace tovara
