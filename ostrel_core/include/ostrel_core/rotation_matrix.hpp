#pragma once

#include <Eigen/Core>

#include "ostrel_core/rotation.hpp"

// From 3×3 matrices to rotations: the orthonormality test, the nearest rotation and the two
// trace methods that turn a rotation matrix into a quaternion.
namespace ostrel_core::rotation {

// True when every entry of M·Mᵀ − I has a magnitude below `tolerance` (strictly) and
// det(M) > 0. Any NaN fails.
bool is_rotation_matrix(const Eigen::Matrix3d& m, double tolerance);

// The rotation nearest to `m` in the Frobenius norm.
//
// A matrix that already is a rotation (orthonormal within 1e-9, det > 0) comes back unchanged,
// half-turns included: the iterative projection started from the identity has a fixed point
// at every exact 180° rotation and would turn diag(−1, −1, 1) into the identity. Any other
// matrix runs the iterative projection from the identity (tolerance the f64 machine epsilon)
// with an iteration cap; when it does not converge, or settles on a stationary point that is
// not the maximum of tr(Rᵀ·m), the SVD polar factor (with the determinant fixed to +1) is
// returned instead. A matrix with a non-finite entry gives an all-NaN matrix, which fails
// every later unit check.
Eigen::Matrix3d nearest_rotation(const Eigen::Matrix3d& m);

// The standard trace method: t = trace; t > 0 uses s = 2√(t + 1); otherwise the largest
// diagonal entry picks the axis, a tie going to the later axis (m00 must exceed both others,
// then m11 must exceed m22). Neither normalised nor brought to canonical sign. This is the
// conversion of re-orthonormalised rotations and of configured rotation matrices.
Quaternion quaternion_from_rotation(const Eigen::Matrix3d& m);

// The trace method of the initial IMU alignment: t > 0 uses s = √(t + 1) and 0.5/s; otherwise
// the largest diagonal entry picks the axis i, a tie going to the earlier axis (m11 must be
// strictly larger than m00, m22 strictly larger than both). Neither normalised nor brought to
// canonical sign.
Quaternion quaternion_from_rotation_first_axis_on_ties(const Eigen::Matrix3d& m);

// Re-orthonormalisation of a rotation that leaves the estimator: R(q), its nearest rotation,
// and back by the standard trace method. The sign is the trace method's, not canonical.
Quaternion reorthonormalized(const Quaternion& q);

}  // namespace ostrel_core::rotation
