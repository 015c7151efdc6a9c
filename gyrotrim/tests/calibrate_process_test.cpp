/*
 * Tests CalibrateProcess, the six-orientation accelerometer calibration, by feeding it synthetic
 * IMU samples through drive and scripting the console with string streams. Each test builds a
 * process for a sample count and an output path. It then checks the stage, the fitted matrix and
 * bias, the console transcript and the saved file. A sensor is a function of the orientation and
 * of the sample index within that orientation. That lets a test model a perfect sensor, a
 * perturbed noisy one, or one that is intermittently non-finite. Failure paths cover too few
 * samples, a missing output folder and a console read that throws.
 */
#include "gyrotrim/calibrate_process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>

#include <Eigen/LU>

#include "gyrotrim/calibration_application.hpp"
#include "ostrel_core/error.hpp"
#include "temp_dir.hpp"
#include "text_file.hpp"

namespace gyrotrim {
namespace {

constexpr double kGravity = 9.81;
using Reading = std::array<double, 3>;
// What the sensor reads in an orientation (0 … 5) for its k-th sample there.
using Sensor = std::function<Reading(std::uint8_t orientation, std::size_t k)>;

// The axis is orientation / 2 and even orientations read +g. For example, orientation 3 reads
// -9.81 on Y, which is Y- in the transcript order.
Reading perfect_reading(std::uint8_t orientation, std::size_t) {
  Reading reading{0.0, 0.0, 0.0};
  reading[orientation / 2] = orientation % 2 == 0 ? kGravity : -kGravity;
  return reading;
}

// Feeds samples until the process is done or throws. Outside the receiving stage it feeds a
// wild reading that would ruin the fit if it were ever recorded.
void drive(CalibrateProcess& process, const Sensor& sensor) {
  // There is one counter per orientation, so k restarts at 0 for each orientation.
  std::array<std::size_t, 6> taken{};
  // The call cap ends a test whose process never reaches Done instead of looping forever.
  for (int call = 0; call < 100000 && process.stage() != CalibrateProcess::Stage::Done; ++call) {
    if (process.stage() == CalibrateProcess::Stage::Receiving) {
      const std::uint8_t orientation = process.current_orientation();
      process.imu_callback(ImuMsg(sensor(orientation, taken[orientation]++), {0.0, 0.0, 0.0}));
    } else {
      process.imu_callback(ImuMsg({50.0, -50.0, 50.0}, {1.0, 1.0, 1.0}));
    }
  }
}

// The expected prompts for X+ through Z- in order, each followed by " Done." with its leading
// blank.
std::string orientation_transcript() {
  std::string text;
  for (const char* label : {"X+", "X-", "Y+", "Y-", "Z+", "Z-"}) {
    text += std::string("Orient IMU with ") + label + " axis up and press Enter\n Done.\n";
  }
  return text;
}

class CalibrateProcessTest : public ::testing::Test {
 protected:
  CalibrateProcess make(std::size_t samples, const std::string& path) {
    // The Console takes the fixture's streams, so tests script the Enter presses and read back
    // every printed line.
    return CalibrateProcess(samples, path, kGravity, Console{&input_, &output_});
  }

  test_support::TempDir dir_;
  std::istringstream input_;
  std::ostringstream output_;
};

TEST_F(CalibrateProcessTest, PerfectSensorGivesIdentityAndZeroBias) {
  // Six lines confirm the six orientations. The extra line later shows the process reads no
  // further.
  input_.str("a\nb\nc\nd\ne\nf\nleft over\n");
  const std::string path = dir_.file("calibration.txt");
  CalibrateProcess process = make(2, path);
  drive(process, perfect_reading);

  ASSERT_EQ(process.stage(), CalibrateProcess::Stage::Done);
  ASSERT_TRUE(process.calibration_ready());
  // 6 orientations × 2 samples.
  EXPECT_EQ(process.measurement_count(), 12u);
  EXPECT_EQ(process.measurements_per_orientation(), (std::array<std::size_t, 6>{2, 2, 2, 2, 2, 2}));
  EXPECT_TRUE(process.calibration().sm.isApprox(Eigen::Matrix3d::Identity(), 1e-12));
  EXPECT_LT(process.calibration().bias.norm(), 1e-12);

  // The saved path is printed in canonical form, so it is compared with the canonical form of the
  // temporary path.
  EXPECT_EQ(output_.str(), orientation_transcript() +
                               "Computing calibration parameters...\n Success!\nSaving calibration file...\n"
                               "Calibration saved to " +
                               std::filesystem::canonical(path).string() + "\n");
  // One confirmation line per orientation, no more.
  std::string rest;
  std::getline(input_, rest);
  EXPECT_EQ(rest, "left over");

  // Further samples change nothing.
  process.imu_callback(ImuMsg({1.0, 2.0, 3.0}, {}));
  EXPECT_EQ(process.stage(), CalibrateProcess::Stage::Done);
}

TEST_F(CalibrateProcessTest, TooFewMeasurementsFail) {
  // With 0 or 1 samples per orientation the process still finishes but refuses the fit.
  for (const std::size_t samples : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(samples);
    // The output stream is shared across iterations, so it is cleared each time.
    output_.str("");
    const std::string path = dir_.file("never_written.txt");
    CalibrateProcess process = make(samples, path);
    drive(process, perfect_reading);
    EXPECT_EQ(process.stage(), CalibrateProcess::Stage::Done);
    EXPECT_FALSE(process.calibration_ready());
    EXPECT_EQ(process.measurement_count(), 6 * samples);
    EXPECT_EQ(output_.str(), orientation_transcript() + "Computing calibration parameters...\nCalibration Failed.\n");
    // A failed calibration writes no file.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(CalibrateProcessTest, RecoversSensorModelAndTheFileReadsBackBitForBit) {
  // A fixed seed makes the perturbation and the noise the same on every run.
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> perturbation(-0.05, 0.05);
  std::normal_distribution<double> noise(0.0, 1e-3);
  Eigen::Matrix3d true_sm = Eigen::Matrix3d::Identity();
  for (int i = 0; i < 9; ++i) true_sm.data()[i] += perturbation(random);
  const Eigen::Vector3d true_bias(perturbation(random), perturbation(random), perturbation(random));
  // Readings are generated through the inverse of the matrix that the process should recover.
  const Eigen::Matrix3d sensor_model = true_sm.inverse();

  const auto sensor = [&](std::uint8_t orientation, std::size_t) {
    Eigen::Vector3d reference = Eigen::Vector3d::Zero();
    reference[orientation / 2] = orientation % 2 == 0 ? kGravity : -kGravity;
    // SM · a − bias = reference  ⇔  a = SM⁻¹ (reference + bias)
    const Eigen::Vector3d a = sensor_model * (reference + true_bias);
    // The noise has a standard deviation of 1e-3 per axis, matching the 1e-3 tolerances below.
    return Reading{a.x() + noise(random), a.y() + noise(random), a.z() + noise(random)};
  };

  const std::string path = dir_.file("fitted.txt");
  CalibrateProcess process = make(20, path);
  drive(process, sensor);
  ASSERT_TRUE(process.calibration_ready());
  EXPECT_TRUE(process.calibration().sm.isApprox(true_sm, 1e-3));
  EXPECT_LT((process.calibration().bias - true_bias).norm(), 1e-3);

  const std::string text = read_utf8_file(path);
  // The file must match the formatter's output. Reading it back through
  // CalibrationApplication::create must then give values equal bit for bit, so EXPECT_EQ is used
  // rather than a tolerance.
  EXPECT_EQ(text, format_calibration_text(process.calibration()));
  const CalibrationApplication application = CalibrationApplication::create(false, 0, path, kGravity);
  const AccelerometerCalibration& read = application.process().calibration();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(read.sm.data()[i], process.calibration().sm.data()[i]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read.bias[i], process.calibration().bias[i]);
}

TEST_F(CalibrateProcessTest, NonFiniteSamplesAreNotRecorded) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto sensor = [&](std::uint8_t orientation, std::size_t k) {
    // NaN samples alternate with good ones. Twelve recorded measurements therefore mean every NaN
    // sample was skipped and the process waited for a good one.
    return k % 2 == 0 ? Reading{nan, 0.0, 0.0} : perfect_reading(orientation, k);
  };
  CalibrateProcess process = make(2, dir_.file("calibration.txt"));
  drive(process, sensor);
  ASSERT_TRUE(process.calibration_ready());
  EXPECT_EQ(process.measurement_count(), 12u);
  EXPECT_TRUE(process.calibration().sm.isApprox(Eigen::Matrix3d::Identity(), 1e-12));
}

TEST_F(CalibrateProcessTest, UnwritableOutputKeepsTheComputingStage) {
  // The folder is never created, so creating the file fails with ENOENT.
  const std::filesystem::path folder = dir_.path() / "not_yet";
  const std::string path = (folder / "calibration.txt").string();
  CalibrateProcess process = make(2, path);
  try {
    drive(process, perfect_reading);
    // Reaching this line means drive returned without an exception.
    FAIL() << "the file was written";
  } catch (const ostrel_core::Error& error) {
    EXPECT_EQ(std::string(error.what()), "Could not create calibration file " + path + ": No such file or directory");
  }
  // After the failed save the stage stays Computing, so the next sample retries the computation
  // and the save.
  EXPECT_EQ(process.stage(), CalibrateProcess::Stage::Computing);

  // Once the folder exists, the next sample computes and saves again.
  std::filesystem::create_directory(folder);
  output_.str("");
  // In this stage the sample's values play no part. Its arrival is what triggers the retry.
  process.imu_callback(ImuMsg({0.0, 0.0, 0.0}, {}));
  EXPECT_EQ(process.stage(), CalibrateProcess::Stage::Done);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(output_.str(), "Computing calibration parameters...\n Success!\nSaving calibration file...\n"
                           "Calibration saved to " + std::filesystem::canonical(path).string() + "\n");
}

// Input that fails on the first read and is at its end afterwards.
class FailingOnceBuffer : public std::streambuf {
 protected:
  int_type underflow() override {
    if (!failed_) {
      failed_ = true;
      throw std::runtime_error("console gone");
    }
    return traits_type::eof();
  }

 private:
  bool failed_ = false;
};

TEST_F(CalibrateProcessTest, ConsoleReadFailureSkipsTheAnnouncedOrientation) {
  FailingOnceBuffer buffer;
  std::istream failing(&buffer);
  CalibrateProcess process(2, dir_.file("calibration.txt"), kGravity, Console{&failing, &output_});
  const ImuMsg sample({0.0, 0.0, kGravity}, {});
  process.imu_callback(sample);  // sizes the system
  // This call prints the X+ prompt, and the failing console read surfaces as ostrel_core::Error.
  EXPECT_THROW(process.imu_callback(sample), ostrel_core::Error);
  EXPECT_EQ(process.stage(), CalibrateProcess::Stage::SwitchingOrientation);
  // The next call announces X- and, with the input now at its end, starts receiving for
  // orientation 1, so X+ is never measured.
  process.imu_callback(sample);
  EXPECT_EQ(process.stage(), CalibrateProcess::Stage::Receiving);
  EXPECT_EQ(process.current_orientation(), 1);
  // Neither prompt is followed by a " Done." line.
  EXPECT_EQ(output_.str(),
            "Orient IMU with X+ axis up and press Enter\nOrient IMU with X- axis up and press Enter\n");
}

}  // namespace
}  // namespace gyrotrim
