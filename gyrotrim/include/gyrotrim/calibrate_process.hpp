#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include <Eigen/Core>

#include "gyrotrim/calibration_file.hpp"
#include "gyrotrim/console.hpp"
#include "gyrotrim/imu_msg.hpp"

namespace gyrotrim {

// Interactive six-orientation accelerometer calibration. Fed IMU samples one by one, it asks
// (on the console) for each axis direction to point up in turn, records a fixed number of
// accelerometer samples per orientation, fits SM and bias of a' = SM · a − bias by least
// squares and saves them as a calibration file.
//
// Each call to imu_callback advances by at most one stage:
//   Start: sizes the system.
//   SwitchingOrientation: announces the next orientation and waits for one line of input
//     (end of input counts as an answer); with no orientation left, moves on to Computing.
//   Receiving: records the sample until the orientation has its samples.
//   Computing: solves, saves and reports; "Calibration Failed." with too few measurements.
//   Done: ignores further samples.
class CalibrateProcess {
 public:
  enum class Stage : std::uint8_t { Start = 0, SwitchingOrientation = 1, Receiving = 2, Computing = 3, Done = 4 };

  static constexpr std::size_t kOrientationCount = 6;
  // Singular values at or below this are treated as zero in the least-squares solve.
  static constexpr double kSingularValueCutoff = 1e-6;

  CalibrateProcess(std::size_t samples_per_orientation, std::string output_path, double gravity,
                   Console console = {});

  // Throws ostrel_core::Error on an input/output failure: reading the console (the stage
  // stays SwitchingOrientation and the announced orientation is not asked again), or
  // creating, writing or resolving the output file (the stage stays Computing, so the next
  // call computes and saves again). A sample with a non-finite acceleration is not recorded.
  void imu_callback(const ImuMsg& message);

  Stage stage() const { return stage_; }
  bool calibration_ready() const { return calibration_ready_; }
  const AccelerometerCalibration& calibration() const { return calibration_; }
  std::size_t measurement_count() const { return measurement_count_; }
  const std::array<std::size_t, kOrientationCount>& measurements_per_orientation() const {
    return measurements_per_orientation_;
  }
  std::uint8_t current_orientation() const { return current_orientation_; }
  const std::string& output_path() const { return output_path_; }

  // "X+", "X-", "Y+", "Y-", "Z+", "Z-" for orientations 0 to 5.
  static std::string_view orientation_label(std::uint8_t orientation);

 private:
  friend class CalibrationApplication;

  void start();
  void switch_orientation();
  void receive(const ImuMsg& message);
  void compute();
  void solve();
  void print(std::string_view text) const;

  std::string output_path_;
  std::deque<std::uint8_t> orientation_queue_{0, 1, 2, 3, 4, 5};
  Eigen::MatrixXd design_matrix_;
  Eigen::VectorXd reference_vector_;
  std::array<unsigned, kOrientationCount> axis_of_orientation_{0, 0, 1, 1, 2, 2};
  std::array<int, kOrientationCount> sign_of_orientation_{1, -1, 1, -1, 1, -1};
  AccelerometerCalibration calibration_;
  double reference_acceleration_ = 1.0;
  std::array<std::size_t, kOrientationCount> measurements_per_orientation_{};
  std::size_t measurement_capacity_ = 0;
  std::size_t measurement_count_ = 0;
  bool calibration_ready_ = false;
  bool system_initialised_ = false;
  std::size_t samples_per_orientation_;
  std::size_t received_in_orientation_ = 0;
  double gravity_;
  Stage stage_ = Stage::Start;
  std::uint8_t current_orientation_ = 0;
  Console console_;
};

}  // namespace gyrotrim
