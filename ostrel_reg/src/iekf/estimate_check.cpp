#include "ostrel_reg/iekf/estimate_check.hpp"

#include <cmath>

#include <Eigen/Cholesky>

namespace ostrel_reg::iekf {

namespace {

// The covariance is never symmetrised: the filter's products leave differences between P(i, j)
// and P(j, i) from the rounding of their sums, measured up to 6e-8 of the correlation scale
// √(P(i, i)·P(j, j)) over clean drives, far below this share of it; a transposed or corrupted
// block lies far above it.
constexpr double kSymmetryTolerance = 1e-4;

bool finite_state(const StateIKFom& s) {
  const auto finite_quaternion = [](const Quaternion& q) {
    return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
  };
  return finite_quaternion(s.rot) && finite_quaternion(s.lidar_imu_rot) && s.pos.allFinite() &&
         s.lidar_imu_trans.allFinite() && s.vel.allFinite() && s.gyro_bias.allFinite() && s.acc_bias.allFinite() &&
         s.gravity.allFinite();
}

}  // namespace

bool covariance_symmetric(const Matrix24& cov) {
  for (int i = 0; i < kErrorStateDim; ++i) {
    for (int j = i + 1; j < kErrorStateDim; ++j) {
      const double scale = std::sqrt(cov(i, i) * cov(j, j));
      if (!(std::fabs(cov(i, j) - cov(j, i)) <= kSymmetryTolerance * scale)) return false;
    }
  }
  return true;
}

EstimateFault estimate_fault(const StateIKFom& state, const Matrix24& cov) {
  if (!finite_state(state)) return EstimateFault::StateNotFinite;
  if (!cov.allFinite()) return EstimateFault::CovarianceNotFinite;
  for (int i = 0; i < kErrorStateDim; ++i) {
    if (!(cov(i, i) > 0.0)) return EstimateFault::CovarianceNotPositive;
  }
  if (!covariance_symmetric(cov)) return EstimateFault::CovarianceNotSymmetric;
  // The factorisation reads the lower triangle only; the symmetry test above vouches for the rest.
  if (Eigen::LLT<Matrix24>(cov).info() != Eigen::Success) return EstimateFault::CovarianceNotPositive;
  return EstimateFault::None;
}

std::string_view describe(EstimateFault fault) {
  switch (fault) {
    case EstimateFault::None: return "the estimate is usable";
    case EstimateFault::StateNotFinite: return "the state is not finite";
    case EstimateFault::CovarianceNotFinite: return "the covariance is not finite";
    case EstimateFault::CovarianceNotSymmetric: return "the covariance is not symmetric";
    case EstimateFault::CovarianceNotPositive: return "the covariance is not positive definite";
  }
  return "the estimate is unusable";
}

}  // namespace ostrel_reg::iekf
