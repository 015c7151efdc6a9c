#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "ostrel_core/error.hpp"

// The typed configuration and the small enumerations the engine branches on.
namespace ostrel_core {

enum class LidarVendor : std::uint8_t { Velodyne = 0, Livox = 1, LivoxMid360 = 2, Ouster = 3, Robosense = 4 };

// The vendor as the configuration's `lidar.vendor` word spells it.
constexpr std::string_view lidar_vendor_name(LidarVendor vendor) {
  switch (vendor) {
    case LidarVendor::Velodyne: return "Velodyne";
    case LidarVendor::Livox: return "Livox";
    case LidarVendor::LivoxMid360: return "LivoxMid360";
    case LidarVendor::Ouster: return "Ouster";
    case LidarVendor::Robosense: return "Robosense";
  }
  return "unknown";
}

// The AHRS mode of the front end's IMU intake.
enum class MadgwickSetting : std::uint8_t {
  CreateOrientationOnly = 0,
  FilterAccelerationOnly = 1,
  FilterAccelerationAndCreateOrientation = 2,
  Disable = 3,
};

// Quality-of-service reliability; stored and validated, never branched on here.
enum class Reliability : std::uint8_t { Reliable = 0, BestEffort = 1, SystemDefault = 2 };
using Qos = Reliability;

// The vehicle model of the kinematic constraints. The variant index is the model's tag.
namespace kinematic {
struct Full3D {
  friend bool operator==(const Full3D&, const Full3D&) = default;
};
struct Differential {
  friend bool operator==(const Differential&, const Differential&) = default;
};
struct Holonomic2D {
  friend bool operator==(const Holonomic2D&, const Holonomic2D&) = default;
};
struct Ackermann {
  // Offset from the IMU to the centre of the rear axle, IMU frame, metres.
  Eigen::Vector3d imu_to_rear_axle = Eigen::Vector3d::Zero();
  friend bool operator==(const Ackermann&, const Ackermann&) = default;
};
}  // namespace kinematic

using KinematicModel =
    std::variant<kinematic::Full3D, kinematic::Differential, kinematic::Holonomic2D, kinematic::Ackermann>;

enum class KinematicModelTag : std::uint64_t { Full3D = 0, Differential = 1, Holonomic2D = 2, Ackermann = 3 };

inline KinematicModelTag kinematic_model_tag(const KinematicModel& model) {
  return static_cast<KinematicModelTag>(model.index());
}

// The offset of the Ackermann model; absent for every other model.
inline std::optional<Eigen::Vector3d> imu_to_rear_axle(const KinematicModel& model) {
  if (const auto* ackermann = std::get_if<kinematic::Ackermann>(&model)) return ackermann->imu_to_rear_axle;
  return std::nullopt;
}

// The estimator's settings.
struct ImuParameters {
  static constexpr std::string_view kDescription = "struct ImuParameters";

  std::optional<double> wheel_covariance;
  KinematicModel kinematic_model = kinematic::Differential{};
  Eigen::Vector3d acc_covariance = Eigen::Vector3d::Constant(0.001);
  Eigen::Vector3d gyro_covariance = Eigen::Vector3d::Constant(0.001);
  Eigen::Vector3d gyro_bias_covariance = Eigen::Vector3d::Constant(0.0001);
  Eigen::Vector3d acc_bias_covariance = Eigen::Vector3d::Constant(0.0001);
  Eigen::Vector3d lidar_to_imu_translation = Eigen::Vector3d::Zero();
  Eigen::Matrix3d lidar_to_imu_rotation = Eigen::Matrix3d::Identity();
  double kinematic_constraint_std = 0.05;
};

// A rigid transform: unit quaternion (x, y, z, w) and translation.
struct RigidPose {
  std::array<double, 4> rotation{0.0, 0.0, 0.0, 1.0};
  std::array<double, 3> translation{0.0, 0.0, 0.0};
  friend bool operator==(const RigidPose&, const RigidPose&) = default;
};

// The single-precision counterpart, used by the point filter.
struct RigidPoseF {
  std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};
  std::array<float, 3> translation{0.0f, 0.0f, 0.0f};
  friend bool operator==(const RigidPoseF&, const RigidPoseF&) = default;
};

inline constexpr float kInfinityF = std::numeric_limits<float>::infinity();

struct FloatBounds {
  float min;
  float max;
  friend bool operator==(const FloatBounds&, const FloatBounds&) = default;
};

// A horizontal angle window in radians, named by its bounds whatever order a text lists them.
struct AngleWindow {
  float from = -std::numbers::pi_v<float>;
  float to = std::numbers::pi_v<float>;
  friend bool operator==(const AngleWindow&, const AngleWindow&) = default;
};

// Settings of the point filter; the defaults are the fully open filter.
struct PassthroughFilterParameters {
  static constexpr std::string_view kDescription = "struct PassthroughFilterParameters";

  // Moves each point into the frame of the tests; the loader always sets the identity.
  RigidPoseF filter_frame_transform;
  FloatBounds distance_range{0.0f, kInfinityF};
  bool distance_invert = false;
  FloatBounds intensity_range{-kInfinityF, kInfinityF};
  bool intensity_invert = false;
  std::array<float, 3> box_min{-kInfinityF, -kInfinityF, -kInfinityF};
  std::array<float, 3> box_max{kInfinityF, kInfinityF, kInfinityF};
  bool box_invert = false;
  bool fov_enable = false;
  AngleWindow horizontal_fov;
  std::array<float, 2> fov_forward{1.0f, 0.0f};
  bool fov_invert = false;
  // Vertices (x, y) in metres; absent switches the polygon test off.
  std::optional<std::vector<std::array<float, 2>>> polygon;
  bool polygon_invert = false;
};

struct DownsampleParameters {
  static constexpr std::string_view kDescription = "struct DownsampleParameters";

  float voxel_size = 0.5f;  // metres
  bool bypass_output_downsample = true;
};

struct ImuCalibrationParameters {
  static constexpr std::string_view kDescription = "struct ImuCalibrationParameters";

  std::optional<std::string> parameter_file;
  std::size_t samples = 100;
  bool gyroscope = true;
};

// The preprocessing part of the configuration, handed whole to the front end.
struct PreprocessingParameters {
  std::optional<double> wheel_covariance;
  std::string polygon_frame;
  std::string global_frame;
  ImuCalibrationParameters imu_calibration;
  double gravity = 9.81;
  MadgwickSetting ahrs_method = MadgwickSetting::CreateOrientationOnly;
  PassthroughFilterParameters filter;
  DownsampleParameters downsample;
  std::size_t initial_scan_accumulate = 3;
  Eigen::Matrix3d wheel_to_imu_rotation = Eigen::Matrix3d::Identity();
  double warning_debounce = 1.0;  // seconds
  bool imu_transform_from_tf_tree = false;
  bool wheel_transform_from_tf_tree = false;
  bool lidar_as_sync = false;
  LidarVendor lidar_vendor = LidarVendor::Ouster;
};

// Settings of the node around the engine. Most of them are validated and carried but serve
// no function of this module (topics, quality of service, visualisation).
struct QueloNodeParameters {
  static constexpr std::string_view kDescription = "struct QueloNodeParameters";

  std::string wheel_topic;
  std::string lidar_topic;
  std::string imu_topic;
  std::string logger_prefix;
  std::string imu_ahrs_filtered_topic;
  double initial_imu_window = 0.5;  // seconds
  Qos lidar_qos = Qos::Reliable;
  Qos wheel_qos = Qos::Reliable;
  Qos imu_qos = Qos::Reliable;
  Qos imu_ahrs_filtered_qos = Qos::Reliable;
  std::optional<std::string> base_frame_id;
  double map_resolution = 0.5;  // metres
  std::size_t map_capacity = 131072;
  double lidar_covariance = 0.001;
  double neighbors_max_range = 0.0;  // metres
  std::size_t max_iter = 4;
  // The lidar's pose in the base frame.
  RigidPose base_to_lidar;
  std::size_t num_threads = 0;  // 0: one worker per core
  std::uint32_t debug_fps = 0;
  float map_update_sensitivity = 10.0f;
  float mapping_resolution = 0.0f;  // metres
  bool terminal_ui = false;
  bool static_world_visualisation = false;
  bool base_transform_from_tf_tree = false;
  Qos lio_odometry_qos = Qos::Reliable;
  Qos imu_odometry_qos = Qos::Reliable;
  Qos imu_path_qos = Qos::Reliable;
  Qos lio_path_qos = Qos::Reliable;
};

// The typed configuration of the whole system.
struct LioConfig {
  static constexpr std::string_view kDescription = "struct LioConfig";

  ImuParameters estimator;
  PreprocessingParameters preprocessing;
  QueloNodeParameters node;
};

// A vendor whose per-point time format is unknown.
class LidarParseError : public Error {
 public:
  static constexpr const char* kMessage = "Unknown LiDAR vendor, can not assume per point timestamp format";
  LidarParseError() : Error(kMessage) {}
};

// How each record and enumeration names itself in a generic reader's messages.
inline constexpr std::string_view kFieldIdentifier = "field identifier";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
inline constexpr std::string_view kLidarVendorDescription = "enum LidarVendor";
inline constexpr std::string_view kMadgwickSettingDescription = "enum MadgwickSetting";
inline constexpr std::string_view kKinematicModelDescription = "enum KinematicModel";
inline constexpr std::string_view kReliabilityDescription = "enum Reliability";
inline constexpr std::string_view kQosDescription = "enum Qos";
inline constexpr std::string_view kAckermannDescription = "struct variant KinematicModel::Ackermann";
inline constexpr std::string_view kQueloParametersDescription = "struct QueloParameters";
inline constexpr std::string_view kImuConfigParameterDescription = "struct ImuConfigParameter";
inline constexpr std::string_view kUndistortParametersDescription = "struct UndistortParameters";

}  // namespace ostrel_core
