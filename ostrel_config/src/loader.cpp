/*
 * Builds the LioConfig from two evaluated configurations, the user's and a default one, reading
 * every key through a ViewPair that looks up a section in both histories. Each typed helper pairs
 * a reader from value_readers with a check from checks inside read_key, which rewrites any Error
 * into one message naming the key, where it was set and the expected form from the form table.
 * read_config asks for the keys in a fixed order and stops at the first failure. build_lio_config
 * then either turns off both histories' drop warnings and rethrows, or returns the config with the
 * usage each caller asked for. The three ast_to_config entry points differ only in which usage
 * they keep and return.
 */
#include "ostrel_config/loader.hpp"

#include <string>

#include "ostrel_config/words.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/numeric.hpp"
#include "value_checks.hpp"
#include "value_readers.hpp"
#include "view_pair.hpp"

namespace ostrel_core::config {
namespace {

using vimble::Rhs;
using vimble::VariableHistory;

// The forms a value takes, as a message shows them.
namespace form {
// Each string is appended by value_error after "Expected form:" and followed by a period, so it is
// written as a phrase without a final period; changing one changes only user-facing text.
constexpr std::string_view kPositiveLength = "a length above 0 with a unit, such as 50cm or 0.5m";
constexpr std::string_view kTime = "a time of 0 or more with a unit, such as 500ms or 0.5s";
constexpr std::string_view kPositiveFloat = "a number above 0 with a decimal point, such as 0.001";
constexpr std::string_view kNonNegativeFloat = "a number of 0 or more with a decimal point, such as 0.1";
constexpr std::string_view kGravity = "the magnitude of gravity in m/s² with a decimal point, such as 9.81";
constexpr std::string_view kFactor = "a number above 0.0 and at most 1.0, such as 1.0";
constexpr std::string_view kCount = "a whole number of 0 or more, such as 4";
// The bounds here must match checks::kMaxIterations, which the max_iter reader enforces.
constexpr std::string_view kIterations = "a whole number from 0 to 100, such as 4";
// Mirrors checks::in_range(…, 1, kMaxMapCapacity), both ends inclusive; 1 << 30 is 1073741824.
constexpr std::string_view kCapacity = "a whole number from 1 to 1073741824, such as 131072";
constexpr std::string_view kFrameRate = "a whole number from 0 to 4294967295, such as 30";
// read_thread_count turns "all" into 0, so both spellings reach the node as 0; the upper bound
// must match checks::kMaxThreads.
constexpr std::string_view kThreads = "a whole number from 0 to 1024, or all (0 and all use every core)";
constexpr std::string_view kBool = "true or false";
constexpr std::string_view kText = "a text in double quotes";
constexpr std::string_view kQos = "one of Reliable, BestEffort, SystemDefault";
constexpr std::string_view kVendor = "one of Velodyne, Livox, LivoxMid360, Ouster, Robosense";
constexpr std::string_view kAhrs =
    "one of CreateOrientationOnly, FilterAccelerationOnly, FilterAccelerationAndCreateOrientation, Disable";
constexpr std::string_view kKinematic = "one of Full3D, Differential, Holonomic2D, Ackermann";
// The quotes are needed because log_level is read with read_text, which accepts a string (or path)
// but not a bare word.
constexpr std::string_view kLogLevel =
    "one of Trace, Debug, Info, Warn, Error, Off, optionally followed by levels per target in quotes, such as "
    "\"Warn,tovara=Debug\"";
constexpr std::string_view kVector = "three lengths, such as [0.1m, 0m, -20cm]";
constexpr std::string_view kRotation =
    "a rotation matrix of three rows of three floats, such as [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]";
constexpr std::string_view kDirection = "two floats that are not both zero, such as [1.0, 0.0]";
constexpr std::string_view kPolygon = "[] or at least three [x, y] lengths, such as [[0m, 0m], [4m, 0m], [0m, 3m]]";
constexpr std::string_view kBoxRange = "a range of lengths from low to high, such as -10m..10m, open at either end (..10m, -10m.., ..)";
constexpr std::string_view kDistanceRange = "a range of lengths from low to high, such as 0.5m..60m, open at either end (..60m, 0.5m.., ..)";
constexpr std::string_view kAngleRange = "a range of degrees, such as -90..90 or -90.0..90.0, open at either end (..)";
constexpr std::string_view kIntensityRange = "a range of floats from low to high, such as 0.0..100.0, open at either end (..)";
}  // namespace form

// The failure of a found value, with its key, where it was set and the form it takes
// around the reader's own message.
Error value_error(const Found& found, std::string_view inner, std::string_view expected) {
  // Example: for key lidar.covariance with a where part and inner "The value -1 must be greater
  // than 0.", the result reads "Invalid value for 'lidar.covariance' at …: The value -1 must be
  // greater than 0. Expected form: a number above 0 …".
  std::string message = fmt::format("Invalid value for '{}'", found.key);
  // When where is empty, the " at …" part is left out and the colon follows the key directly.
  if (!found.where.empty()) message += fmt::format(" at {}", found.where);
  message += ": ";
  message += inner;
  // Reader messages may or may not end in a period; this keeps exactly one sentence break before
  // "Expected form".
  message += inner.ends_with('.') ? " " : ". ";
  message += fmt::format("Expected form: {}.", expected);
  return Error(message);
}

// Reads one key with `read` (given the found value); every failure of the value names the key.
template <typename Read>
auto read_key(const ViewPair& views, std::string_view name, std::string_view expected, Read&& read) {
  // require lies outside the try, so whatever it reports about the key is not rewritten here; only
  // failures of read are wrapped.
  const Found found = views.require(name);
  try {
    return read(found.value);
  } catch (const Error& e) {
    // Only Error is caught; any other exception type passes through without the key or form.
    throw value_error(found, e.message(), expected);
  }
}

// Each helper below pairs one reader, one check and one form string; label only changes the type
// name shown in a pattern-mismatch message, so callers pass "f32" where the result is later
// narrowed.
double positive_length(const ViewPair& v, std::string_view name, std::string_view label = "f64") {
  return read_key(v, name, form::kPositiveLength, [&](const Rhs& r) { return checks::positive(read_length(r, name, label)); });
}
double duration(const ViewPair& v, std::string_view name) {
  return read_key(v, name, form::kTime, [&](const Rhs& r) { return checks::non_negative(read_time(r, name)); });
}
double positive_float(const ViewPair& v, std::string_view name, std::string_view label = "f64") {
  return read_key(v, name, form::kPositiveFloat, [&](const Rhs& r) { return checks::positive(read_float(r, name, label)); });
}
double non_negative_float(const ViewPair& v, std::string_view name) {
  return read_key(v, name, form::kNonNegativeFloat, [&](const Rhs& r) { return checks::non_negative(read_float(r, name)); });
}
std::uint64_t count(const ViewPair& v, std::string_view name) {
  return read_key(v, name, form::kCount, [&](const Rhs& r) { return read_count(r, name); });
}
bool boolean(const ViewPair& v, std::string_view name) {
  return read_key(v, name, form::kBool, [&](const Rhs& r) { return read_bool(r, name); });
}
std::string text(const ViewPair& v, std::string_view name, std::string_view label = "String") {
  return read_key(v, name, form::kText, [&](const Rhs& r) { return read_text(r, name, label); });
}
Eigen::Vector3d length_vector(const ViewPair& v, std::string_view name) {
  return read_key(v, name, form::kVector, [&](const Rhs& r) { return read_length_vector(r, name); });
}
Eigen::Matrix3d rotation_matrix(const ViewPair& v, std::string_view name) {
  return read_key(v, name, form::kRotation, [&](const Rhs& r) { return checks::rotation_like(read_matrix(r, name)); });
}

// The key is looked up inside the given section's views, so the same name serves the lidar, wheel
// and imu sections.
Qos read_sensor_qos(const ViewPair& views) {
  // A path literal is handed to the word parser as text, and fails there.
  return read_key(views, "qos.reliability", form::kQos,
                  [](const Rhs& r) { return parse_reliability(read_text(r, "qos.reliability", "Qos")); });
}

// Unlike read_sensor_qos this uses read_word, so a path literal fails as a pattern mismatch before
// reaching parse_reliability.
Qos read_output_qos(const ViewPair& views, std::string_view key) {
  return read_key(views, key, form::kQos, [&](const Rhs& r) { return parse_reliability(read_word(r, key, "Qos")); });
}

std::optional<std::string> read_optional_text(const ViewPair& views, std::string_view key, std::string_view label) {
  // An absent key gives nullopt without reading anything; a present one goes through text and gets
  // full error wrapping.
  if (!views.find(key)) return std::nullopt;
  return text(views, key, label);
}

// The word is read first; only when parse_simple_kinematic_model returns nullopt (the Ackermann
// word) is the offset read from the nested ackermann section.
KinematicModel read_kinematic_model(const ViewPair& wheel) {
  // Built before the lambda so the lambda can capture it by reference and mark the offset used.
  const ViewPair ackermann = wheel.nested("ackermann");
  const std::optional<KinematicModel> model = read_key(wheel, "kinematic_model", form::kKinematic, [&](const Rhs& r) {
    const std::string word = read_word(r, "kinematic_model", "String");
    // The offset belongs to the Ackermann model only; a user who keeps it around while
    // trying another model is not told it is unused.
    if (unicode_lower(word) != "ackermann") ackermann.mark_used("imu_to_rear_axle");
    // Unknown words throw here and are rewritten by read_key with the kinematic form.
    return parse_simple_kinematic_model(word);
  });
  if (model) return *model;
  // Failures here are rewritten by read_key with the vector form and the key imu_to_rear_axle
  // inside the ackermann section.
  return read_key(ackermann, "imu_to_rear_axle", form::kVector, [](const Rhs& offset) -> KinematicModel {
    const auto* array = offset.get_if<Rhs::Array>();
    if (array == nullptr) throw_mismatch("imu_to_rear_axle", "Vector3<f64>");
    // At least three items are required; the loop reads items 0 to 2.
    if (array->items.size() < 3) throw Error("Expected three vector components for imu_to_rear_axle");
    kinematic::Ackermann ackermann_model;
    for (int i = 0; i < 3; ++i) {
      // Each item must be a Val holding a UnitVal holding a Length; any level that fails leads to
      // the same message.
      const auto* val = array->items[static_cast<std::size_t>(i)].get_if<vimble::Val>();
      const auto* unit = val == nullptr ? nullptr : val->get_if<vimble::UnitVal>();
      const auto* length = unit == nullptr ? nullptr : unit->get_if<vimble::UnitVal::Length>();
      if (length == nullptr) throw Error("All imu_to_rear_axle components must be length values.");
      ackermann_model.imu_to_rear_axle[i] = length->value;
    }
    return ackermann_model;
  });
}

// Reads every key in its fixed order; the first failure ends the load.
LioConfig read_config(const VariableHistory& user, const VariableHistory& fallback) {
  // estimator, pre and node are references into config, so every assignment below fills the
  // returned value.
  LioConfig config;
  ImuParameters& estimator = config.estimator;
  PreprocessingParameters& pre = config.preprocessing;
  QueloNodeParameters& node = config.node;

  // Each ViewPair pairs the user and default histories for one section; nested narrows a pair to a
  // subsection.
  const ViewPair registration = section_views(user, fallback, "registration");
  const ViewPair lidar = section_views(user, fallback, "lidar");
  const ViewPair wheel = section_views(user, fallback, "wheel");
  const ViewPair imu = section_views(user, fallback, "imu");
  const ViewPair output = section_views(user, fallback, "output");
  const ViewPair preprocessing = section_views(user, fallback, "preprocessing");
  const ViewPair parallelism = section_views(user, fallback, "parallelism");

  // registration
  node.neighbors_max_range = positive_length(registration, "neighbors_max_range");
  node.max_iter = read_key(registration, "max_iter", form::kIterations, [](const Rhs& r) {
    return checks::at_most(read_count(r, "max_iter"), checks::kMaxIterations);
  });
  const ViewPair map = registration.nested("map");
  node.map_resolution = positive_length(map, "resolution");
  node.map_capacity = read_key(map, "capacity", form::kCapacity, [](const Rhs& r) {
    return checks::in_range(read_count(r, "capacity"), 1, checks::kMaxMapCapacity);
  });
  // Checked as a double first, then narrowed to float.
  node.map_update_sensitivity = narrow_to_float(positive_float(map, "distribution_update_sensitivity", "f32"));

  // lidar
  node.lidar_topic = text(lidar, "topic");
  node.lidar_qos = read_sensor_qos(lidar);
  // The word is matched by parse_lidar_vendor after read_word, so a quoted string works and a path
  // does not.
  pre.lidar_vendor = read_key(lidar, "vendor", form::kVendor,
                              [](const Rhs& r) { return parse_lidar_vendor(read_word(r, "vendor", "LidarVendor")); });
  node.lidar_covariance = positive_float(lidar, "covariance");
  pre.lidar_as_sync = boolean(lidar, "as_sync");

  // wheel
  node.wheel_topic = text(wheel, "topic");
  node.wheel_qos = read_sensor_qos(wheel);
  // covariance may be absent; then estimator.wheel_covariance keeps its default from LioConfig,
  // which the derived step later copies to pre.
  if (wheel.find("covariance")) estimator.wheel_covariance = non_negative_float(wheel, "covariance");
  estimator.kinematic_constraint_std = non_negative_float(wheel, "kinematic_constraint_std");
  // Reads kinematic_model and, for Ackermann, imu_to_rear_axle; see read_kinematic_model.
  estimator.kinematic_model = read_kinematic_model(wheel);
  const ViewPair wheel_to_imu = wheel.nested("to_imu_transform");
  pre.wheel_transform_from_tf_tree = boolean(wheel_to_imu, "use_tf_tree");
  // Kept as the checked matrix, not projected onto the nearest rotation (only base_to_lidar is).
  pre.wheel_to_imu_rotation = rotation_matrix(wheel_to_imu, "rotation");

  // imu
  node.imu_topic = text(imu, "topic");
  node.imu_qos = read_sensor_qos(imu);
  // A time of 0 or more; the unit comes from the Time UnitVal as read_time returns it.
  node.initial_imu_window = duration(imu, "initial_setup");
  const ViewPair imu_from_lidar = imu.nested("from_lidar_transform");
  pre.imu_transform_from_tf_tree = boolean(imu_from_lidar, "use_tf_tree");
  estimator.lidar_to_imu_translation = length_vector(imu_from_lidar, "translation");
  estimator.lidar_to_imu_rotation = rotation_matrix(imu_from_lidar, "rotation");
  const ViewPair ahrs = imu.nested("ahrs_filtering");
  pre.ahrs_method = read_key(ahrs, "method", form::kAhrs, [](const Rhs& r) {
    return parse_ahrs_filtering_method(read_word(r, "method", "MadgwickSetting"));
  });
  pre.gravity = read_key(imu, "gravity", form::kGravity,
                         [](const Rhs& r) { return checks::positive(read_float(r, "gravity")); });
  // One scalar fills every entry of each covariance.
  estimator.gyro_covariance.setConstant(non_negative_float(imu, "covariance_gyroscope"));
  estimator.gyro_bias_covariance.setConstant(non_negative_float(imu, "covariance_gyroscope_bias"));
  estimator.acc_covariance.setConstant(non_negative_float(imu, "covariance_acceleration"));
  estimator.acc_bias_covariance.setConstant(non_negative_float(imu, "covariance_acceleration_bias"));
  const ViewPair calibration = imu.nested("calibration");
  pre.imu_calibration.gyroscope = boolean(calibration, "gyroscope");
  pre.imu_calibration.samples = count(calibration, "samples");
  // An empty text means no file: parameter_file is left at its default.
  std::string parameter_file = text(calibration, "parameter_file", "Option<String>");
  if (!parameter_file.empty()) pre.imu_calibration.parameter_file = std::move(parameter_file);

  // output
  const ViewPair terminal = output.nested("terminal");
  node.terminal_ui = boolean(terminal, "ui");
  // debug_fps is needed only when debug is on.
  const bool debug = boolean(terminal, "debug");
  if (debug) {
    node.debug_fps =
        read_key(terminal, "debug_fps", form::kFrameRate, [](const Rhs& r) { return read_count32(r, "debug_fps"); });
  } else {
    // With debug off the key is not read; marking it used keeps it from being reported as never
    // used.
    terminal.mark_used("debug_fps");
  }
  pre.warning_debounce = duration(terminal, "warning_debounce");
  // log_level is optional; when present, the filter is written here, during the load, so it stays
  // set even if a later key fails.
  if (terminal.find("log_level")) {
    log::write_filter_variable(read_key(terminal, "log_level", form::kLogLevel, [](const Rhs& r) {
      return parse_log_level(read_text(r, "log_level", "String"));
    }));
  }
  const ViewPair rerun = output.nested("rerun");
  node.static_world_visualisation = boolean(rerun, "undistorted_static_world");
  pre.global_frame = text(output, "global_frame");
  node.logger_prefix = text(output, "logger_prefix");
  const ViewPair mapping = output.nested("mapping");
  node.mapping_resolution = narrow_to_float(positive_length(mapping, "resolution", "f32"));
  node.lio_odometry_qos = read_output_qos(output, "lio_odometry_msg_qos");
  node.imu_ahrs_filtered_topic = text(output, "imu_ahrs_filtered_topic");
  node.lio_path_qos = read_output_qos(output, "lio_path_msg_qos");
  node.imu_odometry_qos = read_output_qos(output, "imu_odometry_msg_qos");
  node.imu_path_qos = read_output_qos(output, "imu_path_msg_qos");
  node.imu_ahrs_filtered_qos = read_output_qos(output, "imu_ahrs_filtered_msg_qos");
  const ViewPair base_link = output.nested("base_link");
  // An absent or empty frame_id leaves base_frame_id at its default.
  if (auto frame_id = read_optional_text(base_link, "frame_id", "String"); frame_id && !frame_id->empty()) {
    node.base_frame_id = std::move(*frame_id);
  }
  const ViewPair base_from_lidar = base_link.nested("from_lidar_transform");
  node.base_transform_from_tf_tree = boolean(base_from_lidar, "use_tf_tree");
  const Eigen::Vector3d base_translation = length_vector(base_from_lidar, "translation");
  const Eigen::Matrix3d base_rotation = rotation_matrix(base_from_lidar, "rotation");
  // quaternion_from_rotation_matrix passes the matrix through rotation::nearest_rotation first, so
  // a matrix that only passed rotation_like's tolerance still gives a rotation quaternion.
  node.base_to_lidar.rotation = quaternion_from_rotation_matrix(base_rotation);
  node.base_to_lidar.translation = {base_translation.x(), base_translation.y(), base_translation.z()};

  // preprocessing
  pre.initial_scan_accumulate = count(preprocessing, "initial_scan_accumulate");
  const ViewPair downsample = preprocessing.nested("downsample");
  pre.downsample.bypass_output_downsample = boolean(downsample, "bypass_output_downsample");
  // Held until the derived step, where it is multiplied by the map resolution.
  const double query_factor = read_key(downsample, "query_resolution_factor", form::kFactor, [](const Rhs& r) {
    return checks::in_unit_interval(read_float(r, "query_resolution_factor"));
  });
  const ViewPair filter = preprocessing.nested("filter");
  PassthroughFilterParameters& crop = pre.filter;
  const ViewPair box = filter.nested("bounding_box");
  // Reads one axis of the box; open ends become ±max double in read_box_range before narrowing to
  // float.
  const auto box_range = [&box](std::string_view axis) {
    return read_key(box, axis, form::kBoxRange, [&](const Rhs& r) { return checks::ordered(read_box_range(r, axis)); });
  };
  const FloatBounds box_x = box_range("x");
  const FloatBounds box_y = box_range("y");
  const FloatBounds box_z = box_range("z");
  // The per-axis bounds are split into a min corner and a max corner.
  crop.box_min = {box_x.min, box_y.min, box_z.min};
  crop.box_max = {box_x.max, box_y.max, box_z.max};
  crop.box_invert = boolean(box, "invert");
  const ViewPair distance = filter.nested("distance");
  crop.distance_range = read_key(distance, "range", form::kDistanceRange,
                                 [](const Rhs& r) { return checks::ordered(read_distance_range(r, "range")); });
  crop.distance_invert = boolean(distance, "invert");
  const ViewPair fov = filter.nested("horizontal_fov");
  // The angle range is converted to radians by read_angle_range and passes through no check.
  crop.horizontal_fov = read_key(fov, "degrees", form::kAngleRange, [](const Rhs& r) { return read_angle_range(r); });
  crop.fov_enable = boolean(fov, "enable");
  crop.fov_invert = boolean(fov, "invert");
  crop.fov_forward = read_key(fov, "forward", form::kDirection,
                              [](const Rhs& r) { return checks::direction(read_direction(r, "forward")); });
  const ViewPair polygon = filter.nested("polygon_2d");
  // [] passes checks::polygon; an empty list leaves crop.polygon at its default.
  if (auto vertices = read_key(polygon, "coords", form::kPolygon,
                               [](const Rhs& r) { return checks::polygon(read_polygon(r, "coords")); });
      !vertices.empty()) {
    crop.polygon = std::move(vertices);
  }
  crop.polygon_invert = boolean(polygon, "invert");
  pre.polygon_frame = text(polygon, "global_zero_frame");
  const ViewPair intensity = filter.nested("intensity");
  crop.intensity_range = read_key(intensity, "values", form::kIntensityRange,
                                  [](const Rhs& r) { return checks::ordered(read_intensity_range(r, "values")); });
  crop.intensity_invert = boolean(intensity, "invert");

  // parallelism
  node.num_threads = read_key(parallelism, "num_threads", form::kThreads, [](const Rhs& r) {
    return checks::at_most(read_thread_count(r), checks::kMaxThreads);
  });

  // Derived fields.
  pre.downsample.voxel_size = narrow_to_float(query_factor * node.map_resolution);
  // Copied last, so it carries either the read covariance or the default that was kept.
  pre.wheel_covariance = estimator.wheel_covariance;
  // Set to a default-constructed pose whatever the configuration says.
  crop.filter_frame_transform = RigidPoseF{};
  return config;
}

}  // namespace

// Reads the configuration and, on success, optionally gathers which variables of each history were
// used.
LoadResult build_lio_config(vimble::Evaluated default_config, vimble::Evaluated user_config,
                            bool collect_default_usage, bool collect_user_usage) {
  // Declared in this order so that the user history is released before the default one,
  // on success and on failure alike.
  VariableHistory fallback = std::move(default_config.history);
  VariableHistory user = std::move(user_config.history);
  // An optional so the config can be built inside the try and moved out afterwards.
  std::optional<LioConfig> config;
  try {
    config.emplace(read_config(user, fallback));
  } catch (...) {
    // The load stopped at its first bad key: the keys after it were never asked for, and
    // reporting each as never used would bury the one error under false warnings.
    user.set_warn_on_drop(false);
    // Both histories are silenced, since either may hold keys that were never asked for.
    fallback.set_warn_on_drop(false);
    // Rethrows the same exception, so callers see the wrapped message from read_key.
    throw;
  }
  // Usage fields stay empty unless requested.
  LoadResult result{std::move(*config), {}, {}};
  // Taken after every read, so the usage reflects the whole load.
  if (collect_default_usage) result.default_usage = fallback.usage_vars();
  if (collect_user_usage) result.user_usage = user.usage_vars();
  return result;
}

LioConfig ast_to_config(vimble::Evaluated default_config, vimble::Evaluated user_config) {
  // Silenced before being moved in, so unused default keys never warn from this entry point.
  default_config.history.set_warn_on_drop(false);
  // Only the config is returned; any usage gathered is discarded.
  return build_lio_config(std::move(default_config), std::move(user_config), false, true).config;
}

std::pair<LioConfig, vimble::VariableUsage> ast_to_config_with_usage(vimble::Evaluated default_config,
                                                                      vimble::Evaluated user_config) {
  // Returns the default history's usage; the user's is not collected.
  LoadResult result = build_lio_config(std::move(default_config), std::move(user_config), true, false);
  return {std::move(result.config), std::move(result.default_usage)};
}

std::pair<LioConfig, vimble::VariableUsage> ast_to_config_with_user_usage(vimble::Evaluated default_config,
                                                                           vimble::Evaluated user_config) {
  // Returns the user history's usage; the default's is not collected.
  LoadResult result = build_lio_config(std::move(default_config), std::move(user_config), false, true);
  return {std::move(result.config), std::move(result.user_usage)};
}

}  // namespace ostrel_core::config
