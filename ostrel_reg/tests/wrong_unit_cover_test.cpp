#include "ostrel_reg/pipeline/wrong_unit_cover.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace ostrel_reg::pipeline {
namespace {

// A lidar pose at (x, y, 0) turned by `yaw` about z.
ostrel_core::RigidPose pose_at(double x, double y, double yaw) {
  return {{0.0, 0.0, std::sin(yaw / 2.0), std::cos(yaw / 2.0)}, {x, y, 0.0}};
}

std::array<double, 36> diagonal(double position, double rotation) {
  std::array<double, 36> c{};
  for (int i = 0; i < 3; ++i) c[static_cast<std::size_t>(7 * i)] = position;
  for (int i = 3; i < 6; ++i) c[static_cast<std::size_t>(7 * i)] = rotation;
  return c;
}

struct Result {
  ostrel_core::RigidPose pose;
  bool units_wrong;
  double position_sigma;  // expected, m, added to each position axis
  double rotation_sigma;  // expected, rad, added to each rotation axis
};

// A run that starts at (1, 0) (the lidar's place on the base), drives 1 m along x per result,
// turns by half a radian, then by two, and has its units wrong from the third result on: each wrong
// result's covariance grows by twice the path and twice the turn since the first wrong one; a
// result whose units are right again keeps the filter's covariance, and the path goes on
// counting.
TEST(WrongUnitCover, WidensTheCovarianceByTwiceThePathAndTheTurnSinceTheUnitsWentWrong) {
  constexpr double kFloor = WrongUnitCover::kAttitudeFloor;
  const double turn = 0.5;  // rad
  const std::vector<Result> run = {
      {pose_at(2.0, 0.0, 0.0), false, 0.0, 0.0},
      {pose_at(3.0, 0.0, 0.0), false, 0.0, 0.0},
      {pose_at(4.0, 0.0, 0.0), true, 2.0, kFloor},             // 1 m since the result before
      {pose_at(4.0, 3.0, 0.0), true, 8.0, kFloor},             // 1 + 3 m
      {pose_at(4.0, 3.0, turn), true, 8.0, 2.0 * turn + kFloor},
      {pose_at(4.0, 4.0, turn), false, 0.0, 0.0},           // right again: the filter's own
      {pose_at(4.0, 5.0, turn), true, 12.0, 2.0 * turn + kFloor},
      {pose_at(4.0, 5.0, 5.0 * turn), true, 12.0, std::numbers::pi},  // at most half a turn
  };
  WrongUnitCover cover;
  const ostrel_core::RigidPose start = pose_at(1.0, 0.0, 0.0);
  for (std::size_t k = 0; k < run.size(); ++k) {
    SCOPED_TRACE(k);
    std::array<double, 36> covariance = diagonal(1e-4, 1e-6);
    covariance[1] = 5e-5;  // off the diagonal: left alone
    cover.cover(run[k].units_wrong, run[k].pose, start, covariance);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(covariance[static_cast<std::size_t>(7 * i)], 1e-4 + std::pow(run[k].position_sigma, 2), 1e-9);
      EXPECT_NEAR(covariance[static_cast<std::size_t>(7 * (i + 3))], 1e-6 + std::pow(run[k].rotation_sigma, 2), 1e-9);
    }
    EXPECT_EQ(covariance[1], 5e-5);
  }
}

// A run whose units are never wrong keeps the filter's covariance to the bit.
TEST(WrongUnitCover, LeavesACleanRunAlone) {
  WrongUnitCover cover;
  for (int k = 0; k < 20; ++k) {
    std::array<double, 36> covariance = diagonal(1e-4 * k, 1e-6 * k);
    const std::array<double, 36> before = covariance;
    cover.cover(false, pose_at(0.5 * k, 0.1 * k, 0.05 * k), pose_at(0.0, 0.0, 0.0), covariance);
    EXPECT_EQ(covariance, before);
  }
}

}  // namespace
}  // namespace ostrel_reg::pipeline
