/*
 * Checks the built-in default configuration as a whole. It must compile without reports or vimble
 * warnings and must carry the recommended marks on the expected assignments. Loading it with an
 * empty user configuration must give the expected record, field by field. Removing any one
 * assignment must either still load, for the optional and conditional keys, or fail with that
 * key's required-variable message. Configurations come from compile, load and load_error in the
 * shared test support.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <sstream>

#include "loader_test_support.hpp"
#include "ostrel_core/log.hpp"

namespace ostrel_core::config {
namespace {

using testing::compile;
using testing::load;
using testing::load_error;

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(DefaultConfig, CompilesWithoutReportsAndLeavesNothingUnused) {
  std::vector<std::string> reports;
  // Compile reports are collected into reports, and the default text must produce none.
  auto evaluated = compile(default_config_text(), &reports);
  EXPECT_TRUE(reports.empty());
  // The capture must exist before the conversion so that any warning logged under "vimble" during
  // it is recorded.
  log::Capture capture;
  auto [config, usage] = ast_to_config_with_usage(std::move(evaluated), compile(""));
  EXPECT_TRUE(capture.records(log::Level::Warn, "vimble").empty());
  // Every declared default key but the conditional ones was read.
  for (const auto& name : usage.declared) {
    // A declared name missing from usage.used fails the test and prints that name.
    const bool read = std::find(usage.used.begin(), usage.used.end(), name) != usage.used.end();
    EXPECT_TRUE(read) << name;
  }
}

TEST(DefaultConfig, CarriesTheRecommendedMarks) {
  const auto evaluated = compile(default_config_text());
  ASSERT_TRUE(evaluated.annotations.contains("recommended"));
  const auto recommended = evaluated.to_string_filtered("recommended");
  ASSERT_TRUE(recommended.has_value());
  // The marks are matched as substrings of the filtered text, so the spacing and the literal
  // forms, such as "50cm" and "Ouster", must match exactly.
  for (const char* key : {"resolution = 50cm", "capacity = 131072", "bypass_output_downsample = true",
                          "topic = \"/ouster/points\"", "vendor = Ouster", "kinematic_model = Full3D",
                          "log_level = Warn", "num_threads = 3", "use_tf_tree = false"}) {
    EXPECT_NE(recommended->find(key), std::string::npos) << key;
  }
}

TEST(DefaultConfig, LoadsIntoTheDefaultRecord) {
  ::unsetenv(kLogFilterVariable);
  const LioConfig c = load("");
  const auto& node = c.node;
  const auto& pre = c.preprocessing;
  const auto& est = c.estimator;
  // The default "50cm" is read as 0.5 metres.
  EXPECT_EQ(node.map_resolution, 0.5);
  EXPECT_EQ(node.map_capacity, 131072u);
  EXPECT_EQ(node.map_update_sensitivity, 10.0f);
  EXPECT_EQ(node.max_iter, 4u);
  EXPECT_EQ(node.neighbors_max_range, 5.0);
  EXPECT_EQ(node.lidar_covariance, 0.001);
  EXPECT_EQ(node.initial_imu_window, 0.5);
  EXPECT_EQ(node.mapping_resolution, 0.2f);
  EXPECT_EQ(node.num_threads, 3u);
  EXPECT_EQ(node.debug_fps, 0u);
  EXPECT_TRUE(node.terminal_ui);
  EXPECT_FALSE(node.base_frame_id.has_value());
  EXPECT_EQ(node.base_to_lidar, RigidPose{});
  EXPECT_EQ(node.lidar_topic, "/ouster/points");
  EXPECT_EQ(node.imu_topic, "/ouster/imu");
  EXPECT_EQ(node.wheel_topic, "/odom_experimental");
  EXPECT_EQ(node.logger_prefix, "ostrel");
  EXPECT_EQ(node.imu_ahrs_filtered_topic, "imu/filtered");
  EXPECT_EQ(node.lio_odometry_qos, Qos::Reliable);
  EXPECT_EQ(node.lio_path_qos, Qos::SystemDefault);
  EXPECT_EQ(node.imu_odometry_qos, Qos::SystemDefault);
  EXPECT_EQ(node.imu_path_qos, Qos::SystemDefault);
  EXPECT_EQ(node.imu_ahrs_filtered_qos, Qos::Reliable);

  EXPECT_EQ(pre.lidar_vendor, LidarVendor::Ouster);
  EXPECT_FALSE(pre.lidar_as_sync);
  EXPECT_EQ(pre.downsample.voxel_size, 0.5f);
  EXPECT_TRUE(pre.downsample.bypass_output_downsample);
  EXPECT_EQ(pre.initial_scan_accumulate, 3u);
  EXPECT_EQ(pre.warning_debounce, 1.0);
  EXPECT_EQ(pre.gravity, 9.81);
  EXPECT_EQ(pre.ahrs_method, MadgwickSetting::CreateOrientationOnly);
  EXPECT_FALSE(pre.imu_calibration.parameter_file.has_value());
  EXPECT_EQ(pre.imu_calibration.samples, 100u);
  EXPECT_TRUE(pre.imu_calibration.gyroscope);
  EXPECT_EQ(pre.global_frame, "lio_init");
  EXPECT_EQ(pre.polygon_frame, "");
  EXPECT_FALSE(pre.wheel_covariance.has_value());
  EXPECT_EQ(pre.wheel_to_imu_rotation, Eigen::Matrix3d::Identity());

  const auto& crop = pre.filter;
  // Range ends left open become infinities: the distance range runs from 0 to +inf, and the
  // intensity range is open on both ends.
  EXPECT_EQ(crop.distance_range, (FloatBounds{0.0f, kInf}));
  EXPECT_EQ(crop.intensity_range, (FloatBounds{-kInf, kInf}));
  EXPECT_EQ(crop.box_min, (std::array<float, 3>{-kInf, -kInf, -kInf}));
  EXPECT_EQ(crop.box_max, (std::array<float, 3>{kInf, kInf, kInf}));
  // -3.1415927f to 3.1415927f is the float nearest to pi, so the default horizontal window spans a
  // full turn.
  EXPECT_EQ(crop.horizontal_fov.from, -3.1415927f);
  EXPECT_EQ(crop.horizontal_fov.to, 3.1415927f);
  EXPECT_EQ(crop.fov_forward, (std::array<float, 2>{1.0f, 0.0f}));
  EXPECT_FALSE(crop.fov_enable);
  EXPECT_FALSE(crop.polygon.has_value());
  EXPECT_EQ(crop.filter_frame_transform, RigidPoseF{});

  EXPECT_FALSE(est.wheel_covariance.has_value());
  EXPECT_EQ(kinematic_model_tag(est.kinematic_model), KinematicModelTag::Full3D);
  EXPECT_EQ(est.kinematic_constraint_std, 0.001);
  EXPECT_EQ(est.gyro_covariance, Eigen::Vector3d::Constant(0.1));
  EXPECT_EQ(est.acc_covariance, Eigen::Vector3d::Constant(0.1));
  EXPECT_EQ(est.gyro_bias_covariance, Eigen::Vector3d::Constant(0.0001));
  EXPECT_EQ(est.acc_bias_covariance, Eigen::Vector3d::Constant(0.0001));
  EXPECT_EQ(est.lidar_to_imu_translation, Eigen::Vector3d(-0.006253, 0.011775, 0.028535));
  // The default lidar-to-IMU rotation is the diagonal matrix (-1, -1, 1).
  EXPECT_EQ(est.lidar_to_imu_rotation, Eigen::Vector3d(-1.0, -1.0, 1.0).asDiagonal().toDenseMatrix());

  // Loading is expected to write the default log level, Warn, into this environment variable.
  const char* level = std::getenv(kLogFilterVariable);
  ASSERT_NE(level, nullptr);
  EXPECT_STREQ(level, "Warn");
}

// Removing one assignment of the default text at a time: only the optional and the
// conditional keys may go; every other key is required under its relative name.
TEST(DefaultConfig, EveryRequiredKeyIsAssigned) {
  const std::string text(default_config_text());
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  int assignments = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const auto first = line.find_first_not_of(' ');
    const auto eq = line.find(" = ");
    // Blank lines, comment lines and lines without " = " are skipped, so only assignments are
    // counted and removed.
    if (first == std::string::npos || line[first] == '#' || eq == std::string::npos) continue;
    ++assignments;
    // For an indented line "  map.resolution = 50cm", lhs is "map.resolution".
    const std::string lhs = line.substr(first, eq - first);
    std::string reduced;
    for (std::size_t j = 0; j < lines.size(); ++j) {
      // Every other line is kept unchanged, so only the line at index i is missing from the
      // reduced text.
      if (j != i) reduced += lines[j] + "\n";
    }
    const std::string error = load_error("", reduced);
    // These keys are optional or read only under some condition, so removing them must still load
    // without an error.
    if (lhs == "log_level" || lhs == "frame_id" || lhs == "debug_fps" || lhs == "ackermann.imu_to_rear_axle") {
      EXPECT_EQ(error, "") << lhs;
      continue;
    }
    // The message names the last dotted component, e.g. "map.resolution" gives "resolution". Keys
    // under qos. keep their whole name, e.g. "qos.reliability". A name without a dot stays whole,
    // because npos + 1 wraps to 0.
    const std::string relative = lhs.starts_with("qos.") ? lhs : lhs.substr(lhs.rfind('.') + 1);
    EXPECT_EQ(error, "Required variable '" + relative + "' not found in any configuration.") << lhs;
  }
  // This pins the number of assignments in the default text, so adding or removing a default key
  // requires changing this count.
  EXPECT_EQ(assignments, 70);
}

}  // namespace
}  // namespace ostrel_core::config
