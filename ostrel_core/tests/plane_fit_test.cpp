#include "ostrel_core/plane_fit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

#include <Eigen/Geometry>

#include "ostrel_core/symmetric_eigen_3x3.hpp"

namespace ostrel_core {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Matrix = std::array<float, 9>;
using Vector = std::array<float, 3>;

Matrix diag(float a, float b, float c) { return {a, 0, 0, 0, b, 0, 0, 0, c}; }

// The bits of a fit, so that fits can be compared exactly.
std::optional<std::array<std::uint32_t, 4>> bits(const std::optional<FittedPlane>& plane) {
  if (!plane) return std::nullopt;
  return std::array<std::uint32_t, 4>{std::bit_cast<std::uint32_t>(plane->normal[0]),
                                      std::bit_cast<std::uint32_t>(plane->normal[1]),
                                      std::bit_cast<std::uint32_t>(plane->normal[2]),
                                      std::bit_cast<std::uint32_t>(plane->d)};
}

struct Case {
  const char* name;
  std::uint64_t count;
  Vector mean;
  Matrix cov;
  std::optional<Vector> normal;  // none: no plane
  // The eigenvalues handed to the fit when the routine's would not show the case.
  std::optional<Vector> eigenvalues = std::nullopt;
};

// An axis-aligned plane's normal points along the positive axis, a roof's as the tie between
// equally long cross products falls: which product the fit takes, and so the sign of every
// normal and distance that registration sees, is part of the result.
TEST(FitPlane, TakesOnlyFlatNeighbourhoodsOfEnoughPointsWhateverTheEigenvalueOrder) {
  const Vector at{1.0f, 2.0f, 0.3f};
  const Case cases[] = {
      {"a floor", 50, at, diag(0.2f, 0.1f, 0.0004f), Vector{0, 0, 1}},
      {"a wall facing y", 50, at, diag(0.2f, 0.0004f, 0.1f), Vector{0, 1, 0}},
      {"a wall facing x", 50, at, diag(0.0004f, 0.2f, 0.1f), Vector{1, 0, 0}},
      // r0 × r1 and r1 × r2 are exactly as long and point opposite ways; the later one is taken.
      {"a roof at 45°", 50, at, {0.1f, 0, 0.1f, 0, 0.1f, 0, 0.1f, 0, 0.1f}, Vector{0.70710677f, 0, -0.70710677f}},
      {"three points", 3, at, diag(0.2f, 0.1f, 0.0f), Vector{0, 0, 1}},
      {"two points", 2, at, diag(0.2f, 0.1f, 0.0f), std::nullopt},
      {"no points", 0, at, diag(0.2f, 0.1f, 0.0f), std::nullopt},
      {"no spread", 50, at, diag(0.0f, 0.0f, 0.0f), std::nullopt},
      {"a spread below 1e-9", 50, at, diag(5e-10f, 2e-10f, 0.0f), std::nullopt},
      // 3 mm across: the rows of cov − λ0 I are too short for their cross product to be trusted.
      {"a patch too small to point anywhere", 50, at, diag(1e-5f, 1e-5f, 0.0f), std::nullopt,
       Vector{1e-5f, 1e-5f, 0.0f}},
      {"a blob", 50, at, diag(0.2f, 0.15f, 0.1f), std::nullopt},
      {"isotropic", 50, at, diag(0.1f, 0.1f, 0.1f), std::nullopt},
      {"an edge: thin along its length, not across its width", 50, at, diag(0.2f, 0.001f, 0.0001f), std::nullopt},
      {"a line", 50, at, diag(0.2f, 0.0f, 0.0f), std::nullopt},
      {"covariance not a number", 50, at, diag(0.2f, kNaN, 0.0004f), std::nullopt},
      {"mean not a number", 50, {kNaN, 2.0f, 0.3f}, diag(0.2f, 0.1f, 0.0004f), std::nullopt},
      {"mean infinite", 50, {1.0f, kInf, 0.3f}, diag(0.2f, 0.1f, 0.0004f), std::nullopt},
      {"eigenvalues not a number", 50, at, diag(0.2f, 0.1f, 0.0004f), std::nullopt, Vector{0.2f, kNaN, 0.0004f}},
      {"an eigenvalue infinite", 50, at, diag(0.2f, 0.1f, 0.0004f), std::nullopt, Vector{kInf, 0.1f, 0.0004f}},
      // The cross product is finite but its squared length is not: scaled by that length, the
      // normal would be (0, 0, 0).
      {"so wide that the normal's length overflows", 50, at, diag(1e13f, 1e12f, 0.0f), std::nullopt,
       Vector{1e13f, 1e12f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Vector eigenvalues = c.eigenvalues.value_or(symmetric_eigen_3x3(c.cov));
    const std::optional<FittedPlane> plane = fit_plane(c.count, c.mean, c.cov, eigenvalues);
    ASSERT_EQ(plane.has_value(), c.normal.has_value());
    if (plane) {
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(plane->normal[i], (*c.normal)[i], 1e-6f) << "normal " << i;
      const float through_mean =
          plane->normal[0] * c.mean[0] + plane->normal[1] * c.mean[1] + plane->normal[2] * c.mean[2] + plane->d;
      EXPECT_NEAR(through_mean, 0.0f, 1e-6f);
    }
    // The eigenvalue routines return their values unsorted, each in its own order.
    std::array<std::size_t, 3> order{0, 1, 2};
    do {
      const Vector shuffled{eigenvalues[order[0]], eigenvalues[order[1]], eigenvalues[order[2]]};
      EXPECT_EQ(bits(fit_plane(c.count, c.mean, c.cov, shuffled)), bits(plane))
          << "order " << order[0] << order[1] << order[2];
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Patches of every orientation and size, 1 cm thick: the fit finds each one's normal, passes
// through its mean, and judges flatness by the threshold it is given.
TEST(FitPlane, FindsTheNormalOfAPatchInAnyOrientation) {
  std::mt19937 random(45);
  std::normal_distribution<float> gaussian(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int turn = 0; turn < 1000; ++turn) {
    SCOPED_TRACE(::testing::Message() << "turn " << turn);
    const Eigen::Matrix3f rotation =
        Eigen::Quaternionf(gaussian(random), gaussian(random), gaussian(random), gaussian(random))
            .normalized()
            .toRotationMatrix();
    // Uniform over 0.3 to 1.5 m along, at least 0.3 m across; the spreads as variances.
    const float length = 0.3f + 1.2f * unit(random);
    const float width = 0.3f + (length - 0.3f) * unit(random);
    const Eigen::Vector3f spreads(length * length / 12.0f, width * width / 12.0f, 0.01f * 0.01f);
    const Eigen::Matrix3f cov = rotation * spreads.asDiagonal() * rotation.transpose();
    const Vector mean{10.0f * gaussian(random), 10.0f * gaussian(random), gaussian(random)};
    Matrix row_major;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) row_major[static_cast<std::size_t>(3 * r + c)] = cov(r, c);
    }
    const Vector eigenvalues = symmetric_eigen_3x3(row_major);

    const std::optional<FittedPlane> plane = fit_plane(200, mean, row_major, eigenvalues);
    ASSERT_TRUE(plane);
    const Eigen::Vector3f fitted(plane->normal[0], plane->normal[1], plane->normal[2]);
    EXPECT_NEAR(fitted.norm(), 1.0f, 1e-6f);
    EXPECT_NEAR(std::abs(fitted.dot(rotation.col(2))), 1.0f, 1e-6f);
    EXPECT_NEAR(fitted.dot(Eigen::Vector3f(mean[0], mean[1], mean[2])) + plane->d, 0.0f, 1e-5f);

    // No threshold below the patch's own thinness takes it for a plane.
    const float thinness = spreads.z() / spreads.y();
    EXPECT_FALSE(fit_plane(200, mean, row_major, eigenvalues, 0.5f * thinness));
  }
}

}  // namespace
}  // namespace ostrel_core
