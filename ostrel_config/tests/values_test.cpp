/*
 * Checks how the loader turns configuration text into a LioConfig: units, open-ended ranges,
 * degree-to-radian conversion, case-insensitive words, truncation of long vectors, inclusive
 * bounds, the log-level variable and reports of unused keys. Each case loads the embedded default
 * under a short user text through `load`, or reads the failure message through `load_error`. The
 * log-level tests set and clear the process environment and restore it before they end, so the
 * other tests see it unset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "loader_test_support.hpp"
#include "ostrel_config/words.hpp"
#include "ostrel_core/log.hpp"

namespace ostrel_core::config {
namespace {

using testing::compile;
using testing::load;
using testing::load_error;

// The value an open end of a range loads as: `a..` gives +kInf above, `..b` gives -kInf below on
// the box axes.
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ConfigValues, VoxelSizeIsFactorTimesResolution) {
  EXPECT_EQ(load("registration.map.resolution = 20cm\n").preprocessing.downsample.voxel_size, 0.2f);
  EXPECT_EQ(load("registration.map.resolution = 20cm\npreprocessing.downsample.query_resolution_factor = 0.5\n")
                .preprocessing.downsample.voxel_size,
            0.1f);
}

// map_capacity is checked to keep its default while max_iter changes; 500cm loads as 5.0 metres.
TEST(ConfigValues, OnlyTheOverriddenKeyChanges) {
  const LioConfig changed = load("registration.max_iter = 8\n");
  EXPECT_EQ(changed.node.max_iter, 8u);
  EXPECT_EQ(changed.node.map_capacity, 131072u);
  EXPECT_EQ(load("registration.neighbors_max_range = 500cm\n").node.neighbors_max_range, 5.0);
  EXPECT_EQ(load("imu.covariance_gyroscope = 0.5\n").estimator.gyro_covariance, Eigen::Vector3d::Constant(0.5));
}

// The single wheel.covariance key is copied into both the estimator and the preprocessing
// settings.
TEST(ConfigValues, WheelCovarianceFillsBothFields) {
  const LioConfig c = load("wheel.covariance = 0.01\n");
  EXPECT_EQ(c.estimator.wheel_covariance, 0.01);
  EXPECT_EQ(c.preprocessing.wheel_covariance, 0.01);
}

// The quaternion is read as x, y, z, w: a quarter-turn about z gives z = w = sin 45° ≈ 0.7071.
TEST(ConfigValues, BaseLinkRotationBecomesItsQuaternion) {
  const LioConfig quarter = load("output.base_link.from_lidar_transform.rotation = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]\n");
  const auto& q = quarter.node.base_to_lidar.rotation;
  EXPECT_NEAR(q[0], 0.0, 1e-12);
  EXPECT_NEAR(q[1], 0.0, 1e-12);
  EXPECT_NEAR(q[2], 0.70710678118654752, 1e-12);
  EXPECT_NEAR(q[3], 0.70710678118654752, 1e-12);

  // An exact half-turn stays a half-turn (it must not collapse to the identity).
  const LioConfig half = load("output.base_link.from_lidar_transform.rotation = [[-1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, 1.0]]\n");
  const auto& h = half.node.base_to_lidar.rotation;
  EXPECT_NEAR(std::abs(h[2]), 1.0, 1e-12);
  EXPECT_NEAR(h[3], 0.0, 1e-12);
}

// The open lower end of the distance range becomes 0 rather than -inf, and degrees become radians:
// 10° → 0.17453292 and 42° → 0.7330383.
TEST(ConfigValues, RangesAndTheirOpenEnds) {
  const LioConfig c = load(
      "preprocessing.filter.bounding_box.x = 1m..\n"
      "preprocessing.filter.bounding_box.y = ..2m\n"
      "preprocessing.filter.distance.range = ..2m\n"
      "preprocessing.filter.horizontal_fov.degrees = 10..42\n"
      "preprocessing.filter.intensity.values = 0.1..\n");
  const auto& crop = c.preprocessing.filter;
  EXPECT_EQ(crop.box_min[0], 1.0f);
  EXPECT_EQ(crop.box_max[0], kInf);
  EXPECT_EQ(crop.box_min[1], -kInf);
  EXPECT_EQ(crop.box_max[1], 2.0f);
  EXPECT_EQ(crop.distance_range, (FloatBounds{0.0f, 2.0f}));
  EXPECT_EQ(crop.horizontal_fov.from, 0.17453292f);
  EXPECT_EQ(crop.horizontal_fov.to, 0.7330383f);
  EXPECT_EQ(crop.intensity_range, (FloatBounds{0.1f, kInf}));

  const auto open_fov = load("preprocessing.filter.horizontal_fov.degrees = ..30\n").preprocessing.filter.horizontal_fov;
  // An open lower end of the field of view becomes -π.
  EXPECT_EQ(open_fov.from, -3.1415927f);
  // A range of one value is in order (a reversed one is refused).
  EXPECT_EQ(load("preprocessing.filter.distance.range = 1m..1m\n").preprocessing.filter.distance_range,
            (FloatBounds{1.0f, 1.0f}));
}

// Surplus components are dropped: the fourth translation value, the third coordinate of the first
// vertex and the fourth rear-axle value.
TEST(ConfigValues, OverLongVectorsAndVerticesAreTruncated) {
  const LioConfig c = load(
      "imu.from_lidar_transform.translation = [1m, 2m, 3m, 4m]\n"
      "preprocessing.filter.polygon_2d.coords = [[1m, 2m, 7m], [3m, 4m], [5m, 0m]]\n"
      "wheel.kinematic_model = Ackermann\n"
      "wheel.ackermann.imu_to_rear_axle = [1m, 0m, 50cm, 9m]\n");
  EXPECT_EQ(c.estimator.lidar_to_imu_translation, Eigen::Vector3d(1, 2, 3));
  ASSERT_TRUE(c.preprocessing.filter.polygon.has_value());
  EXPECT_EQ(*c.preprocessing.filter.polygon, (std::vector<std::array<float, 2>>{{1.0f, 2.0f}, {3.0f, 4.0f}, {5.0f, 0.0f}}));
  EXPECT_EQ(imu_to_rear_axle(c.estimator.kinematic_model), Eigen::Vector3d(1.0, 0.0, 0.5));
}

// Vendor, method, QoS and model words match in any letter case, bare or quoted; wheeled2D is taken
// as the differential model.
TEST(ConfigValues, WordsInAnyCase) {
  EXPECT_EQ(load("lidar {\n  vendor = LIVOXMID360\n}\n").preprocessing.lidar_vendor, LidarVendor::LivoxMid360);
  EXPECT_EQ(load("lidar.vendor = \"livoxmid360\"\n").preprocessing.lidar_vendor, LidarVendor::LivoxMid360);
  EXPECT_EQ(load("imu.ahrs_filtering.method = DISABLE\n").preprocessing.ahrs_method, MadgwickSetting::Disable);
  EXPECT_EQ(load("output.imu_path_msg_qos = besteffort\n").node.imu_path_qos, Qos::BestEffort);
  EXPECT_EQ(kinematic_model_tag(load("wheel.kinematic_model = wheeled2D\n").estimator.kinematic_model),
            KinematicModelTag::Differential);
  // Full Unicode lower-casing: the Kelvin sign lower-cases to an ASCII k.
  EXPECT_EQ(parse_simple_kinematic_model("AC\u212AERMANN"), std::nullopt);
  // The load accepts the Kelvin-sign spelling as Ackermann once the rear-axle vector is given, and
  // the vector reaches the model unchanged.
  EXPECT_EQ(imu_to_rear_axle(load("wheel.kinematic_model = \"Ac\u212Aermann\"\n"
                                  "wheel.ackermann.imu_to_rear_axle = [1m, 2m, 3m]\n")
                                 .estimator.kinematic_model),
            Eigen::Vector3d(1, 2, 3));
}

// ALL in any case loads as 0 threads; the frame rate takes the full unsigned 32-bit range,
// 4294967295.
TEST(ConfigValues, ThreadCountAndFrameRate) {
  EXPECT_EQ(load("parallelism.num_threads = ALL\n").node.num_threads, 0u);
  EXPECT_EQ(load("parallelism.num_threads = all\n").node.num_threads, 0u);
  EXPECT_EQ(load("parallelism.num_threads = 4\n").node.num_threads, 4u);
  EXPECT_EQ(load("output.terminal.debug = true\noutput.terminal.debug_fps = 30\n").node.debug_fps, 30u);
  EXPECT_EQ(load("output.terminal.debug = true\noutput.terminal.debug_fps = 4294967295\n").node.debug_fps, 4294967295u);
  // With debug output off, the frame rate loads as 0 whatever was written, a negative value
  // included.
  EXPECT_EQ(load("output.terminal.debug = false\noutput.terminal.debug_fps = -5\n").node.debug_fps, 0u);
}

// An empty quoted text leaves the option unset; an unquoted path such as ./imu.cal is taken as
// text.
TEST(ConfigValues, OptionalTexts) {
  EXPECT_FALSE(load("output.base_link.frame_id = \"\"\n").node.base_frame_id.has_value());
  EXPECT_EQ(load("output.base_link.frame_id = \"base\"\n").node.base_frame_id, "base");
  EXPECT_FALSE(load("imu.calibration.parameter_file = \"\"\n").preprocessing.imu_calibration.parameter_file.has_value());
  EXPECT_EQ(load("imu.calibration.parameter_file = ./imu.cal\n").preprocessing.imu_calibration.parameter_file,
            "./imu.cal");
}

TEST(ConfigValues, LogLevelIsWrittenAtOnceAndStaysWhenALaterKeyFails) {
  ::unsetenv(kLogFilterVariable);
  EXPECT_NE(load_error("output.terminal.log_level = Debug\nparallelism.num_threads = 1.5\n"), "");
  ASSERT_NE(std::getenv(kLogFilterVariable), nullptr);
  EXPECT_STREQ(std::getenv(kLogFilterVariable), "Debug");

  // Absent from both configurations: the variable is left as it is.
  std::string text(default_config_text());
  // The default's log_level line is cut out so that the key is absent from both configurations.
  const auto at = text.find("log_level = Warn");
  text.erase(at, text.find('\n', at) - at);
  ::setenv(kLogFilterVariable, "trace", 1);
  EXPECT_EQ(load_error("", text), "");
  EXPECT_STREQ(std::getenv(kLogFilterVariable), "trace");
  ::unsetenv(kLogFilterVariable);
}

// What the console logger understands is written as given; anything else is refused before it
// reaches the variable, so that a misspelt level cannot quietly run at the default.
TEST(ConfigValues, LogLevelIsCheckedBeforeItIsWritten) {
  // Each accepted form is written exactly as given, letter case kept; only the surrounding quotes
  // of the directive form are removed.
  for (const char* level : {"Trace", "debug", "INFO", "Warn", "error", "Off", "\"Warn,tovara=Debug\""}) {
    ::unsetenv(kLogFilterVariable);
    EXPECT_EQ(load_error(std::string("output.terminal.log_level = ") + level + "\n"), "") << level;
    const std::string written = std::string(level).find('"') == 0 ? "Warn,tovara=Debug" : level;
    ASSERT_NE(std::getenv(kLogFilterVariable), nullptr) << level;
    EXPECT_EQ(std::getenv(kLogFilterVariable), written);
  }
  ::setenv(kLogFilterVariable, "info", 1);
  // A refused level fails the load with the full message and leaves the earlier "info" untouched.
  EXPECT_EQ(load_error("output.terminal.log_level = Nonsense\n"),
            "Invalid value for 'output.terminal.log_level' at line 1 of the user configuration: Unknown log level: "
            "\"Nonsense\". Expected form: one of Trace, Debug, Info, Warn, Error, Off, optionally followed by levels per "
            "target in quotes, such as \"Warn,tovara=Debug\".");
  EXPECT_STREQ(std::getenv(kLogFilterVariable), "info");
  ::unsetenv(kLogFilterVariable);
}

// A misspelt key is reported once as a warning under the "vimble" target, and the message names
// the key.
TEST(ConfigUsage, MisspeltUserKeyIsReportedOnce) {
  log::Capture capture;
  load("registraton.max_iter = 8\n");
  const auto reports = capture.records(log::Level::Warn, "vimble");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].message.find("registraton.max_iter"), std::string::npos) << reports[0].message;
}

// A user key that overrides a default, an empty user text, and an Ackermann key set under the
// differential model all load without a warning.
TEST(ConfigUsage, OverriddenDefaultsAndAnEmptyUserFileReportNothing) {
  log::Capture capture;
  load("registration.max_iter = 8\n");
  load("");
  load("wheel.kinematic_model = Differential\nwheel.ackermann.imu_to_rear_axle = [1m, 0m, 0m]\n");
  EXPECT_TRUE(capture.records(log::Level::Warn, "vimble").empty());
}

// The usage lists only what the user text declared, and the overridden key also appears among the
// used keys.
TEST(ConfigUsage, UsageVariantsReportTheHistoryAsked) {
  auto [config, user_usage] = ast_to_config_with_user_usage(compile(default_config_text()), compile("registration.max_iter = 8\n"));
  EXPECT_EQ(config.node.max_iter, 8u);
  EXPECT_EQ(user_usage.declared, (std::vector<std::string>{"registration.max_iter"}));
  EXPECT_NE(std::find(user_usage.used.begin(), user_usage.used.end(), "registration.max_iter"), user_usage.used.end());
}

// Each upper bound is inclusive: 1024 threads, 100 iterations and a capacity of 1073741824 load,
// while one more than each fails.
TEST(ConfigValues, TheBoundsThemselvesLoad) {
  EXPECT_EQ(load("parallelism.num_threads = 1024\n").node.num_threads, 1024u);
  EXPECT_EQ(load("registration.max_iter = 100\n").node.max_iter, 100u);
  EXPECT_EQ(load("registration.map.capacity = 1073741824\n").node.map_capacity, 1073741824u);
  EXPECT_EQ(load("preprocessing.downsample.query_resolution_factor = 1.0\n").preprocessing.downsample.voxel_size, 0.5f);
  EXPECT_NE(load_error("parallelism.num_threads = 1025\n"), "");
  EXPECT_NE(load_error("registration.max_iter = 101\n"), "");
  EXPECT_NE(load_error("registration.map.capacity = 1073741825\n"), "");
}

}  // namespace
}  // namespace ostrel_core::config
