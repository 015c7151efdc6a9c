/*
 * Tests CalibrationApplication, which loads a saved calibration file and corrects IMU messages
 * with it, optionally after a gyroscope warm-up. The fixture writes the file text into a temporary
 * directory and creates the application with scripted console streams. Each test checks the
 * returned messages, where an empty optional marks a sample consumed by the warm-up. The cases
 * cover the acceleration correction, the column order of the stored matrix, warm-up length and
 * bias, non-finite warm-up samples, bad files and relative paths.
 */
#include "gyrotrim/calibration_application.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "ostrel_core/error.hpp"
#include "temp_dir.hpp"

namespace gyrotrim {
namespace {

constexpr double kGravity = 9.81;

class CalibrationApplicationTest : public ::testing::Test {
 protected:
  CalibrationApplication create(bool warm_up, std::size_t length, const std::string& file_text) {
    // Every call writes the same file name, so each create sees only the text it was given.
    const std::string path = dir_.write("imu_calibration.txt", file_text);
    return CalibrationApplication::create(warm_up, length, path, kGravity, Console{&input_, &output_});
  }

  test_support::TempDir dir_;
  std::istringstream input_;
  std::ostringstream output_;
};

// SM = 2I and bias = 1, so a reading a becomes 2a − 1. For example, {1, 2, 3} becomes {1, 3, 5},
// which shows the matrix is applied before the bias is subtracted.
constexpr const char* kDoubledSm = "SM = [2, 0, 0, 0, 2, 0, 0, 0, 2, ]\nbias = [1, 1, 1, ]\n";
// Identity with zero bias leaves the acceleration unchanged.
constexpr const char* kIdentity = "SM = [1, 0, 0, 0, 1, 0, 0, 0, 1, ]\nbias = [0, 0, 0, ]\n";

TEST_F(CalibrationApplicationTest, CorrectsAccelerationAfterTheMatrixAndKeepsTheRest) {
  CalibrationApplication application = create(false, 100, kDoubledSm);
  ImuMsg message({1.0, 2.0, 3.0}, {0.1, -0.2, 0.3});
  // Orientation and covariance get non-default values, so the equality checks show they are copied
  // through.
  message.orientation = {0.5, 0.5, 0.5, 0.5};
  message.linear_acceleration_covariance[4] = 7.0;
  const std::optional<ImuMsg> corrected = application.imu_callback(message);
  ASSERT_TRUE(corrected.has_value());
  EXPECT_EQ(corrected->linear_acceleration, (std::array<double, 3>{1.0, 3.0, 5.0}));
  // Without warm-up the rate passes unchanged.
  EXPECT_EQ(corrected->angular_velocity, message.angular_velocity);
  EXPECT_EQ(corrected->orientation, message.orientation);
  EXPECT_EQ(corrected->linear_acceleration_covariance, message.linear_acceleration_covariance);
  // Without warm-up nothing is printed.
  EXPECT_EQ(output_.str(), "");
}

TEST_F(CalibrationApplicationTest, MatrixIsReadColumnByColumn) {
  // SM(1, 0) = 2: the y reading picks up twice the x acceleration.
  CalibrationApplication application =
      create(false, 0, "SM = [1, 2, 0, 0, 1, 0, 0, 0, 1, ]\nbias = [0, 0, 0.5, ]\n");
  // The first stored column is (1, 2, 0), so SM·(1, 0, 0) = (1, 2, 0). Subtracting the bias (0, 0,
  // 0.5) gives (1, 2, -0.5).
  const std::optional<ImuMsg> corrected = application.imu_callback(ImuMsg({1.0, 0.0, 0.0}, {}));
  ASSERT_TRUE(corrected.has_value());
  EXPECT_EQ(corrected->linear_acceleration, (std::array<double, 3>{1.0, 2.0, -0.5}));
}

// The requested warm-up length, how many samples should come back empty, and the expected
// completion line.
struct WarmUpCase {
  std::size_t length;
  std::size_t consumed;
  const char* completion;
};

TEST_F(CalibrationApplicationTest, GyroscopeWarmUpConsumesItsSamples) {
  // Length 0 behaves like 1: the first sample is consumed and becomes the bias. Length 3 averages
  // the x rates, (0.5 + 0.75 + 1.0) / 3 = 0.75.
  const WarmUpCase cases[] = {
      {0, 1, "Gyro calibration complete! (bias = [0.5, -1, 0.25])\n"},
      {1, 1, "Gyro calibration complete! (bias = [0.5, -1, 0.25])\n"},
      {3, 3, "Gyro calibration complete! (bias = [0.75, -1, 0.25])\n"},
  };
  const std::array<double, 3> rates[] = {{0.5, -1.0, 0.25}, {0.75, -1.0, 0.25}, {1.0, -1.0, 0.25}};
  for (const WarmUpCase& c : cases) {
    SCOPED_TRACE(c.length);
    // The output stream is shared across cases, so it is cleared before each one.
    output_.str("");
    CalibrationApplication application = create(true, c.length, kIdentity);
    std::size_t consumed = 0;
    for (const auto& rate : rates) {
      if (!application.imu_callback(ImuMsg({0.0, 0.0, kGravity}, rate))) ++consumed;
    }
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_FALSE(application.warming_up());
    EXPECT_EQ(output_.str(), std::string("Calibrating gyros - Do not move the IMU\n") + c.completion);

    // Afterwards the learnt bias comes off every rate.
    const std::optional<ImuMsg> corrected = application.imu_callback(ImuMsg({0.0, 0.0, kGravity}, {1.0, 1.0, 1.0}));
    ASSERT_TRUE(corrected.has_value());
    for (std::size_t i = 0; i < 3; ++i) {
      // Each corrected rate is the raw rate minus the learnt bias on that axis.
      EXPECT_EQ(corrected->angular_velocity[i], 1.0 - application.gyroscope_bias()[i]);
    }
    EXPECT_EQ(corrected->linear_acceleration, (std::array<double, 3>{0.0, 0.0, kGravity}));
  }
}

TEST_F(CalibrationApplicationTest, NonFiniteWarmUpSampleNeverEntersTheBias) {
  CalibrationApplication application = create(true, 2, kIdentity);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(application.imu_callback(ImuMsg({0.0, 0.0, kGravity}, {0.1, 0.0, 0.0})));
  // The NaN sample is still consumed, since it returns empty, but the count stays at 1.
  EXPECT_FALSE(application.imu_callback(ImuMsg({0.0, 0.0, kGravity}, {nan, 0.0, 0.0})));
  EXPECT_TRUE(application.warming_up());
  EXPECT_EQ(application.warm_up_count(), 1u);
  EXPECT_FALSE(application.imu_callback(ImuMsg({0.0, 0.0, kGravity}, {0.3, 0.0, 0.0})));
  EXPECT_FALSE(application.warming_up());
  // The mean of the two finite samples is (0.1 + 0.3) / 2. EXPECT_DOUBLE_EQ allows for rounding in
  // that sum.
  EXPECT_DOUBLE_EQ(application.gyroscope_bias()[0], 0.2);
}

TEST_F(CalibrationApplicationTest, CreateFailsOnBadFiles) {
  // A file without a bias line is refused, and so is a path that does not exist.
  EXPECT_THROW(create(true, 10, "SM = [1, 0, 0, 0, 1, 0, 0, 0, 1, ]\n"), ostrel_core::Error);
  EXPECT_THROW(CalibrationApplication::create(true, 10, dir_.file("absent.txt"), kGravity), ostrel_core::Error);
}

TEST_F(CalibrationApplicationTest, RelativePathResolvesAgainstTheWorkingDirectory) {
  dir_.write("relative.txt", kDoubledSm);
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // create gets only a file name, so it finds the file only through the changed working directory.
  CalibrationApplication application = CalibrationApplication::create(false, 0, "relative.txt", kGravity);
  std::filesystem::current_path(previous);
  // SM(0, 0) = 2 shows that the doubled file was the one read.
  EXPECT_EQ(application.process().calibration().sm(0, 0), 2.0);
}

}  // namespace
}  // namespace gyrotrim
