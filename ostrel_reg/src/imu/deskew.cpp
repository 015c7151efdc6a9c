#include "deskew.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel_core/numeric.hpp"
#include "ostrel_core/pool.hpp"

namespace ostrel_reg::imu {

namespace rot = ostrel_core::rotation;

// Flattened: the rotation helpers and Eigen's small products are inlined into the per-point
// loop instead of being called for every point.
[[gnu::flatten]] void deskew_point(ostrel_core::PointXYZIT& point, std::span<const ImuPoseRecord> records,
                                   const EndTransform& end) {
  const double tau = point.timestamp;
  if (!std::isfinite(tau)) return;

  // The first record whose time is not below tau: a record at exactly tau is its own index.
  const auto it = std::lower_bound(records.begin(), records.end(), tau,
                                   [](const ImuPoseRecord& r, double t) { return r.time < t; });
  const auto i = static_cast<std::size_t>(it - records.begin());
  const ImuPoseRecord* base;
  const ImuPoseRecord* motion;
  double dt;
  if (i == 0) {
    base = motion = &records.front();  // backwards from the first record
    dt = tau - base->time;
  } else if (i == records.size()) {
    base = motion = &records.back();  // onwards from the last record
    dt = tau - base->time;
  } else {
    base = &records[i - 1];
    motion = &records[i];
    dt = tau - base->time;
    if (!(dt >= 0.0)) dt = 0.0;
  }

  // A record's rotation is the filter pose that passed its unit check when the record was made.
  const rot::Quaternion step = rot::quaternion_exp(motion->rate * dt);
  rot::require_unit(step);
  const rot::Quaternion q = rot::canonical(base->rot * step);
  rot::require_unit(q);
  const Eigen::Vector3d position = base->pos + base->vel * dt + 0.5 * motion->acc * dt * dt;

  const Eigen::Vector3d v(point.x, point.y, point.z);
  const Eigen::Vector3d v_imu = end.r_li * v + end.t_li;
  const Eigen::Vector3d v_world = rot::rotation_matrix(q) * v_imu + position - end.p_end;
  const Eigen::Vector3d v_end = end.r_li.transpose() * (end.r_end.transpose() * v_world - end.t_li);
  point.x = ostrel_core::narrow_to_float(v_end.x());
  point.y = ostrel_core::narrow_to_float(v_end.y());
  point.z = ostrel_core::narrow_to_float(v_end.z());
}

void deskew_points(std::span<ostrel_core::PointXYZIT> points, std::span<ostrel_core::PointXYZIT> full_points,
                   std::span<const ImuPoseRecord> records, const EndTransform& end) {
  auto job = [&](std::span<ostrel_core::PointXYZIT> list) {
    return [list, records, &end] {
      ostrel_core::pool::for_each_index(list.size(), [&](std::size_t k) { deskew_point(list[k], records, end); });
    };
  };
  ostrel_core::pool::fork_join(job(points), job(full_points));
}

}  // namespace ostrel_reg::imu
