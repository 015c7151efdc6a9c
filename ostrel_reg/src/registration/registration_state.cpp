#include "ostrel_reg/registration/registration_state.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/timing_section.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/numeric.hpp"
#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_core/symmetric_eigen_3x3.hpp"
#include "ostrel_core/vector3.hpp"
#include "ostrel_metal/add_to_map.hpp"
#include "ostrel_metal/map.hpp"
#include "ostrel_reg/iekf/estimate_check.hpp"
#include "ostrel_reg/iekf/point_to_plane.hpp"
#include "ostrel_reg/registration/registration.hpp"
#include "registration/gpu_plane_source.hpp"
#include "registration/plane_capacity.hpp"
#include "registration/scan_pose.hpp"
#include "registration/search_reach.hpp"

namespace ostrel_reg::registration {

using ostrel_core::to_array;

static_assert(Registration<RegistrationState>);

namespace rot = ostrel_core::rotation;
using ostrel_core::BrokenInvariant;
using ostrel_metal::buffer::MetalBuffer;

namespace {

constexpr std::string_view kLogTarget = "ostrel_reg::iekf";

ostrel_metal::types::Quaternion to_metal(const rot::Quaternion& q) { return {q.w, q.x, q.y, q.z}; }


const MetalBuffer& require_metal(const CloudStorage& cloud) {
  const MetalBuffer* buffer = cloud.metal_buffer();
  if (buffer == nullptr) throw BrokenInvariant("metal buffer in cpu task");
  return *buffer;
}

}  // namespace

RegistrationSettings RegistrationSettings::from_config(const ostrel_core::LioConfig& config,
                                                       const ostrel_core::RigidPose& lidar_to_imu) {
  RegistrationSettings settings;
  settings.estimator = config.estimator;
  settings.lidar_to_imu = lidar_to_imu;
  settings.base_to_lidar = config.node.base_to_lidar;
  settings.map_capacity = config.node.map_capacity;
  settings.nearby = quarn::IVoxNearbyType::Nearby26;
  settings.map_resolution = config.node.map_resolution;
  settings.map_sensitivity = config.node.map_update_sensitivity;
  settings.gravity = config.preprocessing.gravity;
  settings.lidar_noise = config.node.lidar_covariance;
  settings.max_iter = config.node.max_iter;
  return settings;
}

RegistrationState::RegistrationState(const RegistrationSettings& settings)
    : imu_(settings.estimator, settings.lidar_to_imu, settings.base_to_lidar),
      local_map_(settings.map_capacity, settings.nearby, ostrel_core::narrow_to_float(settings.map_resolution),
                 settings.map_sensitivity),
      iekf_(settings.base_to_lidar, settings.gravity),
      lidar_noise_(settings.lidar_noise),
      max_iter_(settings.max_iter),
      base_to_lidar_(settings.base_to_lidar),
      map_capacity_(settings.map_capacity),
      map_resolution_(ostrel_core::narrow_to_float(settings.map_resolution)),
      map_sensitivity_(settings.map_sensitivity),
      admission_(settings.lidar_noise) {}

std::optional<Eigen::Vector3d> RegistrationState::init_imu_ekf(std::span<const ostrel_core::ImuMessage> batch) {
  return imu_.initialize(batch, iekf_);
}

ImuEkfPrediction RegistrationState::imu_ekf_predict(const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro,
                                                    double dt) {
  try {
    return imu_.predict(iekf_, acc, gyro, dt);
  } catch (const ostrel_core::Error& e) {
    throw BrokenInvariant(e.what());
  }
}

RegistrationResult RegistrationState::register_and_map(bool insert_only, const CloudStorage& cloud,
                                                       const ReadySender* ready, double time,
                                                       ostrel_core::timing::RuntimeEvaluator& timer,
                                                       const ostrel_metal::stream::Stream& stream) {
  const MetalBuffer& buffer = require_metal(cloud);
  if (insert_only) {
    // The initial alignment puts the base at the world origin, so before any correction the
    // lidar stands at its pose in the base frame: the first scans and the filter share one
    // world frame.
    ostrel_metal::add_to_map(stream, buffer, base_to_lidar_.translation,
                             to_metal(rot::Quaternion::from_xyzw(base_to_lidar_.rotation)));
    return InsertedOnly{};
  }

  if (!iekf_.initialized) {
    send_ready(ready);
    return Failed{"the filter is not initialised: no IMU batch has initialised it yet"};
  }
  // The deskew of this scan refused its propagation (and said why): its points were not moved,
  // and the filter's state is no pose of this scan.
  if (std::exchange(span_refused_, false)) {
    send_ready(ready);
    return Failed{"the propagation over the scan's span was refused"};
  }

  // An empty map has nothing to match against: the scan goes in at the predicted pose.
  bool confirmed = true;
  if (ostrel_metal::get_map_size() > 0) {
    const std::optional<imu::Stretch> stretch = std::exchange(imu_.stretch, std::nullopt);
    MapFit fit;
    const bool search_due = lost_ && (!lost_->searched || time - lost_->at < kLostSearchEager ||
                                      time - *lost_->searched >= kLostSearchInterval);
    if (stretch || search_due) {
      const Judged judged = recover(cloud, buffer, time, timer, stream, stretch);
      if (lost_) lost_->searched = time;
      confirmed = judged.confirmed;
      fit = judged.fit;
    } else if (lost_) {
      stay_lost(time);
      confirmed = false;
    } else {
      const iekf::StateIKFom prediction = iekf_.state;
      const iekf::Matrix24 prediction_cov = iekf_.cov;
      if (!correct(cloud, buffer, time, timer, stream, max_iter_)) {
        send_ready(ready);
        return Failed{"the filter update was refused"};
      }
      fit = MapFit::of(plane_staging_, cloud.point_count());
      if (const std::optional<std::string> why = admission_.too_little(fit)) {
        // A correction the map does not confirm is no pose of this scan.
        iekf_.state = prediction;
        iekf_.cov = prediction_cov;
        const double since = last_confirmed_.value_or(time);
        lose_track(time, since, imu_reach(time - since), fmt::format("fits the map too little ({})", *why));
        confirmed = false;
      } else {
        divergence_.observe(time, iekf_.state.vel, plane_staging_, lidar_noise_);
      }
    }
    if (confirmed) admission_.remember(fit);
  } else {
    // Nothing to look for it against: the scan starts the map.
    imu_.stretch.reset();
  }
  if (confirmed) last_confirmed_ = time;

  const LidarWorldPose lidar = lidar_world_pose(iekf_.state);
  const Registered result = registered_poses(lidar, base_to_lidar_);

  // The front end may start on the next scan now; its deskew still waits for the lock, which
  // the caller holds until this scan's insertion and covariances are done.
  send_ready(ready);

  // A scan the map did not confirm stays out of it: its pose may be far off.
  if (confirmed) {
    timer.start("map_update");
    ostrel_metal::add_to_map(stream, buffer, to_array(lidar.position), to_metal(rot::reorthonormalized(lidar.rotation)));
    stop_section(timer, "map_update");
  }
  return result;
}

void RegistrationState::send_ready(const ReadySender* ready) {
  if (ready == nullptr) throw BrokenInvariant("we need ready_for_next!");
  try {
    ready->send({});
  } catch (const ostrel_core::Error& e) {
    // The front end is shutting down; the insertion still completes.
    ostrel_core::log::debug(kLogTarget, "ready token dropped: {}", e.what());
  }
}

bool RegistrationState::correct(const CloudStorage& cloud, const MetalBuffer& buffer, double time,
                                ostrel_core::timing::RuntimeEvaluator& timer, const ostrel_metal::stream::Stream& stream,
                                std::size_t max_iter) {
  const std::size_t n = cloud.point_count();
  // Never below n, whatever the single-precision rounding of the headroom does.
  const std::size_t capacity = std::max(plane_capacity(n), n);
  timer.start("ekf_correct");
  if (plane_staging_.capacity() < n) plane_staging_.reserve(capacity);
  if (!plane_output_ || plane_output_->capacity() < n) {
    plane_output_.reset();
    plane_output_.emplace(stream, sizeof(ostrel_core::PointNormal), capacity);
  }
  GpuPlaneSource source(stream, buffer, *plane_output_, plane_cache_);
  iekf::PlaneModelContext context{source, plane_staging_, capacity, stop_.get()};
  const iekf::StateIKFom prediction = iekf_.state;
  const iekf::Matrix24 prediction_cov = iekf_.cov;
  bool applied = iekf::iekf_update_point_to_plane(iekf_, max_iter, timer, context, lidar_noise_, time);
  if (applied) {
    const iekf::EstimateFault fault = iekf::estimate_fault(iekf_.state, iekf_.cov);
    if (fault != iekf::EstimateFault::None) {
      iekf_.state = prediction;
      iekf_.cov = prediction_cov;
      applied = false;
      if (const std::optional<std::size_t> count = refused_update_.occurred()) {
        ostrel_core::log::warn(kLogTarget,
                               "The filter update of the scan at {:.3f} s is refused: {}. The prediction is kept and "
                               "the scan is not registered ({} such since the last line)",
                               time, iekf::describe(fault), *count);
      }
    }
  }
  stop_section(timer, "ekf_correct");
  return applied;
}

void RegistrationState::set_base_to_lidar(const ostrel_core::RigidPose& base_to_lidar) {
  base_to_lidar_ = base_to_lidar;
  iekf_.base_to_lidar = base_to_lidar;
  imu_.set_base_to_lidar(base_to_lidar);
}

ImuEkfPrediction RegistrationState::get_state() const { return ostrel_reg::get_state(iekf_, imu_); }

void RegistrationState::undistort(std::span<const ostrel_core::ImuMessage> imu,
                                  std::span<const ostrel_core::OdometryMessage> odom, double constraint_std, double t0,
                                  double t1, double t2, const ostrel_core::KinematicModel& model,
                                  std::span<ostrel_core::PointXYZIT> points,
                                  std::span<ostrel_core::PointXYZIT> full_points, imu::TimeBase time_base) {
  const imu::SpanOutcome outcome =
      imu_.undistort(iekf_, imu, odom, constraint_std, t0, t1, t2, model, points, full_points, time_base);
  span_refused_ = outcome == imu::SpanOutcome::Refused;
}

void RegistrationState::clear_localmap(const ostrel_metal::stream::Stream& stream) {
  local_map_.clear();
  ostrel_metal::init_map(stream, map_capacity_, false, map_resolution_, map_sensitivity_, 0.0f);
}

std::vector<Eigen::Vector3f> RegistrationState::get_entire_map() const { return local_map_.get_entire_map(); }

OdometryCovariances RegistrationState::get_odometry_covariances() const {
  return ostrel_reg::get_odometry_covariances(iekf_);
}

std::array<double, 36> RegistrationState::get_twist_covariance_6x6() const {
  return ostrel_reg::get_twist_covariance_6x6(iekf_, imu_);
}

std::array<float, 3> RegistrationState::symmetric_eigen_3x3(const std::array<float, 9>& m) {
  return ostrel_core::symmetric_eigen_3x3(m);
}

}  // namespace ostrel_reg::registration
