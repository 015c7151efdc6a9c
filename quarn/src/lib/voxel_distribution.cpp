/*
 * Implements the merge rules of a voxel's Gaussian summary. `update` blends in a whole record and
 * `update_from_point` folds in a single point. Both weigh the newcomer by exp(−d²/2s), where d is
 * its Mahalanobis distance under this record's covariance and s is the sensitivity shrunk by the
 * count. `pool` is plain count-weighted combination. The Cholesky `transform` is refreshed when
 * the covariance factorises; otherwise it keeps an earlier value or a diagonal fallback.
 */
#include "quarn/voxel_distribution.hpp"

#include <algorithm>
#include <cmath>

#include "lib/matrix3.hpp"
#include "ostrel_core/numeric.hpp"

namespace quarn {
namespace {

constexpr float kRegularisation = 1e-6f;
constexpr float kMinBlendWeight = 1e-5f;

// Merges of records with many points move less: the sensitivity shrinks with the log of
// the count, but never grows above its configured value.
float count_scaled_sensitivity(float sensitivity, std::uint64_t count) {
  // Example: sensitivity 3 with 100 points gives 3 / ln 100 ≈ 0.65. Counts up to 2 (ln 2 < 1) and
  // count 0 (log gives −∞) keep the value 3.
  return sensitivity / std::max(std::log(static_cast<float>(count)), 1.0f);
}

}  // namespace

VoxelDistribution VoxelDistribution::from_point(const Eigen::Vector3f& point) {
  VoxelDistribution record;
  record.point_count = 1;
  record.mean = point;
  return record;
}

VoxelDistribution VoxelDistribution::from_points(std::span<const Eigen::Vector3f> points, std::uint64_t stamp) {
  VoxelDistribution record;
  if (points.empty()) return record;
  const float n = static_cast<float>(points.size());
  Eigen::Vector3f sum = Eigen::Vector3f::Zero();
  for (const auto& point : points) sum += point;
  const Eigen::Vector3f mean = sum / n;
  Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
  for (const auto& point : points) {
    const Eigen::Vector3f d = point - mean;
    scatter += d * d.transpose();
  }
  record.point_count = points.size();
  record.last_scan = stamp;
  record.mean = mean;
  record.cov = scatter / n;
  return record;
}

void VoxelDistribution::update(const VoxelDistribution& other, std::uint64_t stamp, float sensitivity,
                               float /*unused_limit*/) {
  if (other.empty()) return;
  // The stamp is taken before any rejection, so even a refused merge marks the voxel as recently
  // seen for the store's replacement ranking.
  last_scan = stamp;
  if (empty()) {
    point_count = other.point_count;
    transform = other.transform;
    mean = other.mean;
    cov = other.cov;
    return;
  }

  // Only this record's spread measures the distance: a far, tight newcomer is rejected
  // however wide its own covariance is.
  const Eigen::Vector3f delta = mean - other.mean;
  // The 1e-6 diagonal makes a zero covariance invertible: a single-point record has an inverse of
  // about 1e6·I, so d² = 1e6·|δ|².
  const Eigen::Matrix3f regularised = cov + kRegularisation * Eigen::Matrix3f::Identity();
  float distance_squared;
  if (const auto inverse = matrix3::inverse_by_adjugate(regularised)) {
    distance_squared = delta.dot(*inverse * delta);
  } else {
    distance_squared = delta.dot(delta);
  }
  const float w = std::exp(-distance_squared / (2.0f * count_scaled_sensitivity(sensitivity, point_count)));
  // A weight below 1e-5 means d² > 2s·ln 1e5 ≈ 23.0·s, so with s = 1 a newcomer farther than about
  // 4.8 standard deviations is dropped.
  if (!(w >= kMinBlendWeight)) return;

  mean = (1.0f - w) * mean + w * other.mean;
  // The w(1−w)δδᵀ term adds the spread between the two means, as when mixing two Gaussians with
  // weights 1−w and w.
  cov = (1.0f - w) * cov + w * other.cov + (w * (1.0f - w)) * (delta * delta.transpose());
  point_count += other.point_count;
  if (const auto lower = matrix3::cholesky_lower(cov)) transform = *lower;
}

void VoxelDistribution::update_from_point(const Eigen::Vector3f& point, std::uint64_t stamp, float sensitivity,
                                          float distance_limit) {
  last_scan = stamp;
  if (!point.allFinite()) return;

  if (point_count <= 1) {
    // Building up: the second point must lie near the first, then the record holds the
    // sample covariance (divisor u − 1) of its two points.
    if (point_count == 1 && !((point - mean).squaredNorm() <= distance_limit * distance_limit)) return;
    const std::uint64_t old_count = point_count;
    point_count += 1;
    const float u = static_cast<float>(point_count);
    const Eigen::Vector3f old_mean = mean;
    mean += (point - mean) / u;
    if (old_count == 1) {
      // With the new mean at the midpoint, (p − old)(p − new)ᵀ = δδᵀ/2, so points 0 and 0.2 on x
      // give a variance of 0.02 along x.
      cov = cov * ((u - 2.0f) / (u - 1.0f)) + (point - old_mean) * (point - mean).transpose() / (u - 1.0f);
    }
    if (const auto lower = matrix3::cholesky_lower(cov)) {
      transform = *lower;
    } else {
      // A fresh record's covariance is zero or rank 1, so the factor fails and the diagonal of
      // clamped eigenvalue roots stands in.
      transform = matrix3::eigen_sqrt_diagonal(cov);
    }
    return;
  }

  const float scaled_sensitivity = count_scaled_sensitivity(sensitivity, point_count - 1);
  const Eigen::Vector3f delta = point - mean;
  float distance_squared;
  if (const auto lower = matrix3::cholesky_lower(cov + kRegularisation * Eigen::Matrix3f::Identity())) {
    transform = *lower;
    distance_squared = matrix3::mahalanobis_squared(*lower, delta);
  } else {
    transform = matrix3::eigen_sqrt_diagonal(cov);
    distance_squared = delta.squaredNorm();
  }
  // Unlike `update`, this path has no minimum weight: every finite point with a defined weight is
  // counted, even one that barely moves the mean.
  const float w = std::exp(-distance_squared / (2.0f * scaled_sensitivity));
  if (std::isnan(w)) return;
  const Eigen::Vector3f new_mean = (1.0f - w) * mean + w * point;
  const Eigen::Vector3f residual = point - new_mean;
  cov = (1.0f - w) * cov + w * (residual * residual.transpose());
  mean = new_mean;
  point_count += 1;
}

void VoxelDistribution::pool(const VoxelDistribution& other) {
  if (other.empty()) return;
  if (empty()) {
    point_count = other.point_count;
    mean = other.mean;
    cov = other.cov;
    return;
  }
  const float na = static_cast<float>(point_count);
  const float nb = static_cast<float>(other.point_count);
  const float n = na + nb;
  const Eigen::Vector3f delta = mean - other.mean;
  mean = (na * mean + nb * other.mean) / n;
  cov = (na * cov + nb * other.cov + (na * nb / n) * (delta * delta.transpose())) / n;
  // Example: one point at 0 and one at 2 on x pool to mean 1 and variance (1·1/2·4)/2 = 1, the
  // population variance of the pair.
  point_count = ostrel_core::saturating_cast<std::uint64_t>(n);
}

}  // namespace quarn
