#include "ostrel_reg/iekf/point_to_plane.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "lib/timing_section.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/pool.hpp"
#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_reg/iekf/estimate_check.hpp"

namespace ostrel_reg::iekf {

namespace rot = ostrel_core::rotation;
using ostrel_core::PointNormal;
using ostrel_core::timing::RuntimeEvaluator;

namespace {

constexpr std::string_view kTarget = "ostrel_reg::iekf";
constexpr int kMeasuredDim = 12;  // position, rotation and the extrinsic; the rest is not observed
using Matrix12x = Eigen::Matrix<double, kMeasuredDim, kMeasuredDim>;
// A row takes a few nanoseconds: a scan's rows are worth a worker only by the thousands.
constexpr std::size_t kRowsPerTask = 2048;

// Residuals −distance and rows (n, p_imu × Rᵀn, 0) for the first m plane records.
void fill_measurements(Iekf& filter, const std::vector<PointNormal>& planes, std::size_t m, std::size_t capacity) {
  const auto rows = static_cast<Eigen::Index>(std::max(capacity, m));
  if (static_cast<Eigen::Index>(m) > filter.residuals.rows()) filter.residuals = Eigen::VectorXd::Zero(rows);
  if (static_cast<Eigen::Index>(m) > filter.jacobian.rows()) {
    filter.jacobian = Eigen::Matrix<double, Eigen::Dynamic, kMeasuredDim>::Zero(rows, kMeasuredDim);
  }
  const Eigen::Matrix3d r = rot::rotation_matrix(filter.state.pose().rotation);
  const Eigen::Matrix3d r_il = rot::rotation_matrix(filter.state.lidar_imu_rot);
  const Eigen::Vector3d t_il = filter.state.lidar_imu_trans;
  Eigen::VectorXd& z = filter.residuals;
  auto& h = filter.jacobian;
  ostrel_core::pool::for_each_index(
      m,
      [&](std::size_t j) {
        const PointNormal& plane = planes[j];
        const auto row = static_cast<Eigen::Index>(j);
        const Eigen::Vector3d normal(plane.nx, plane.ny, plane.nz);
        const Eigen::Vector3d p_imu = r_il * Eigen::Vector3d(plane.x, plane.y, plane.z) + t_il;
        z[row] = -static_cast<double>(plane.distance());
        h.block<1, 3>(row, 0) = normal.transpose();
        h.block<1, 3>(row, 3) = p_imu.cross(r.transpose() * normal).transpose();
        h.block<1, 6>(row, 6).setZero();
      },
      kRowsPerTask);
}

bool stop_requested(const PlaneModelContext& context) {
  return context.stop != nullptr && context.stop->load(std::memory_order_relaxed);
}

}  // namespace

PlaneQueryPose query_pose(const StateIKFom& state) {
  const StatePose imu = state.pose();
  return {imu.translation, rot::reorthonormalized(imu.rotation), state.lidar_imu_trans,
          rot::reorthonormalized(state.lidar_imu_rot)};
}

bool iekf_update_point_to_plane(Iekf& filter, std::size_t max_iter, RuntimeEvaluator& timer,
                                PlaneModelContext& context, double r, double time) {
  filter.time = time;
  if (!(r > 0.0)) {
    ostrel_core::log::error(kTarget, "IEKF: Non\u2011positive measurement noise covariance, skipping update.");
    return true;
  }

  timer.start("ekf_correct/it");
  const StateIKFom x_pred = filter.state;
  const Matrix24 p_pred = filter.cov;
  const double r_inv = 1.0 / r;
  const std::size_t n = context.source.point_count();
  // The prior's information is the same in every pass.
  std::optional<Matrix24> p_inv;
  // K·H of the last pass with planes; absent while no pass had any.
  std::optional<Matrix24> gain_jacobian;
  // The inverse of the last pass's information: the same posterior as (I − K·H)·P.
  std::optional<Matrix24> posterior;
  std::size_t converged_count = 0;

  // Passes 0 … max_iter inclusive; the bound is tested at the end so that any max_iter ends.
  for (std::size_t i = 0;; ++i) {
    timer.start("ekf_correct/it/model");
    timer.start("ekf_correct/model/planes");
    context.staging.resize(n);
    const PlaneQueryPose pose = query_pose(filter.state);
    context.source.fit_planes(pose, context.staging);
    stop_section(timer, "ekf_correct/model/planes");
    const std::size_t m = context.staging.size();
    if (m > n) {
      throw ostrel_core::BrokenInvariant(
          fmt::format("the plane source returned {} plane records for {} points", m, n));
    }
    if (m > 0) {
      timer.start("ekf_correct/model/jacobian");
      fill_measurements(filter, context.staging, m, context.capacity);
      stop_section(timer, "ekf_correct/model/jacobian");
    }
    stop_section(timer, "ekf_correct/it/model");
    if (m == 0) {
      // Nothing to learn from this pass; the next one starts from the same state.
      if (i == max_iter || stop_requested(context)) break;
      continue;
    }

    const auto rows = static_cast<Eigen::Index>(m);
    const auto h = filter.jacobian.topRows(rows);
    const auto z = filter.residuals.head(rows);

    timer.start("ekf_correct/it/info_mat");
    const Vector24 dxp = box_minus(filter.state, x_pred);
    const Matrix12x hth = h.transpose() * h;
    Matrix24 information = Matrix24::Zero();
    information.topLeftCorner<kMeasuredDim, kMeasuredDim>() = hth;
    stop_section(timer, "ekf_correct/it/info_mat");

    timer.start("ekf_correct/it/lhs");
    if (!p_inv) p_inv = Eigen::PartialPivLU<Matrix24>(p_pred).inverse();
    const Matrix24 lhs = information * r_inv + *p_inv;
    const Matrix24 lhs_inv = Eigen::PartialPivLU<Matrix24>(lhs).inverse();
    // K = r⁻¹·lhs⁻¹[:, 0:12]·Hᵀ is only ever used through K·H and K·z, which come from the
    // 12-column reductions without forming the 24×m gain.
    const Eigen::Matrix<double, kErrorStateDim, kMeasuredDim> gain_left = r_inv * lhs_inv.leftCols<kMeasuredDim>();
    stop_section(timer, "ekf_correct/it/lhs");

    timer.start("ekf_correct/it/gain");
    Matrix24 kh = Matrix24::Zero();
    kh.leftCols<kMeasuredDim>() = gain_left * hth;
    const Eigen::Matrix<double, kMeasuredDim, 1> htz = h.transpose() * z;
    const Vector24 kz = gain_left * htz;
    const Vector24 dx = kz + (kh - Matrix24::Identity()) * dxp;
    gain_jacobian = kh;
    posterior = lhs_inv;
    stop_section(timer, "ekf_correct/it/gain");

    timer.start("ekf_correct/it/state");
    if (!dx.allFinite()) {
      if (const std::optional<std::size_t> count = filter.warnings.non_finite_increment.occurred()) {
        ostrel_core::log::warn(kTarget,
                               "IEKF: NaN detected in iteration {}, aborting. The scan is not registered and the "
                               "prediction is kept ({} such since the last line)",
                               i, *count);
      }
      filter.state = x_pred;
      filter.cov = p_pred;
      stop_section(timer, "ekf_correct/it/state");
      stop_section(timer, "ekf_correct/it");
      return false;
    }
    filter.state = box_plus(filter.state, dx);
    const bool converged = (dx.array().abs() <= r).all();
    stop_section(timer, "ekf_correct/it/state");

    // Two converged passes end the loop, consecutive or not.
    if (converged) ++converged_count;
    if (converged_count > 1 || i == max_iter || stop_requested(context)) break;
  }

  stop_section(timer, "ekf_correct/it");
  timer.start("ekf_correct/cov");
  if (gain_jacobian) {
    filter.cov = (Matrix24::Identity() - *gain_jacobian) * p_pred;
    // From a wide prior (metres and metres per second, after a stretch or while the track is
    // lost), a scan that pins some directions to millimetres and leaves others nearly as wide
    // (a floor seen from afar) leaves the product's rounding far beyond the symmetry the
    // estimate check accepts, and a sound update would be refused. The information's inverse
    // is the same posterior without the cancellation; the product stays for every other update.
    if (!covariance_symmetric(filter.cov)) filter.cov = *posterior;
  }
  stop_section(timer, "ekf_correct/cov");
  return true;
}

}  // namespace ostrel_reg::iekf
