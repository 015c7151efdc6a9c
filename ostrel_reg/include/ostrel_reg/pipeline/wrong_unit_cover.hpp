#pragma once

#include <array>
#include <optional>

#include "ostrel_core/parameters.hpp"

// What a result may claim once its scan's input is in another unit than the front end reads it
// in (points in centimetres read as metres, cloud stamps in milliseconds read as nanoseconds):
// the registration then fits a scene of the wrong size, or the motion of the wrong time, and
// its covariance, computed as if the input were right, claims an accuracy the input cannot
// give. Such a scan is registered all the same (nothing tells the true unit for sure), and its
// result's pose covariance is widened to cover where the estimate may have gone.
namespace ostrel_reg::pipeline {

class WrongUnitCover {
 public:
  // Notes the lidar pose of one result (world ← lidar); for a scan whose units are wrong, widens
  // the result's pose covariance (row-major 6 × 6, position then rotation). `start` is the
  // lidar's pose when the run started, from which the path to the first result is measured.
  //
  // From the first scan whose units are wrong on, the estimate may lie anywhere it has been
  // carried since, and as far again beyond (a scene read a hundred times too large moves it a
  // hundred times too far; the IMU pulls it back): each position axis gets twice the length of
  // the path since then as a standard deviation, each rotation axis twice the angle turned since
  // then and kAttitudeFloor, at most half a turn.
  void cover(bool units_wrong, const ostrel_core::RigidPose& pose, const ostrel_core::RigidPose& start,
             std::array<double, 36>& pose_covariance);

  // A scene of the wrong size pulls the attitude too, before the vehicle has turned: with points
  // in centimetres or millimetres on the simulator's indoor tour, by up to 2.7° in the first
  // seconds, while the filter claimed a thousandth of a degree.
  static constexpr double kAttitudeFloor = 0.087;  // rad, 5°

 private:
  std::optional<ostrel_core::RigidPose> last_;
  bool wrong_since_ = false;
  double path_ = 0.0;    // m, since the first scan whose units were wrong
  double turned_ = 0.0;  // rad, the same
};

}  // namespace ostrel_reg::pipeline
