#pragma once

#include <array>
#include <optional>

#include <Eigen/Core>

// Small f32 3×3 routines of the voxel merge rules and plane fits.
namespace quarn::matrix3 {

// Lower-triangular L with L Lᵀ = m (m's lower triangle is read), zeros above the diagonal.
// Nothing unless every pivot is > 0 and the factor is finite.
std::optional<Eigen::Matrix3f> cholesky_lower(const Eigen::Matrix3f& m);

// vᵀ (L Lᵀ)⁻¹ v = |L⁻¹ v|² by forward substitution.
float mahalanobis_squared(const Eigen::Matrix3f& lower, const Eigen::Vector3f& v);

// m⁻¹ as adjugate / determinant; nothing when the determinant is exactly 0.
std::optional<Eigen::Matrix3f> inverse_by_adjugate(const Eigen::Matrix3f& m);

// diag(√max(λᵢ, 0)) over the eigenvalues of a symmetric m, in the order the eigenvalue
// routine returns them; an eigenvalue that is not a number counts as 0.
Eigen::Matrix3f eigen_sqrt_diagonal(const Eigen::Matrix3f& m);

std::array<float, 9> row_major(const Eigen::Matrix3f& m);

}  // namespace quarn::matrix3
