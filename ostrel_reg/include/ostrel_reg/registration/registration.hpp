/*
 * A compile-time check that a state type offers the registration operations, each returning
 * exactly the listed type: IMU initialisation giving an optional mean acceleration, one
 * propagation step, registration with mapping, the base-to-lidar setter, a const read of the
 * state, and the deskew returning a span report. Code constrained by the concept calls these
 * members directly on the state. The requires-expression's parameters are never evaluated; they
 * only give each call typed operands.
 */
#pragma once

#include <concepts>
#include <optional>
#include <span>

#include <Eigen/Core>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "ostrel_core/span_report.hpp"
#include "ostrel_metal/stream.hpp"
#include "ostrel_reg/imu_ekf_prediction.hpp"
#include "ostrel_reg/registration/cloud_storage.hpp"
#include "ostrel_reg/registration/ready_sender.hpp"
#include "ostrel_reg/registration/registration_result.hpp"

namespace ostrel_reg {

// The registration operations, called directly on the state that implements them (no
// dispatch through a table of functions).
template <typename T>
concept Registration = requires(T& state, const T& view, std::span<const ostrel_core::ImuMessage> imu,
                                std::span<const ostrel_core::OdometryMessage> odom, const Eigen::Vector3d& v,
                                const registration::CloudStorage& cloud, const registration::ReadySender* ready,
                                ostrel_core::timing::RuntimeEvaluator& timer,
                                const ostrel_metal::stream::Stream& stream, const ostrel_core::RigidPose& pose,
                                const ostrel_core::KinematicModel& model, std::span<ostrel_core::PointXYZIT> points,
                                const ostrel_core::SpanReport& span) {
  { state.init_imu_ekf(imu) } -> std::same_as<std::optional<Eigen::Vector3d>>;
  { state.imu_ekf_predict(v, v, 0.0) } -> std::same_as<ImuEkfPrediction>;
  {
    // Only whether this call compiles and yields a RegistrationResult is checked, never run; the
    // literals fill the bool and double parameters, so any values of those types satisfy it alike.
    state.register_and_map(true, span, cloud, ready, 0.0, timer, stream)
  } -> std::same_as<registration::RegistrationResult>;
  { state.set_base_to_lidar(pose) } -> std::same_as<void>;
  { view.get_state() } -> std::same_as<ImuEkfPrediction>;
  { state.undistort(imu, odom, 0.0, 0.0, 0.0, 0.0, model, points, points) } -> std::same_as<ostrel_core::SpanReport>;
};

}  // namespace ostrel_reg
