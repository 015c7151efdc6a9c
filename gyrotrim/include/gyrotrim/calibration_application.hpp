#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "gyrotrim/calibrate_process.hpp"
#include "gyrotrim/console.hpp"
#include "gyrotrim/imu_msg.hpp"

namespace gyrotrim {

// The IMU calibration applied to every sample of the front end: the accelerometer is corrected
// with SM and bias from a calibration file, the angular rate with a gyroscope bias averaged
// over the first samples while the IMU is at rest (when the warm-up is on). The warm-up's two
// messages go to the console's output.
class CalibrationApplication {
 public:
  // Reads the calibration file (a relative path resolves against the working directory).
  // Throws ostrel_core::Error when the file cannot be read, is not UTF-8, holds a number that
  // does not parse, or lacks its SM or bias line.
  static CalibrationApplication create(bool gyroscope_warm_up, std::size_t warm_up_length, const std::string& path,
                                       double gravity, Console console = {});

  // Nothing while the sample is spent on the gyroscope warm-up (the sample completing it
  // included); otherwise the sample with a' = SM · a − bias and ω' = ω − gyroscope bias and
  // everything else unchanged. A warm-up sample with a non-finite rate is consumed without
  // entering the bias.
  std::optional<ImuMsg> imu_callback(const ImuMsg& message);

  const CalibrateProcess& process() const { return process_; }
  const std::array<double, 3>& gyroscope_bias() const { return gyroscope_bias_; }
  bool warming_up() const { return warming_up_; }
  std::size_t warm_up_count() const { return warm_up_count_; }
  std::size_t warm_up_length() const { return warm_up_length_; }

 private:
  CalibrationApplication(CalibrateProcess process, std::size_t warm_up_length, bool warming_up);

  void warm_up(const ImuMsg& message);

  CalibrateProcess process_;
  std::size_t warm_up_length_;
  std::size_t warm_up_count_ = 0;
  std::array<double, 3> gyroscope_bias_{0.0, 0.0, 0.0};
  bool warming_up_;
  bool warm_up_announced_ = false;
};

}  // namespace gyrotrim
