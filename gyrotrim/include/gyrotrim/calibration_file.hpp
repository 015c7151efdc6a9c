#pragma once

#include <string>
#include <string_view>

#include <Eigen/Core>

namespace gyrotrim {

// The accelerometer correction a' = SM · a − bias.
struct AccelerometerCalibration {
  Eigen::Matrix3d sm = Eigen::Matrix3d::Identity();
  Eigen::Vector3d bias = Eigen::Vector3d::Zero();
};

// The calibration file: a line "SM = [s0, ..., s8, ]" with SM column by column and a line
// "bias = [b0, b1, b2, ]"; lines end in LF or CR LF, other lines are ignored and a later line
// of either kind overrides an earlier one. Throws ostrel_core::Error when a number does not
// parse or a line is missing or short ("Calibration file not formatted correctly").
AccelerometerCalibration parse_calibration_text(std::string_view text);

// The text of a calibration file; every value in the shortest positional form that reads
// back to the same double, so parse_calibration_text reproduces the values bit for bit.
std::string format_calibration_text(const AccelerometerCalibration& calibration);

}  // namespace gyrotrim
