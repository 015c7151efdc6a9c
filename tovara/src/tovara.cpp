#include "tovara/tovara.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "filter_thread.hpp"
#include "log_target.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/free_memory.hpp"
#include "ostrel_core/imu_readings.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/numeric.hpp"
#include "ostrel_core/odometry_readings.hpp"
#include "ostrel_core/thread_failure.hpp"
#include "ostrel_core/thread_guard.hpp"
#include "sync/sync_worker.hpp"
#include "tovara/intake_bound.hpp"

namespace tovara {

namespace {

using ostrel_core::ImuMessage;
using ostrel_core::MadgwickSetting;
using ostrel_core::OdometryMessage;

// Shared by every front end of the process, so that two handles never hand out one number.
std::atomic<std::uint64_t> scan_counter{1};

// The longest step of the orientation filter: a longer one is a jump of the stamps (a glitch,
// a new time base, an outage), no time the filter can integrate over.
constexpr double kLongestAhrsStep = 1.0;  // s

// How long intake that finds a queue closed waits for the failure of the thread that closed it:
// the thread lets go of its queues while it unwinds, a moment before its failure is recorded.
constexpr std::chrono::milliseconds kFailureGrace{200};

// The thread's failure, if it ends on one, goes into `failure` (which it keeps alive: a detached
// thread may outlive the front end). However it ends, it closes the intake afterwards: what it
// no longer takes, nobody may wait to hand in, and a waiter that wakes finds the failure there.
template <typename Body>
void spawn_detached(std::string_view thread_name, std::shared_ptr<ostrel_core::ThreadFailure> failure,
                    std::shared_ptr<ostrel_core::Room> intake, Body body) {
  try {
    std::thread([thread_name, failure = std::move(failure), intake = std::move(intake), body = std::move(body)]() mutable {
      ostrel_core::run_guarded(kLogTarget, thread_name, body, failure.get());
      intake->close();
    }).detach();
  } catch (const std::system_error&) {
    throw ostrel_core::Error("failed to spawn thread");
  }
}

}  // namespace

// The warnings of the IMU intake, counted for this front end.
struct Tovara::IntakeWarnings {
  ostrel_core::log_debouncer::CountedWarning not_finite{"imu_msg_not_finite", kLogTarget, "IMU msgs skipped",
                                                        "their readings are not finite"};
  ostrel_core::log_debouncer::CountedWarning out_of_range{"imu_msg_out_of_range", kLogTarget, "IMU msgs skipped",
                                                          "their readings lie beyond the range of any IMU"};
  ostrel_core::log_debouncer::CountedWarning odometry{"odom_msg_unusable", kLogTarget, "odometry msgs skipped",
                                                      "their readings are not finite or beyond any vehicle"};

  void unusable_odometry(const OdometryMessage& sample, ostrel_core::OdometryReadings readings) {
    if (const std::optional<std::size_t> count = odometry.occurred()) {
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
  }

  void unusable() {
    if (const std::optional<std::size_t> count = not_finite.occurred()) {
      ostrel_core::log::warn(kLogTarget, "IMU msg with non-finite readings, skipped ({} such since the last line)", *count);
    }
  }

  void beyond_range(const ImuMessage& sample) {
    if (const std::optional<std::size_t> count = out_of_range.occurred()) {
      const auto& w = sample.angular_velocity;
      const auto& a = sample.linear_acceleration;
      ostrel_core::log::warn(kLogTarget,
                             "IMU msg with readings beyond the range of any IMU, skipped: stamped {:.3f} s, angular "
                             "velocity ({:.4g}, {:.4g}, {:.4g}) rad/s, linear acceleration ({:.4g}, {:.4g}, {:.4g}) m/s² "
                             "(at most {} rad/s and {} m/s² per axis) ({} such since the last line)",
                             sample.stamp(), w[0], w[1], w[2], a[0], a[1], a[2], ostrel_core::kMaxAngularRate,
                             ostrel_core::kMaxAcceleration, *count);
    }
  }
};

namespace {

}  // namespace

Tovara Tovara::create(const ostrel_core::PreprocessingParameters& settings,
                      ostrel_core::Receiver<ReadyToken> ready_for_next, UndistortCallback deskew) {
  std::optional<gyrotrim::CalibrationApplication> calibration;
  const auto& calibration_settings = settings.imu_calibration;
  if (calibration_settings.parameter_file && !calibration_settings.parameter_file->empty()) {
    calibration = gyrotrim::CalibrationApplication::create(
        calibration_settings.gyroscope, calibration_settings.samples, *calibration_settings.parameter_file,
        settings.gravity);
  }

  // The sync worker waits on its three inputs at once.
  auto inputs = std::make_shared<ostrel_core::Doorbell>();
  auto in_flight = std::make_shared<CloudsInFlight>();
  // Once a backlog of clouds has drained, the memory it took goes back to the system.
  auto intake = std::make_shared<ostrel_core::Room>(kIntakeScans, ostrel_core::return_free_memory);
  auto imu_counts = std::make_shared<ImuIntakeCounts>();
  auto [cloud_sender, cloud_receiver] = ostrel_core::channel<ScanMessage>();
  auto [imu_sender, imu_receiver] = ostrel_core::channel<ImuMessage>(inputs);
  auto [odometry_sender, odometry_receiver] = ostrel_core::channel<OdometryMessage>(inputs);
  auto [filtered_sender, filtered_receiver] = ostrel_core::channel<FilteredCloud>(inputs);
  auto [frame_sender, frame_receiver] = ostrel_core::channel<ProcessedCloud>();

  ostrel_core::log_debouncer::set_default_debounce_secs(settings.warning_debounce);

  auto failure = std::make_shared<ostrel_core::ThreadFailure>();
  spawn_detached("sync worker", failure, intake,
                 [links = SyncWorkerLinks{std::move(frame_sender), std::move(filtered_receiver),
                                          std::move(imu_receiver), std::move(odometry_receiver),
                                          std::move(ready_for_next), inputs, in_flight, imu_counts, intake},
                  worker_settings = SyncWorkerSettings{settings.gravity, settings.initial_scan_accumulate,
                                                       settings.lidar_as_sync},
                  deskew = std::move(deskew)]() mutable {
                   sync_thread_main(std::move(links), worker_settings, std::move(deskew));
                 });
  spawn_detached("filtering thread", failure, intake,
                 [settings_copy = settings, clouds = std::move(cloud_receiver), filtered = std::move(filtered_sender),
                  in_flight, intake]() mutable {
                   filter_thread_main(std::move(settings_copy), std::move(clouds), std::move(filtered),
                                      std::move(in_flight), std::move(intake));
                 });

  return Tovara(std::move(cloud_sender), std::move(imu_sender), std::move(odometry_sender), std::move(frame_receiver),
                std::move(in_flight), std::move(intake), std::move(imu_counts), std::move(calibration), settings.gravity,
                settings.ahrs_method, std::move(failure));
}

Tovara::Tovara(Tovara&&) noexcept = default;
Tovara& Tovara::operator=(Tovara&&) noexcept = default;
// A caller waiting for a place waits no longer: nothing more is fed through this front end.
Tovara::~Tovara() {
  if (intake_) intake_->close();
}

Tovara::Tovara(ostrel_core::Sender<ScanMessage> clouds, ostrel_core::Sender<ImuMessage> imu,
               ostrel_core::Sender<OdometryMessage> odometry, ostrel_core::Receiver<ProcessedCloud> frames,
               std::shared_ptr<CloudsInFlight> clouds_in_flight, std::shared_ptr<ostrel_core::Room> intake,
               std::shared_ptr<ImuIntakeCounts> imu_counts,
               std::optional<gyrotrim::CalibrationApplication> calibration, double gravity, MadgwickSetting ahrs_mode,
               std::shared_ptr<ostrel_core::ThreadFailure> failure)
    : cloud_sender_(std::move(clouds)),
      imu_sender_(std::move(imu)),
      odometry_sender_(std::move(odometry)),
      frame_receiver_(std::move(frames)),
      clouds_in_flight_(std::move(clouds_in_flight)),
      intake_(std::move(intake)),
      imu_counts_(std::move(imu_counts)),
      intake_warnings_(std::make_unique<IntakeWarnings>()),
      calibration_(std::move(calibration)),
      ahrs_{gravity, ahrs::FusionAhrs{}},
      ahrs_mode_(ahrs_mode),
      failure_(std::move(failure)) {}

void Tovara::require_running() const {
  if (std::optional<std::string> failure = failure_->failure()) throw ostrel_core::ThreadsStopped(std::move(*failure));
}

void Tovara::refuse_after_closed_queue() {
  std::optional<std::string> failure = failure_->failure();
  if (!failure && !waited_for_failure_) {
    waited_for_failure_ = true;
    failure = failure_->wait_for(kFailureGrace);
  }
  throw ostrel_core::ThreadsStopped(failure ? std::move(*failure) : std::string("the front end's threads have ended"));
}

std::uint64_t Tovara::add_pointcloud(ostrel_core::PointCloudMessage message, ostrel_core::Place place) {
  if (!place.held() || place.room() != intake_.get()) {
    throw ostrel_core::BrokenInvariant("a cloud was handed to the front end without a place in its intake");
  }
  require_running();
  const std::uint64_t scan_id = scan_counter.fetch_add(1, std::memory_order_relaxed);
  clouds_in_flight_->fed();
  try {
    cloud_sender_.send(ScanMessage{std::move(message), scan_id});
  } catch (const ostrel_core::Error&) {
    clouds_in_flight_->passed();
    refuse_after_closed_queue();
  }
  // Given back by the threads once the cloud has gone on to registration or been dropped.
  place.hand_on();
  return scan_id;
}

std::uint64_t Tovara::add_pointcloud(ostrel_core::PointCloudMessage message) {
  require_running();
  while (true) {
    switch (intake_->take_within(std::chrono::hours(1))) {
      case ostrel_core::Room::Outcome::Taken:
        return add_pointcloud(std::move(message), ostrel_core::Place(intake_));
      case ostrel_core::Room::Outcome::Closed: refuse_after_closed_queue();
      case ostrel_core::Room::Outcome::Full: break;
    }
  }
}

std::optional<ImuMessage> Tovara::add_imu(ImuMessage sample) {
  require_running();
  // A NaN or infinite reading would poison the AHRS state and the filter's propagation; one
  // beyond any IMU's range would throw the pose off by metres for good.
  switch (ostrel_core::classify_readings(sample)) {
    case ostrel_core::ImuReadings::NotFinite:
      intake_warnings_->unusable();
      imu_counts_->refused.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    case ostrel_core::ImuReadings::OutOfRange:
      intake_warnings_->beyond_range(sample);
      imu_counts_->refused.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    case ostrel_core::ImuReadings::Usable: break;
  }

  timing_.start("imu_pre");
  const double t = sample.stamp();
  // A jump of the stamps (a glitch, a new time base, an outage) is no time step of the
  // orientation filter.
  double dt = last_imu_stamp_ ? t - *last_imu_stamp_ : 0.0;
  if (!(dt >= 0.0 && dt <= kLongestAhrsStep)) dt = 0.0;
  last_imu_stamp_ = t;

  std::array<double, 3> gyro = sample.angular_velocity;
  std::array<double, 3> acc = sample.linear_acceleration;
  if (calibration_) {
    const std::optional<gyrotrim::ImuMsg> corrected = calibration_->imu_callback(gyrotrim::ImuMsg(acc, gyro));
    if (!corrected) {
      timing_.stop("imu_pre");
      imu_counts_->spent_on_warm_up.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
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
      timing_.stop("imu_pre");
      intake_warnings_->unusable();
      imu_counts_->refused.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (writes_orientation) {
      const ahrs::FusionQuaternion& q = ahrs_.ahrs.quaternion();
      sample.orientation = {static_cast<double>(q.w), static_cast<double>(q.x), static_cast<double>(q.y),
                            static_cast<double>(q.z)};
    }
    if (writes_acceleration) sample.linear_acceleration = ahrs_.get_linear_acceleration_ros();
  }

  bool queued = true;
  try {
    imu_sender_.send(sample);
  } catch (const ostrel_core::Error&) {
    queued = false;
  }
  timing_.stop("imu_pre");
  if (!queued) refuse_after_closed_queue();
  return sample;
}

void Tovara::add_odom(OdometryMessage sample) {
  require_running();
  // Fused into the velocity, a NaN would be refused component by component for every sample,
  // and a twist beyond any vehicle would throw the pose off by as much for good.
  const ostrel_core::OdometryReadings readings = ostrel_core::classify_readings(sample);
  if (readings != ostrel_core::OdometryReadings::Usable) {
    intake_warnings_->unusable_odometry(sample, readings);
    return;
  }
  try {
    odometry_sender_.send(std::move(sample));
  } catch (const ostrel_core::Error&) {
    refuse_after_closed_queue();
  }
}

void Tovara::note_imu_held_for_initialisation() {
  imu_counts_->held_for_initialisation.fetch_add(1, std::memory_order_relaxed);
}

std::optional<ostrel_core::Receiver<ProcessedCloud>> Tovara::take_frame_receiver() {
  return std::exchange(frame_receiver_, std::nullopt);
}

}  // namespace tovara
