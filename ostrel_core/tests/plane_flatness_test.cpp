#include "ostrel_core/plane_flatness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "ostrel_core/symmetric_eigen_3x3.hpp"

namespace ostrel_core {
namespace {

using Points = std::vector<Eigen::Vector3f>;

// The eigenvalues of the covariance of `points`, ascending, from the routine the maps use.
std::array<float, 3> spreads(const Points& points) {
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  for (const Eigen::Vector3f& p : points) mean += p;
  mean /= static_cast<float>(points.size());
  Eigen::Matrix3f cov = Eigen::Matrix3f::Zero();
  for (const Eigen::Vector3f& p : points) cov += (p - mean) * (p - mean).transpose();
  cov /= static_cast<float>(points.size());
  std::array<float, 9> row_major;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) row_major[static_cast<std::size_t>(3 * r + c)] = cov(r, c);
  }
  std::array<float, 3> values = symmetric_eigen_3x3(row_major);
  std::sort(values.begin(), values.end());
  return values;
}

bool flat(const Points& points) {
  const auto [smallest, middle, largest] = spreads(points);
  return is_flat(smallest, middle, largest);
}

// `count` points spread uniformly over a box of the given size centred on the origin, each
// with Gaussian noise of `noise` metres on every axis.
Points box(const Eigen::Vector3f& size, float noise, std::uint32_t seed, int count = 3000) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-0.5f, 0.5f);
  std::normal_distribution<float> jitter(0.0f, noise);
  Points points;
  for (int i = 0; i < count; ++i) {
    const Eigen::Vector3f at(unit(random) * size.x(), unit(random) * size.y(), unit(random) * size.z());
    points.push_back(at + Eigen::Vector3f(jitter(random), jitter(random), jitter(random)));
  }
  return points;
}

Points joined(Points a, const Points& b, const Eigen::Vector3f& b_offset) {
  for (const Eigen::Vector3f& p : b) a.push_back(p + b_offset);
  return a;
}

// A 1.5 m neighbourhood, as the maps pool it at their default resolution of 50 cm.
TEST(PlaneFlatness, KeepsWallsAndRefusesWhatIsOnlyThinInOneDirection) {
  const float noise = 0.015f;
  struct Case {
    const char* name;
    Points points;
    bool flat;
  };
  const Case cases[] = {
      {"a wall filling the neighbourhood", box({1.5f, 1.5f, 0.0f}, noise, 1), true},
      {"a strip of floor 40 cm wide", box({1.5f, 0.4f, 0.0f}, noise, 2), true},
      {"the face of a crate, 60 cm square", box({0.6f, 0.6f, 0.0f}, noise, 3), true},
      // λ0 / λ2 = 0.25: the former test (λ0 / λ2 ≤ 0.5) took it for a plane.
      {"a blob half as thick as wide", box({1.5f, 1.5f, 0.75f}, noise, 4), false},
      // Floor and wall meeting: λ0 / λ2 ≈ 0.11, a tilted "plane" to the former test.
      {"a corner of floor and wall",
       joined(box({1.5f, 1.5f, 0.0f}, noise, 5), box({0.0f, 1.5f, 0.75f}, noise, 6, 1500), {0.75f, 0.0f, 0.375f}), false},
      // Thin against its length (λ0 / λ2 < 0.003), but about as thick as wide: its normal could be
      // any direction across it.
      {"a beam 10 cm by 6 cm", box({1.5f, 0.1f, 0.06f}, noise, 7), false},
  };
  for (const Case& c : cases) EXPECT_EQ(flat(c.points), c.flat) << c.name;
}

TEST(PlaneFlatness, APlaneIsFlatAndALineIsNotWhicheverWayTheyLie) {
  std::mt19937 random(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int turn = 0; turn < 500; ++turn) {
    const Eigen::Quaternionf rotation =
        Eigen::Quaternionf(normal(random), normal(random), normal(random), normal(random)).normalized();
    Points plane, line;
    // Exact points: the line's two zero spreads come out of the eigenvalue routine as rounding
    // noise, in any order and of either sign.
    for (int i = -10; i <= 10; ++i) {
      line.push_back(rotation * Eigen::Vector3f(0.07f * static_cast<float>(i), 0.0f, 0.0f));
      for (int j = -10; j <= 10; ++j) {
        plane.push_back(rotation * Eigen::Vector3f(0.07f * static_cast<float>(i), 0.05f * static_cast<float>(j), 0.0f));
      }
    }
    ASSERT_TRUE(flat(plane)) << "turn " << turn;
    ASSERT_FALSE(flat(line)) << "turn " << turn;
  }
}

TEST(PlaneFlatness, NotANumberIsNeverFlat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(is_flat(nan, 0.1f, 1.0f));
  EXPECT_FALSE(is_flat(0.0f, nan, 1.0f));
  EXPECT_FALSE(is_flat(0.0f, 0.1f, nan));
}

}  // namespace
}  // namespace ostrel_core
