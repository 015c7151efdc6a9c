#include "ostrel_config/loader.hpp"

#include <cstdlib>
#include <string>

#include "ostrel_config/words.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/numeric.hpp"
#include "value_readers.hpp"
#include "view_pair.hpp"

namespace ostrel_core::config {
namespace {

using vimble::Rhs;
using vimble::VariableHistory;

Qos read_sensor_qos(const ViewPair& views) {
  const Rhs value = views.require("qos.reliability");
  // A path literal is handed to the word parser as text, and fails there.
  return parse_reliability(read_text(value, "qos.reliability", "Qos"));
}

Qos read_output_qos(const ViewPair& views, std::string_view key) {
  return parse_reliability(read_word(views.require(key), key, "Qos"));
}

std::optional<std::string> read_optional_text(const ViewPair& views, std::string_view key, std::string_view label) {
  auto value = views.find(key);
  if (!value) return std::nullopt;
  return read_text(*value, key, label);
}

KinematicModel read_kinematic_model(const ViewPair& wheel) {
  const std::string word = read_word(wheel.require("kinematic_model"), "kinematic_model", "String");
  const ViewPair ackermann = wheel.nested("ackermann");
  if (unicode_lower(word) != "ackermann") {
    // The offset belongs to the Ackermann model only; a user who keeps it around while
    // trying another model is not told it is unused.
    ackermann.mark_used("imu_to_rear_axle");
    return *parse_simple_kinematic_model(word);
  }
  const Rhs offset = ackermann.require("imu_to_rear_axle");
  const auto* array = offset.get_if<Rhs::Array>();
  if (array == nullptr) throw_mismatch("imu_to_rear_axle", "Vector3<f64>");
  if (array->items.size() < 3) throw Error("Expected three vector components for imu_to_rear_axle");
  kinematic::Ackermann model;
  for (int i = 0; i < 3; ++i) {
    const auto* val = array->items[static_cast<std::size_t>(i)].get_if<vimble::Val>();
    const auto* unit = val == nullptr ? nullptr : val->get_if<vimble::UnitVal>();
    const auto* length = unit == nullptr ? nullptr : unit->get_if<vimble::UnitVal::Length>();
    if (length == nullptr) throw Error("All imu_to_rear_axle components must be length values.");
    model.imu_to_rear_axle[i] = length->value;
  }
  return model;
}

void write_log_filter(const std::string& level) {
  // The environment cannot hold a text with a NUL character; such a level is not written.
  if (level.find('\0') != std::string::npos) return;
  ::setenv(kLogFilterVariable, level.c_str(), 1);
}

// Reads every key in its fixed order; the first failure ends the load.
LioConfig read_config(const VariableHistory& user, const VariableHistory& fallback) {
  LioConfig config;
  ImuParameters& estimator = config.estimator;
  PreprocessingParameters& pre = config.preprocessing;
  QueloNodeParameters& node = config.node;

  const ViewPair registration = section_views(user, fallback, "registration");
  const ViewPair lidar = section_views(user, fallback, "lidar");
  const ViewPair wheel = section_views(user, fallback, "wheel");
  const ViewPair imu = section_views(user, fallback, "imu");
  const ViewPair output = section_views(user, fallback, "output");
  const ViewPair preprocessing = section_views(user, fallback, "preprocessing");
  const ViewPair parallelism = section_views(user, fallback, "parallelism");

  // registration
  node.neighbors_max_range = read_length(registration.require("neighbors_max_range"), "neighbors_max_range");
  node.max_iter = read_count(registration.require("max_iter"), "max_iter");
  const ViewPair map = registration.nested("map");
  node.map_resolution = read_length(map.require("resolution"), "resolution");
  node.map_capacity = read_count(map.require("capacity"), "capacity");
  node.map_update_sensitivity = narrow_to_float(read_float(
      map.require("distribution_update_sensitivity"), "distribution_update_sensitivity", "f32"));

  // lidar
  node.lidar_topic = read_text(lidar.require("topic"), "topic");
  node.lidar_qos = read_sensor_qos(lidar);
  pre.lidar_vendor = parse_lidar_vendor(read_word(lidar.require("vendor"), "vendor", "LidarVendor"));
  node.lidar_covariance = read_float(lidar.require("covariance"), "covariance");
  pre.lidar_as_sync = read_bool(lidar.require("as_sync"), "as_sync");

  // wheel
  node.wheel_topic = read_text(wheel.require("topic"), "topic");
  node.wheel_qos = read_sensor_qos(wheel);
  if (auto covariance = wheel.find("covariance")) estimator.wheel_covariance = read_float(*covariance, "covariance");
  estimator.kinematic_constraint_std = read_float(wheel.require("kinematic_constraint_std"), "kinematic_constraint_std");
  estimator.kinematic_model = read_kinematic_model(wheel);
  const ViewPair wheel_to_imu = wheel.nested("to_imu_transform");
  pre.wheel_transform_from_tf_tree = read_bool(wheel_to_imu.require("use_tf_tree"), "use_tf_tree");
  pre.wheel_to_imu_rotation = read_matrix(wheel_to_imu.require("rotation"), "rotation");

  // imu
  node.imu_topic = read_text(imu.require("topic"), "topic");
  node.imu_qos = read_sensor_qos(imu);
  node.initial_imu_window = read_time(imu.require("initial_setup"), "initial_setup");
  const ViewPair imu_from_lidar = imu.nested("from_lidar_transform");
  pre.imu_transform_from_tf_tree = read_bool(imu_from_lidar.require("use_tf_tree"), "use_tf_tree");
  estimator.lidar_to_imu_translation = read_length_vector(imu_from_lidar.require("translation"), "translation");
  estimator.lidar_to_imu_rotation = read_matrix(imu_from_lidar.require("rotation"), "rotation");
  const ViewPair ahrs = imu.nested("ahrs_filtering");
  pre.ahrs_method = parse_ahrs_filtering_method(read_word(ahrs.require("method"), "method", "MadgwickSetting"));
  pre.gravity = read_float(imu.require("gravity"), "gravity");
  estimator.gyro_covariance.setConstant(read_float(imu.require("covariance_gyroscope"), "covariance_gyroscope"));
  estimator.gyro_bias_covariance.setConstant(
      read_float(imu.require("covariance_gyroscope_bias"), "covariance_gyroscope_bias"));
  estimator.acc_covariance.setConstant(read_float(imu.require("covariance_acceleration"), "covariance_acceleration"));
  estimator.acc_bias_covariance.setConstant(
      read_float(imu.require("covariance_acceleration_bias"), "covariance_acceleration_bias"));
  const ViewPair calibration = imu.nested("calibration");
  pre.imu_calibration.gyroscope = read_bool(calibration.require("gyroscope"), "gyroscope");
  pre.imu_calibration.samples = read_count(calibration.require("samples"), "samples");
  std::string parameter_file = read_text(calibration.require("parameter_file"), "parameter_file", "Option<String>");
  if (!parameter_file.empty()) pre.imu_calibration.parameter_file = std::move(parameter_file);

  // output
  const ViewPair terminal = output.nested("terminal");
  node.terminal_ui = read_bool(terminal.require("ui"), "ui");
  const bool debug = read_bool(terminal.require("debug"), "debug");
  if (debug) {
    node.debug_fps = read_count32(terminal.require("debug_fps"), "debug_fps");
  } else {
    terminal.mark_used("debug_fps");
  }
  pre.warning_debounce = read_time(terminal.require("warning_debounce"), "warning_debounce");
  if (auto level = read_optional_text(terminal, "log_level", "String")) write_log_filter(*level);
  const ViewPair rerun = output.nested("rerun");
  node.static_world_visualisation = read_bool(rerun.require("undistorted_static_world"), "undistorted_static_world");
  pre.global_frame = read_text(output.require("global_frame"), "global_frame");
  node.logger_prefix = read_text(output.require("logger_prefix"), "logger_prefix");
  const ViewPair mapping = output.nested("mapping");
  node.mapping_resolution = narrow_to_float(read_length(mapping.require("resolution"), "resolution", "f32"));
  node.lio_odometry_qos = read_output_qos(output, "lio_odometry_msg_qos");
  node.imu_ahrs_filtered_topic = read_text(output.require("imu_ahrs_filtered_topic"), "imu_ahrs_filtered_topic");
  node.lio_path_qos = read_output_qos(output, "lio_path_msg_qos");
  node.imu_odometry_qos = read_output_qos(output, "imu_odometry_msg_qos");
  node.imu_path_qos = read_output_qos(output, "imu_path_msg_qos");
  node.imu_ahrs_filtered_qos = read_output_qos(output, "imu_ahrs_filtered_msg_qos");
  const ViewPair base_link = output.nested("base_link");
  if (auto frame_id = read_optional_text(base_link, "frame_id", "String"); frame_id && !frame_id->empty()) {
    node.base_frame_id = std::move(*frame_id);
  }
  const ViewPair base_from_lidar = base_link.nested("from_lidar_transform");
  node.base_transform_from_tf_tree = read_bool(base_from_lidar.require("use_tf_tree"), "use_tf_tree");
  const Eigen::Vector3d base_translation =
      read_length_vector(base_from_lidar.require("translation"), "translation");
  const Eigen::Matrix3d base_rotation = read_matrix(base_from_lidar.require("rotation"), "rotation");
  node.base_to_lidar.rotation = quaternion_from_rotation_matrix(base_rotation);
  node.base_to_lidar.translation = {base_translation.x(), base_translation.y(), base_translation.z()};

  // preprocessing
  pre.initial_scan_accumulate = read_count(preprocessing.require("initial_scan_accumulate"), "initial_scan_accumulate");
  const ViewPair downsample = preprocessing.nested("downsample");
  pre.downsample.bypass_output_downsample =
      read_bool(downsample.require("bypass_output_downsample"), "bypass_output_downsample");
  const double query_factor = read_float(downsample.require("query_resolution_factor"), "query_resolution_factor");
  const ViewPair filter = preprocessing.nested("filter");
  PassthroughFilterParameters& crop = pre.filter;
  const ViewPair box = filter.nested("bounding_box");
  const FloatBounds box_x = read_box_range(box.require("x"), "x");
  const FloatBounds box_y = read_box_range(box.require("y"), "y");
  const FloatBounds box_z = read_box_range(box.require("z"), "z");
  crop.box_min = {box_x.min, box_y.min, box_z.min};
  crop.box_max = {box_x.max, box_y.max, box_z.max};
  crop.box_invert = read_bool(box.require("invert"), "invert");
  const ViewPair distance = filter.nested("distance");
  crop.distance_range = read_distance_range(distance.require("range"), "range");
  crop.distance_invert = read_bool(distance.require("invert"), "invert");
  const ViewPair fov = filter.nested("horizontal_fov");
  crop.horizontal_fov = read_angle_range(fov.require("degrees"));
  crop.fov_enable = read_bool(fov.require("enable"), "enable");
  crop.fov_invert = read_bool(fov.require("invert"), "invert");
  crop.fov_forward = read_direction(fov.require("forward"), "forward");
  const ViewPair polygon = filter.nested("polygon_2d");
  if (auto vertices = read_polygon(polygon.require("coords"), "coords"); !vertices.empty()) {
    crop.polygon = std::move(vertices);
  }
  crop.polygon_invert = read_bool(polygon.require("invert"), "invert");
  pre.polygon_frame = read_text(polygon.require("global_zero_frame"), "global_zero_frame");
  const ViewPair intensity = filter.nested("intensity");
  crop.intensity_range = read_intensity_range(intensity.require("values"), "values");
  crop.intensity_invert = read_bool(intensity.require("invert"), "invert");

  // parallelism
  node.num_threads = read_thread_count(parallelism.require("num_threads"));

  // Derived fields.
  pre.downsample.voxel_size = narrow_to_float(query_factor * node.map_resolution);
  pre.wheel_covariance = estimator.wheel_covariance;
  crop.filter_frame_transform = RigidPoseF{};
  return config;
}

}  // namespace

LoadResult build_lio_config(vimble::Evaluated default_config, vimble::Evaluated user_config,
                            bool collect_default_usage, bool collect_user_usage) {
  // Declared in this order so that the user history is released before the default one,
  // on success and on failure alike.
  VariableHistory fallback = std::move(default_config.history);
  VariableHistory user = std::move(user_config.history);
  LoadResult result{read_config(user, fallback), {}, {}};
  if (collect_default_usage) result.default_usage = fallback.usage_vars();
  if (collect_user_usage) result.user_usage = user.usage_vars();
  return result;
}

LioConfig ast_to_config(vimble::Evaluated default_config, vimble::Evaluated user_config) {
  default_config.history.set_warn_on_drop(false);
  return build_lio_config(std::move(default_config), std::move(user_config), false, true).config;
}

std::pair<LioConfig, vimble::VariableUsage> ast_to_config_with_usage(vimble::Evaluated default_config,
                                                                      vimble::Evaluated user_config) {
  LoadResult result = build_lio_config(std::move(default_config), std::move(user_config), true, false);
  return {std::move(result.config), std::move(result.default_usage)};
}

std::pair<LioConfig, vimble::VariableUsage> ast_to_config_with_user_usage(vimble::Evaluated default_config,
                                                                           vimble::Evaluated user_config) {
  LoadResult result = build_lio_config(std::move(default_config), std::move(user_config), false, true);
  return {std::move(result.config), std::move(result.user_usage)};
}

}  // namespace ostrel_core::config
