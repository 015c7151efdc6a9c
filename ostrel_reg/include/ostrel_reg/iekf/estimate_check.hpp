#pragma once

#include <string_view>

#include "ostrel_reg/iekf/state.hpp"

namespace ostrel_reg::iekf {

// What makes an estimate unusable. The filter keeps the estimate it had before a propagation or
// an update that would leave one of these: a NaN spreads through every later step, and a
// covariance that is not symmetric and positive definite turns the gains into nonsense.
enum class EstimateFault {
  None,
  StateNotFinite,
  CovarianceNotFinite,
  CovarianceNotSymmetric,  // beyond the rounding of the filter's own products
  CovarianceNotPositive,   // not positive definite
};

// O(24²) and one 24×24 Cholesky factorisation: cheap enough for every scan, not for every point.
EstimateFault estimate_fault(const StateIKFom& state, const Matrix24& cov);

// Whether P(i, j) and P(j, i) differ by no more than the rounding of the filter's products, as a
// share of the correlation scale √(P(i, i)·P(j, j)); a NaN or a negative variance fails it too.
bool covariance_symmetric(const Matrix24& cov);

// The fault in words, for a log line: "the covariance is not symmetric", ...
std::string_view describe(EstimateFault fault);

}  // namespace ostrel_reg::iekf
