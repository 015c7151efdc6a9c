/*
 * Tests estimate_fault case by case: each case builds the same seeded random state and coupled
 * covariance, spoils one entry through its `spoil` function, and expects one fault kind. The
 * untouched estimate and a rounding-sized change must both give None. On a mismatch, the fault
 * actually found is printed through describe().
 */
#include "ostrel_reg/iekf/estimate_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "test_support.hpp"

namespace ostrel_reg::iekf {
namespace {

using namespace ostrel_reg::testing;

// Every fault of a state or covariance that would spread through the filter is found, and a
// covariance as the filter's own products leave it (a coupled, well-conditioned one, with
// rounding-sized asymmetry) passes.
TEST(EstimateCheck, FindsEachFaultAndPassesTheFiltersOwnRounding) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // Changes the state or covariance in place, after they are built and before the check, so that
    // each case differs from the usable one in a single entry.
    std::function<void(StateIKFom&, Matrix24&)> spoil;
    EstimateFault expected;
  };
  // Only one side of the pair changes in the asymmetry cases: p(3, 17) scaled by 1 + 1e-9 must
  // pass, while adding 0.05 to p(0, 12) must be reported.
  const Case cases[] = {
      {"usable", [](StateIKFom&, Matrix24&) {}, EstimateFault::None},
      {"rounding-sized asymmetry", [](StateIKFom&, Matrix24& p) { p(3, 17) *= 1.0 + 1e-9; }, EstimateFault::None},
      {"NaN position", [&](StateIKFom& s, Matrix24&) { s.pos.y() = nan; }, EstimateFault::StateNotFinite},
      {"infinite velocity", [&](StateIKFom& s, Matrix24&) { s.vel.z() = -inf; }, EstimateFault::StateNotFinite},
      {"NaN rotation", [&](StateIKFom& s, Matrix24&) { s.rot.x = nan; }, EstimateFault::StateNotFinite},
      {"NaN gravity", [&](StateIKFom& s, Matrix24&) { s.gravity.x() = nan; }, EstimateFault::StateNotFinite},
      {"infinite covariance", [&](StateIKFom&, Matrix24& p) { p(20, 2) = inf; }, EstimateFault::CovarianceNotFinite},
      {"NaN covariance", [&](StateIKFom&, Matrix24& p) { p(7, 7) = nan; }, EstimateFault::CovarianceNotFinite},
      {"a transposed block", [](StateIKFom&, Matrix24& p) { p(0, 12) += 0.05; }, EstimateFault::CovarianceNotSymmetric},
      {"a zero variance", [](StateIKFom&, Matrix24& p) { p(5, 5) = 0.0; }, EstimateFault::CovarianceNotPositive},
      {"a negative variance", [](StateIKFom&, Matrix24& p) { p(22, 22) = -1e-3; },
       EstimateFault::CovarianceNotPositive},
      {"symmetric but indefinite",
       [](StateIKFom&, Matrix24& p) {
         // Correlation beyond 1 between two components.
         p(1, 13) = p(13, 1) = 2.0 * std::sqrt(p(1, 1) * p(13, 13));
       },
       EstimateFault::CovarianceNotPositive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The generator is reseeded with 3 for every case, so each case starts from the same state and
    // only its spoil changes the outcome.
    std::mt19937_64 rng(3);
    StateIKFom state = random_state(rng);
    Matrix24 cov = coupled_covariance(11, 0.01);
    c.spoil(state, cov);
    EXPECT_EQ(estimate_fault(state, cov), c.expected) << describe(estimate_fault(state, cov));
  }
}

}  // namespace
}  // namespace ostrel_reg::iekf
