/*
 * Runs the six-orientation calibration as a state machine that moves through one stage for each
 * IMU sample. start sizes a system with three rows per measurement. switch_orientation takes the
 * next orientation from the queue and blocks on one console line. receive writes one block of
 * equations for each finite sample. compute checks coverage and solves by truncated SVD before
 * saving. Only the Receiving stage reads the message, so samples that arrive in any other stage
 * are dropped.
 */
#include "gyrotrim/calibrate_process.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <Eigen/SVD>
#include <fmt/format.h>

#include "ostrel_core/error.hpp"
#include "text_file.hpp"

namespace gyrotrim {
namespace {

// Column 3i + j multiplies component j of the raw acceleration in output row i, and columns 9 to
// 11 carry −1 for the bias.
constexpr std::size_t kUnknowns = 12;  // SM row by row, then the bias
// Each measurement adds three equations, so twelve measurements give 36 rows for the 12 unknowns.
constexpr std::size_t kMinimumMeasurements = 12;

}  // namespace

CalibrateProcess::CalibrateProcess(std::size_t samples_per_orientation, std::string output_path, double gravity,
                                   Console console)
    : output_path_(std::move(output_path)),
      samples_per_orientation_(samples_per_orientation),
      gravity_(gravity),
      console_(console) {}

std::string_view CalibrateProcess::orientation_label(std::uint8_t orientation) {
  static constexpr std::array<std::string_view, kOrientationCount> kLabels{"X+", "X-", "Y+", "Y-", "Z+", "Z-"};
  // Any value from 6 upwards returns "?" instead of indexing out of range.
  return orientation < kLabels.size() ? kLabels[orientation] : std::string_view{"?"};
}

void CalibrateProcess::imu_callback(const ImuMsg& message) {
  switch (stage_) {
    case Stage::Start:
      start();
      break;
    case Stage::SwitchingOrientation:
      switch_orientation();
      break;
    case Stage::Receiving:
      receive(message);
      break;
    case Stage::Computing:
      compute();
      break;
    case Stage::Done:
      break;
  }
}

void CalibrateProcess::start() {
  reference_acceleration_ = gravity_;
  // For example, 100 samples per orientation give a capacity of 600 measurements, which is an 1800
  // × 12 system.
  measurement_capacity_ = kOrientationCount * samples_per_orientation_;
  measurement_count_ = 0;
  const auto rows = static_cast<Eigen::Index>(3 * measurement_capacity_);
  design_matrix_ = Eigen::MatrixXd::Zero(rows, static_cast<Eigen::Index>(kUnknowns));
  reference_vector_ = Eigen::VectorXd::Zero(rows);
  measurements_per_orientation_.fill(0);
  system_initialised_ = true;
  stage_ = Stage::SwitchingOrientation;
}

void CalibrateProcess::switch_orientation() {
  // After the sixth orientation the queue is empty, and this call only changes the stage, so
  // compute runs on the following sample.
  if (orientation_queue_.empty()) {
    stage_ = Stage::Computing;
    return;
  }
  current_orientation_ = orientation_queue_.front();
  orientation_queue_.pop_front();
  received_in_orientation_ = 0;
  print(fmt::format("Orient IMU with {} axis up and press Enter\n", orientation_label(current_orientation_)));

  std::istream& input = *console_.input;
  std::string answer;
  std::getline(input, answer);
  // Only bad() counts as a failure, so an empty line or end of input still confirms.
  const bool failed = input.bad();
  // End of input is an answer too; clearing lets a console that gets more input go on.
  input.clear();
  if (failed) throw ostrel_core::Error("Could not read the confirmation from standard input");
  stage_ = Stage::Receiving;
}

void CalibrateProcess::receive(const ImuMsg& message) {
  const auto& a = message.linear_acceleration;
  const bool finite = std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]);
  // A non-finite sample is not counted toward received_in_orientation_, so the orientation waits
  // for further finite samples.
  if (system_initialised_ && measurement_count_ < measurement_capacity_ && finite) {
    const auto r = static_cast<Eigen::Index>(3 * measurement_count_);
    for (Eigen::Index i = 0; i < 3; ++i) {
      // Row r + i states that row i of SM dotted with a, minus bias i, equals component i of the
      // reference.
      design_matrix_(r + i, 3 * i) = a[0];
      design_matrix_(r + i, 3 * i + 1) = a[1];
      design_matrix_(r + i, 3 * i + 2) = a[2];
      design_matrix_(r + i, 9 + i) = -1.0;
    }
    const unsigned axis = axis_of_orientation_[current_orientation_];
    // Only the up axis gets ±gravity and the other two stay zero; for example, orientation 3 (Y-)
    // gives (0, −g, 0).
    reference_vector_(r + axis) = sign_of_orientation_[current_orientation_] * reference_acceleration_;
    ++measurement_count_;
    ++measurements_per_orientation_[current_orientation_];
    ++received_in_orientation_;
  }
  // With samples_per_orientation of 0 this holds at once, so each orientation ends on its first
  // sample without recording anything.
  if (received_in_orientation_ >= samples_per_orientation_) {
    print(" Done.\n");
    stage_ = Stage::SwitchingOrientation;
  }
}

void CalibrateProcess::compute() {
  print("Computing calibration parameters...\n");
  bool every_orientation_measured = true;
  for (const std::size_t count : measurements_per_orientation_) every_orientation_measured &= count > 0;
  // For example, one sample per orientation gives 6 measurements and fails, while two samples give
  // 12 and pass if every orientation has at least one.
  if (measurement_count_ < kMinimumMeasurements || !every_orientation_measured) {
    print("Calibration Failed.\n");
    stage_ = Stage::Done;
    return;
  }

  solve();
  calibration_ready_ = true;
  print(" Success!\n");
  print("Saving calibration file...\n");
  // If this throws, calibration_ready_ is already true and calibration_ already holds the new
  // solution.
  write_text_file(output_path_, format_calibration_text(calibration_));
  print(fmt::format("Calibration saved to {}\n", canonical_path(output_path_)));
  stage_ = Stage::Done;
}

void CalibrateProcess::solve() {
  // Only the rows of taken measurements carry equations; the rest are zero and change nothing.
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(design_matrix_, Eigen::ComputeThinU | Eigen::ComputeThinV);
  // The cut-off is absolute, so the pseudo-inverse is built here rather than by Eigen's
  // solve, whose threshold is relative to the largest singular value.
  const Eigen::VectorXd& singular_values = svd.singularValues();
  // Unused rows of design_matrix_ and reference_vector_ are zero, so they add nothing to this
  // product.
  Eigen::VectorXd projected = svd.matrixU().transpose() * reference_vector_;
  for (Eigen::Index i = 0; i < singular_values.size(); ++i) {
    const double sigma = singular_values[i];
    // Directions with tiny singular values get zero weight, which gives the minimum-norm
    // least-squares solution instead of dividing by almost zero.
    projected[i] = sigma > kSingularValueCutoff ? projected[i] * (1.0 / sigma) : 0.0;
  }
  const Eigen::VectorXd x = svd.matrixV() * projected;
  for (Eigen::Index i = 0; i < 3; ++i) {
    // x holds SM row by row, which matches the column layout that receive writes.
    for (Eigen::Index j = 0; j < 3; ++j) calibration_.sm(i, j) = x[3 * i + j];
    calibration_.bias[i] = x[9 + i];
  }
}

void CalibrateProcess::print(std::string_view text) const {
  *console_.output << text;
  // Flushing makes the prompt visible before switch_orientation blocks on getline.
  console_.output->flush();
}

}  // namespace gyrotrim
