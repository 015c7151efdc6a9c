/*
 * Checks the messages the loader gives for bad user values. A parameter table pairs user texts
 * with expected messages for wrong literal kinds, unknown words, malformed vectors, matrices,
 * polygons and ranges, and the order in which two bad keys are reported. Separate tests cover a
 * missing required key, the Ackermann offset becoming required, a predefined reference and the
 * full context wrapped around a refused value. load_error takes the user text and, optionally, a
 * replacement default text, and returns the message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loader_test_support.hpp"

namespace ostrel_core::config {
namespace {

using testing::load_error;

// One table row: the user configuration text and a fragment the loader's message must contain.
struct ErrorCase {
  const char* user_text;
  const char* message;
};

// gtest prints a failing parameter through PrintTo, so a failure shows the user text instead of
// raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.user_text; }

// The fixture holds no state; it exists only to parameterise the test over ErrorCase values.
class LoadErrors : public ::testing::TestWithParam<ErrorCase> {};

// The reader's own message stands whole inside the context the loader puts around it.
TEST_P(LoadErrors, FailWithTheirMessage) {
  // A substring match is used because the loader surrounds the reader's message with the key, its
  // location and an expected form, as the last test below shows.
  EXPECT_THAT(load_error(GetParam().user_text), ::testing::HasSubstr(GetParam().message));
}

// Each mismatch names the type label of its reader: an integer such as 5 fails where `f64` or
// `f32` is expected, and a float fails for `usize`. Out-of-range integers give the conversion
// message instead. Both -5 and 4294967296 fall outside 0 … 4294967295 and report `i32`. The
// debug_fps cases set debug = true first so that debug_fps is read at all. In the last two cases,
// num_threads comes first in the text, yet max_iter is reported, so reading order is the loader's
// order, not the text's.
INSTANTIATE_TEST_SUITE_P(
    Config, LoadErrors,
    ::testing::Values(
        // Kinds and their mismatch labels.
        ErrorCase{"registration.neighbors_max_range = 5\n", "Pattern mismatch for 'neighbors_max_range'. Expected pattern for type `f64`."},
        ErrorCase{"imu.initial_setup = 5m\n", "Pattern mismatch for 'initial_setup'. Expected pattern for type `f64`."},
        ErrorCase{"imu.gravity = 9\n", "Pattern mismatch for 'gravity'. Expected pattern for type `f64`."},
        ErrorCase{"registration.map.distribution_update_sensitivity = 10\n",
                  "Pattern mismatch for 'distribution_update_sensitivity'. Expected pattern for type `f32`."},
        ErrorCase{"output.mapping.resolution = 0.2\n", "Pattern mismatch for 'resolution'. Expected pattern for type `f32`."},
        ErrorCase{"registration.max_iter = 4.0\n", "Pattern mismatch for 'max_iter'. Expected pattern for type `usize`."},
        ErrorCase{"registration.max_iter = -1\n", "Failed to convert 'max_iter' to type `usize`: TryFromIntError(())"},
        ErrorCase{"output.terminal.debug = true\noutput.terminal.debug_fps = 1.5\n",
                  "Pattern mismatch for 'debug_fps'. Expected pattern for type `i32`."},
        ErrorCase{"output.terminal.debug = true\noutput.terminal.debug_fps = -5\n",
                  "Failed to convert 'debug_fps' to type `i32`: TryFromIntError(())"},
        ErrorCase{"output.terminal.debug = true\noutput.terminal.debug_fps = 4294967296\n",
                  "Failed to convert 'debug_fps' to type `i32`: TryFromIntError(())"},
        ErrorCase{"lidar.as_sync = 1\n", "Pattern mismatch for 'as_sync'. Expected pattern for type `bool`."},
        ErrorCase{"lidar.topic = 1\n", "Pattern mismatch for 'topic'. Expected pattern for type `String`."},
        ErrorCase{"imu.calibration.parameter_file = 1\n",
                  "Pattern mismatch for 'parameter_file'. Expected pattern for type `Option<String>`."},
        ErrorCase{"output.base_link.frame_id = 1\n", "Pattern mismatch for 'frame_id'. Expected pattern for type `String`."},
        ErrorCase{"output.terminal.log_level = 1\n", "Pattern mismatch for 'log_level'. Expected pattern for type `String`."},
        ErrorCase{"lidar.qos.reliability = 1\n", "Pattern mismatch for 'qos.reliability'. Expected pattern for type `Qos`."},
        ErrorCase{"output.lio_odometry_msg_qos = ./x\n",
                  "Pattern mismatch for 'lio_odometry_msg_qos'. Expected pattern for type `Qos`."},
        ErrorCase{"lidar.vendor = 3\n", "Pattern mismatch for 'vendor'. Expected pattern for type `LidarVendor`."},
        ErrorCase{"imu.ahrs_filtering.method = 1\n", "Pattern mismatch for 'method'. Expected pattern for type `MadgwickSetting`."},
        ErrorCase{"wheel.kinematic_model = 1\n", "Pattern mismatch for 'kinematic_model'. Expected pattern for type `String`."},
        ErrorCase{"imu.from_lidar_transform.translation = 1m\n",
                  "Pattern mismatch for 'translation'. Expected pattern for type `Vector3<f64>`."},
        ErrorCase{"wheel.to_imu_transform.rotation = 1.0\n", "Pattern mismatch for 'rotation'. Expected pattern for type `Matrix3<f64>`."},
        ErrorCase{"preprocessing.filter.horizontal_fov.forward = 1.0\n",
                  "Pattern mismatch for 'forward'. Expected pattern for type `Vector2<f32>`."},
        ErrorCase{"preprocessing.filter.polygon_2d.coords = 1m\n",
                  "Pattern mismatch for 'coords'. Expected pattern for type `Vec<Point2<f32>>`."},
        ErrorCase{"preprocessing.filter.bounding_box.x = 1m\n", "Pattern mismatch for 'x'. Expected pattern for type `& Rhs`."},
        ErrorCase{"preprocessing.filter.distance.range = 1m\n", "Pattern mismatch for 'range'. Expected pattern for type `& Rhs`."},
        ErrorCase{"preprocessing.filter.intensity.values = 0.5\n", "Pattern mismatch for 'values'. Expected pattern for type `& Rhs`."},
        // Words.
        // A refused word is repeated as given, in quotes, so that a stray blank shows.
        ErrorCase{"lidar.vendor = \"Livox-Mid360\"\n", "Unknown Lidar vendor. Given: \"Livox-Mid360\"."},
        ErrorCase{"lidar.vendor = \" ouster\"\n", "Unknown Lidar vendor. Given: \" ouster\"."},
        ErrorCase{"lidar.vendor = Toaster\n", "Unknown Lidar vendor. Given: \"Toaster\"."},
        ErrorCase{"lidar.qos.reliability = ./reliable\n", "Unknown reliability setting. Given: \"./reliable\"."},
        ErrorCase{"output.imu_path_msg_qos = Sometimes\n", "Unknown reliability setting. Given: \"Sometimes\"."},
        ErrorCase{"output.terminal.log_level = Nonsense\n", "Unknown log level: \"Nonsense\"."},
        ErrorCase{"output.terminal.log_level = \"Warn,tovara=Loud\"\n", "Unknown log level: \"Warn,tovara=Loud\"."},
        ErrorCase{"output.terminal.log_level = \"\"\n", "Unknown log level: \"\". Expected form: one of Trace"},
        ErrorCase{"imu.ahrs_filtering.method = Foo\n", "Unknown AHRS filtering method: Foo"},
        ErrorCase{"wheel.kinematic_model = Tank\n", "Unknown kinematic model: Tank"},
        ErrorCase{"wheel.kinematic_model = Ackermann\nwheel.ackermann.imu_to_rear_axle = [1m, 0m]\n",
                  "Expected three vector components for imu_to_rear_axle"},
        ErrorCase{"wheel.kinematic_model = Ackermann\nwheel.ackermann.imu_to_rear_axle = [1m, 0, 0m]\n",
                  "All imu_to_rear_axle components must be length values."},
        ErrorCase{"wheel.kinematic_model = Ackermann\nwheel.ackermann.imu_to_rear_axle = 1m\n",
                  "Pattern mismatch for 'imu_to_rear_axle'. Expected pattern for type `Vector3<f64>`."},
        ErrorCase{"parallelism.num_threads = 4.0\n", "parallelism.num_threads must be an integer or 'all'"},
        ErrorCase{"parallelism.num_threads = \"four\"\n", "parallelism.num_threads must be an integer or 'all'"},
        // Vectors, matrices, polygons, ranges.
        ErrorCase{"imu.from_lidar_transform.translation = [1m, 2m]\n", "Expected three vector components."},
        ErrorCase{"imu.from_lidar_transform.translation = [1, 2, 3]\n", "All components must be length values."},
        ErrorCase{"wheel.to_imu_transform.rotation = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]\n", "Rotation matrix must have 3 rows."},
        ErrorCase{"wheel.to_imu_transform.rotation = [1.0, [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]\n", "Expected a row to be an array."},
        ErrorCase{"wheel.to_imu_transform.rotation = [[1.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]\n",
                  "Matrix row must have 3 columns."},
        ErrorCase{"output.base_link.from_lidar_transform.rotation = [[1, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]\n",
                  "Matrix element must be a float."},
        ErrorCase{"preprocessing.filter.horizontal_fov.forward = [1.0]\n", "Expected two components for forward vector."},
        ErrorCase{"preprocessing.filter.horizontal_fov.forward = [1, 0]\n", "Forward vector components must be floats."},
        ErrorCase{"preprocessing.filter.polygon_2d.coords = [1m]\n", "Expected polygon vertex to be an array [x, y]."},
        ErrorCase{"preprocessing.filter.polygon_2d.coords = [[1m, 2m], [3m]]\n",
                  "Expected two components [x, y] for polygon vertex."},
        ErrorCase{"preprocessing.filter.polygon_2d.coords = [[1, 2]]\n",
                  "Polygon vertex components must be united values (e.g., in meters)."},
        ErrorCase{"preprocessing.filter.bounding_box.x = 1..2\n", "Expected a united length value for range 'x'"},
        ErrorCase{"preprocessing.filter.bounding_box.z = 1m..2\n", "Expected a united length value for range 'z'"},
        ErrorCase{"preprocessing.filter.distance.range = ..2s\n", "Expected a united length value for range 'range'"},
        ErrorCase{"preprocessing.filter.horizontal_fov.degrees = 10.0\n", "Expected a range expression for field 'degrees'"},
        ErrorCase{"preprocessing.filter.horizontal_fov.degrees = 10m..\n", "Expected numeric value for 'from' in angle range 'degrees'"},
        ErrorCase{"preprocessing.filter.horizontal_fov.degrees = 10..42m\n", "Expected numeric value for 'to' in angle range 'degrees'"},
        ErrorCase{"preprocessing.filter.intensity.values = 0..1\n", "Expected floating value for 'from' in float range 'values'"},
        ErrorCase{"preprocessing.filter.intensity.values = ..1\n", "Expected floating value for 'to' in float range 'values'"},
        ErrorCase{"preprocessing.filter.intensity.values = 1m..\n", "Expected numeric value for 'from' in float range 'values'"},
        ErrorCase{"preprocessing.filter.intensity.values = ..1m\n", "Expected numeric value for 'to' in float range 'values'"},
        // Two bad keys: the earlier one in reading order is reported.
        ErrorCase{"parallelism.num_threads = 1.5\nregistration.max_iter = -2\n",
                  "Failed to convert 'max_iter' to type `usize`: TryFromIntError(())"},
        ErrorCase{"preprocessing.filter.bounding_box.x = 1..2\noutput.terminal.ui = 3\n",
                  "Pattern mismatch for 'ui'. Expected pattern for type `bool`."}));

// The replacement default text assigns only max_iter under registration, so neighbors_max_range is
// the first required key that is missing. The message uses its relative name rather than
// "registration.neighbors_max_range".
TEST(LoadErrors, MissingKeyNamesItsRelativeName) {
  EXPECT_EQ(load_error("", "registration {\n  max_iter = 4\n}\n"),
            "Required variable 'neighbors_max_range' not found in any configuration.");
}

TEST(LoadErrors, AckermannNeedsItsOffset) {
  // The default text is rebuilt without the Ackermann offset, while every other key keeps its
  // value.
  const std::string without_offset = [] {
    std::string text(default_config_text());
    const auto at = text.find("ackermann.imu_to_rear_axle");
    // Erasing stops before the newline, so an empty line remains and the lines after it keep their
    // numbers.
    text.erase(at, text.find('\n', at) - at);
    return text;
  }();
  // Only when the user selects Ackermann does imu_to_rear_axle become required, and its absence is
  // then reported under its relative name.
  EXPECT_EQ(load_error("wheel.kinematic_model = Ackermann\n", without_offset),
            "Required variable 'imu_to_rear_axle' not found in any configuration.");
}

TEST(LoadErrors, PredefinedReferenceFailsTheResolution) {
  // The message comes from resolving the reference to _undefined, before any text reader sees a
  // value.
  EXPECT_EQ(load_error("lidar.topic = _undefined\n"), "Predef variables can not be assigned.");
}

TEST(LoadErrors, ARefusedValueNamesItsFullKeyWhereItWasSetAndItsForm) {
  EXPECT_EQ(load_error("\nregistration {\n  map.resolution = 0.5\n}\n"),
            "Invalid value for 'registration.map.resolution' at line 3 of the user configuration: Pattern mismatch for "
            "'resolution'. Expected pattern for type `f64`. Expected form: a length above 0 with a unit, such as 50cm "
            "or 0.5m.");
  // A value the user did not set is traced to the default configuration.
  std::string broken_default(default_config_text());
  // The test only makes sense if the default text still contains this exact assignment, so a
  // missing match stops it here.
  const auto at = broken_default.find("gravity = 9.81");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of "gravity = 9.81" (7 + 3 + 4 characters), which is replaced by "gravity =
  // 0.0".
  broken_default.replace(at, 14, "gravity = 0.0");
  // The 1-based line number is the count of newlines before the match plus one, matching the
  // numbering in the message.
  const auto line = std::count(broken_default.begin(), broken_default.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
  // 0.0 passes the float pattern but fails the positivity check, which reports "The value 0 must
  // be greater than 0.". StartsWith leaves room for any text the loader appends after it.
  EXPECT_THAT(load_error("", broken_default),
              ::testing::StartsWith("Invalid value for 'imu.gravity' at line " + std::to_string(line) +
                                    " of the default configuration: The value 0 must be greater than 0."));
}

}  // namespace
}  // namespace ostrel_core::config
