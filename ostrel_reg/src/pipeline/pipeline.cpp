#include "ostrel_reg/pipeline/pipeline.hpp"

#include <utility>
#include <variant>

#include "ostrel_core/error.hpp"
#include "ostrel_core/numeric.hpp"
#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_metal/buffer.hpp"
#include "pipeline/state_lock.hpp"

namespace ostrel_reg::pipeline {

using ostrel_core::PointXYZIT;
using registration::RegistrationState;

namespace {

ostrel_core::RigidPose lidar_to_imu_of(const ostrel_core::ImuParameters& estimator) {
  namespace rot = ostrel_core::rotation;
  const rot::Quaternion q = rot::quaternion_from_rotation(rot::nearest_rotation(estimator.lidar_to_imu_rotation));
  const Eigen::Vector3d& t = estimator.lidar_to_imu_translation;
  return {q.to_xyzw(), {t.x(), t.y(), t.z()}};
}

}  // namespace

// The GPU map comes before the registration state: its checks of the map settings give their
// own messages ("capacity must be > 0"), and the CPU map sized from the same settings is then
// built only from settings the GPU map accepted.
Pipeline::Pipeline(const ostrel_core::LioConfig& config)
    : config_(config),
      lidar_to_imu_(lidar_to_imu_of(config.estimator)),
      map_share_(ostrel_metal::MapShare::acquire(stream_, config_.node.map_capacity,
                                                 ostrel_core::narrow_to_float(config_.node.map_resolution),
                                                 config_.node.map_update_sensitivity)),
      state_(std::make_shared<ostrel_core::Guarded<RegistrationState>>(
          std::in_place, registration::RegistrationSettings::from_config(config_, lidar_to_imu_))) {}

ImuInitCallback Pipeline::build_init_callback() const {
  ImuInitFunction initialise = [state = state_](std::span<const ostrel_core::ImuMessage> batch) {
    auto guard = lock_registration_state(*state);
    // A refused batch has been logged and left the filter as it was.
    return guard->init_imu_ekf(batch).has_value();
  };
  return std::make_shared<ostrel_core::Guarded<ImuInitFunction>>(std::move(initialise));
}

tovara::UndistortCallback Pipeline::build_undistort() const {
  return [state = state_, model = config_.estimator.kinematic_model,
          constraint_std = config_.estimator.kinematic_constraint_std](
             const std::vector<ostrel_core::ImuMessage>& imu, const std::vector<ostrel_core::OdometryMessage>& odometry,
             double span_start, bool new_time_base, double scan_start, double last_point_time,
             std::vector<PointXYZIT>& points, std::optional<std::vector<PointXYZIT>>& full_resolution_points) {
    const std::span<PointXYZIT> full =
        full_resolution_points ? std::span<PointXYZIT>(*full_resolution_points) : std::span<PointXYZIT>();
    auto guard = lock_registration_state(*state);
    return guard->undistort(imu, odometry, constraint_std, span_start, scan_start, last_point_time, model, points,
                            full, new_time_base ? imu::TimeBase::New : imu::TimeBase::Continues);
  };
}

FrontEnd Pipeline::create_tovara(ostrel_core::Receiver<tovara::ReadyToken> ready_for_next) const {
  // The front end decodes by the vendor code of the preprocessing settings.
  tovara::Tovara front_end =
      tovara::Tovara::create(config_.preprocessing, std::move(ready_for_next), build_undistort());
  std::optional<ostrel_core::Receiver<tovara::ProcessedCloud>> frames = front_end.take_frame_receiver();
  if (!frames) throw ostrel_core::Error("Tovara channel is not available");
  return {std::move(front_end), std::move(*frames)};
}

std::optional<OdometryOutput> Pipeline::register_processed_cloud(tovara::ProcessedCloud frame,
                                                                 const registration::ReadySender* ready) {
  // The one copy of the points into GPU memory, made before the lock.
  const registration::CloudStorage cloud{
      registration::CloudStorage::Metal{ostrel_metal::buffer::MetalBuffer::from_cloud(stream_, frame.points)}};
  const double time = ostrel_core::stamp_seconds(frame.timestamp_sec, frame.timestamp_nanosec);

  registration::Registered registered;
  ImuEkfPrediction state;
  ostrel_core::RigidPose base_to_lidar;
  std::array<double, 36> pose_covariance{};
  std::array<double, 36> twist_covariance{};
  {
    auto guard = lock_registration_state(*state_);
    const registration::RegistrationResult result =
        guard->register_and_map(frame.insert_only, frame.span, cloud, ready, time, frame.timing, stream_);
    const auto* success = std::get_if<registration::Registered>(&result);
    // Insert-only frames have no result of their own; a failed registration is dropped.
    if (success == nullptr) return std::nullopt;
    registered = *success;
    // Read under the same lock hold, so that the result belongs to exactly one filter state.
    state = guard->get_state();
    pose_covariance = guard->get_odometry_covariances().pose;
    twist_covariance = guard->get_twist_covariance_6x6();
    base_to_lidar = guard->base_to_lidar();
  }

  // A scan whose units are wrong claims no accuracy its input cannot give.
  wrong_unit_cover_.cover(frame.units_wrong, registered.lidar_pose, base_to_lidar, pose_covariance);

  OdometryOutput output;
  output.points = frame.full_resolution_points ? std::move(*frame.full_resolution_points) : std::move(frame.points);
  output.frame_id = std::move(frame.frame_id);
  output.scan_id = frame.scan_id;
  output.timestamp_sec = frame.timestamp_sec;
  output.timestamp_nanosec = frame.timestamp_nanosec;
  output.pose = registered.lidar_pose;
  output.pose_covariance = pose_covariance;
  output.linear_velocity = base_origin_velocity(state, base_to_lidar);
  output.angular_velocity = frame.angular_velocity;
  output.twist_covariance = twist_covariance;
  return output;
}

void Pipeline::set_base_to_lidar(const ostrel_core::RigidPose& pose) {
  config_.node.base_to_lidar = pose;
  lock_state()->set_base_to_lidar(pose);
}

void Pipeline::stop_updates_when(std::shared_ptr<const std::atomic<bool>> flag) {
  lock_state()->stop_updates_when(std::move(flag));
}

ostrel_core::Guarded<RegistrationState>::Guard Pipeline::lock_state() const { return lock_registration_state(*state_); }

}  // namespace ostrel_reg::pipeline
