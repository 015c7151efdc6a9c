/*
 * Tests the closed-form eigenvalues of symmetric 3×3 float matrices given as nine entries: known
 * spectra in the order returned, isotropic matrices across many magnitudes, and NaN propagation.
 */
#include "ostrel_core/symmetric_eigen_3x3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel_core {
namespace {

struct EigenCase {
  const char* name;
  std::array<float, 9> m;
  std::array<float, 3> expected;
  float tolerance;
};

// diag(3,1,2) and diag(1,2,3) both give {3, 1, 2}, so the order does not follow the diagonal; 2I
// and zero allow no error.
TEST(SymmetricEigen3x3, KnownMatricesInTheirReturnOrder) {
  const EigenCase cases[] = {
      {"diag(3,1,2)", {3, 0, 0, 0, 1, 0, 0, 0, 2}, {3, 1, 2}, 1e-5f},
      {"diag(1,2,3)", {1, 0, 0, 0, 2, 0, 0, 0, 3}, {3, 1, 2}, 1e-5f},
      {"2I", {2, 0, 0, 0, 2, 0, 0, 0, 2}, {2, 2, 2}, 0.0f},
      {"zero", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0}, 0.0f},
      {"full", {4, 1, 0.5f, 1, 3, 0.25f, 0.5f, 0.25f, 2}, {4.7316f, 1.8817f, 2.3868f}, 1e-3f},
  };
  for (const auto& c : cases) {
    const auto values = symmetric_eigen_3x3(c.m);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(values[i], c.expected[i], c.tolerance) << c.name << " #" << i;
  }
}

TEST(SymmetricEigen3x3, IsotropicMatricesNeverGiveNaN) {
  // Scales run from 1e-4 by factors of 1.37 while below 1e4, about thirty steps.
  for (float scale = 1e-4f; scale < 1e4f; scale *= 1.37f) {
    const auto values = symmetric_eigen_3x3({scale, 0, 0, 0, scale, 0, 0, 0, scale});
    for (float v : values) {
      ASSERT_FALSE(std::isnan(v)) << scale;
      // Rounding leaves |p| of order eps * scale², so s = 2 sqrt(-p / 3) is of order
      // sqrt(eps) * scale; below the 1e-6 shortcut it is at most about 1.2e-3.
      EXPECT_NEAR(v, scale, std::max(scale * 1e-3f, 1.2e-3f));
    }
  }
}

}  // namespace
}  // namespace ostrel_core

namespace ostrel_core {
namespace {

TEST(SymmetricEigen3x3, NaNAnywhereGivesNaN) {
  for (int i = 0; i < 9; ++i) {
    // Each of the nine entries, off-diagonal ones included, becomes NaN in turn.
    std::array<float, 9> m{2, 0.1f, 0, 0.1f, 3, 0, 0, 0, 4};
    m[static_cast<std::size_t>(i)] = std::numeric_limits<float>::quiet_NaN();
    for (float v : symmetric_eigen_3x3(m)) EXPECT_TRUE(std::isnan(v)) << "entry " << i;
  }
}

}  // namespace
}  // namespace ostrel_core
