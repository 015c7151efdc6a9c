/*
 * Applies a stored accelerometer calibration and a gyroscope bias estimated at start-up to live
 * IMU samples. create parses the file into a CalibrateProcess that serves only to hold the
 * calibration and the console. imu_callback swallows samples until the optional warm-up has
 * averaged the rate bias, then returns corrected copies of the samples.
 */
#include "gyrotrim/calibration_application.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "ostrel_core/numeric.hpp"
#include "text_file.hpp"

namespace gyrotrim {

CalibrationApplication::CalibrationApplication(CalibrateProcess process, std::size_t warm_up_length,
                                               bool warming_up)
    : process_(std::move(process)), warm_up_length_(warm_up_length), warming_up_(warming_up) {}

CalibrationApplication CalibrationApplication::create(bool gyroscope_warm_up, std::size_t warm_up_length,
                                                      const std::string& path, double gravity, Console console) {
  // This class never calls the process's imu_callback, so warm_up_length filling the
  // samples-per-orientation slot has no effect on any stage.
  CalibrateProcess process(warm_up_length, path, gravity, console);
  process.calibration_ = parse_calibration_text(read_utf8_file(path));
  return CalibrationApplication(std::move(process), warm_up_length, gyroscope_warm_up);
}

std::optional<ImuMsg> CalibrationApplication::imu_callback(const ImuMsg& message) {
  // With the warm-up off, correction starts at the first sample and the gyroscope bias stays zero.
  if (warming_up_) {
    warm_up(message);
    return std::nullopt;
  }
  const Eigen::Matrix3d& sm = process_.calibration_.sm;
  const Eigen::Vector3d& bias = process_.calibration_.bias;
  const auto& a = message.linear_acceleration;
  ImuMsg corrected = message;
  // Spelled out so that the order of operations is fixed: the bias comes off after the matrix.
  for (Eigen::Index i = 0; i < 3; ++i) {
    corrected.linear_acceleration[i] = sm(i, 0) * a[0] + sm(i, 1) * a[1] + sm(i, 2) * a[2] - bias[i];
    // The gyroscope bias is subtracted as is, with no scaling.
    corrected.angular_velocity[i] = message.angular_velocity[i] - gyroscope_bias_[i];
  }
  return corrected;
}

void CalibrationApplication::warm_up(const ImuMsg& message) {
  if (!warm_up_announced_) {
    process_.print("Calibrating gyros - Do not move the IMU\n");
    warm_up_announced_ = true;
  }
  const auto& rate = message.angular_velocity;
  if (!(std::isfinite(rate[0]) && std::isfinite(rate[1]) && std::isfinite(rate[2]))) return;

  const auto n = static_cast<double>(warm_up_count_);
  // Running mean: rates 0.02 then 0.04 give 0.02 at n = 0, then (0.02 · 1 + 0.04) / 2 = 0.03.
  for (std::size_t i = 0; i < 3; ++i) gyroscope_bias_[i] = (gyroscope_bias_[i] * n + rate[i]) / (n + 1.0);
  ++warm_up_count_;
  // A warm-up length of 0 still needs one finite sample, which enters the bias and ends the
  // warm-up.
  if (warm_up_count_ >= warm_up_length_) {
    process_.print(fmt::format("Gyro calibration complete! (bias = [{}, {}, {}])\n",
                               ostrel_core::shortest_decimal(gyroscope_bias_[0]),
                               ostrel_core::shortest_decimal(gyroscope_bias_[1]),
                               ostrel_core::shortest_decimal(gyroscope_bias_[2])));
    warming_up_ = false;
  }
}

}  // namespace gyrotrim
