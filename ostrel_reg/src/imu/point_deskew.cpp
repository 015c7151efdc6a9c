#include "point_deskew.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "ostrel_core/numeric.hpp"
#include "ostrel_core/pool.hpp"

namespace ostrel_reg::imu {

namespace rot = ostrel_core::rotation;

namespace {

// The first record whose time is not below tau: a record at exactly tau is its own index.
std::size_t record_index(double tau, std::span<const ImuPoseRecord> records) {
  const auto it = std::lower_bound(records.begin(), records.end(), tau,
                                   [](const ImuPoseRecord& r, double t) { return r.time < t; });
  return static_cast<std::size_t>(it - records.begin());
}

// The same for a point time not below the one that gave `from`: the search goes on from there.
std::size_t record_index_from(std::size_t from, double tau, std::span<const ImuPoseRecord> records) {
  std::size_t i = from;
  while (i < records.size() && records[i].time < tau) ++i;
  return i;
}

PoseAt pose_at(double tau, std::size_t i, std::span<const ImuPoseRecord> records) {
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
  return {rot::rotation_matrix(q), base->pos + base->vel * dt + 0.5 * motion->acc * dt * dt};
}

void move_point(ostrel_core::PointXYZIT& point, const PoseAt& pose, const EndTransform& end) {
  const Eigen::Vector3d v(point.x, point.y, point.z);
  const Eigen::Vector3d v_imu = end.r_li * v + end.t_li;
  const Eigen::Vector3d v_world = pose.rotation * v_imu + pose.position - end.p_end;
  const Eigen::Vector3d v_end = end.r_li.transpose() * (end.r_end.transpose() * v_world - end.t_li);
  point.x = ostrel_core::narrow_to_float(v_end.x());
  point.y = ostrel_core::narrow_to_float(v_end.y());
  point.z = ostrel_core::narrow_to_float(v_end.z());
}

// A stretch of points in one task. The pose depends on the point time alone, and a scan
// sorted by time holds runs of points that share one (a spinning lidar stamps a whole column
// at once): the pose is computed once per run, with the same operations, so every point gets
// the bits it would get alone.
[[gnu::flatten]] void deskew_stretch(std::span<ostrel_core::PointXYZIT> points, std::span<const ImuPoseRecord> records,
                                     const EndTransform& end) {
  PoseAt pose{Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()};
  bool have_pose = false;
  std::uint32_t pose_time_bits = 0;
  double pose_time = 0.0;
  std::size_t pose_record = 0;
  for (ostrel_core::PointXYZIT& point : points) {
    const double tau = point.timestamp;
    if (!std::isfinite(tau)) continue;
    const auto time_bits = std::bit_cast<std::uint32_t>(point.timestamp);
    if (!have_pose || time_bits != pose_time_bits) {
      // Points come in time order: the record search goes on from the last one.
      pose_record = have_pose && tau >= pose_time ? record_index_from(pose_record, tau, records)
                                                  : record_index(tau, records);
      pose = pose_at(tau, pose_record, records);
      have_pose = true;
      pose_time_bits = time_bits;
      pose_time = tau;
    }
    move_point(point, pose, end);
  }
}

// Points per task of the deskew.
constexpr std::size_t kDeskewGrain = 1024;

}  // namespace

PoseAt imu_pose_at(double tau, std::span<const ImuPoseRecord> records) {
  return pose_at(tau, record_index(tau, records), records);
}

void deskew_point(ostrel_core::PointXYZIT& point, std::span<const ImuPoseRecord> records,
                                   const EndTransform& end) {
  const double tau = point.timestamp;
  if (!std::isfinite(tau)) return;
  move_point(point, pose_at(tau, record_index(tau, records), records), end);
}

void deskew_points(std::span<ostrel_core::PointXYZIT> points, std::span<ostrel_core::PointXYZIT> full_points,
                   std::span<const ImuPoseRecord> records, const EndTransform& end) {
  auto job = [&](std::span<ostrel_core::PointXYZIT> list) {
    return [list, records, &end] {
      ostrel_core::pool::for_each_chunk(list.size(), kDeskewGrain, [&](std::size_t begin, std::size_t end_index) {
        deskew_stretch(list.subspan(begin, end_index - begin), records, end);
      });
    };
  };
  ostrel_core::pool::fork_join(job(points), job(full_points));
}

}  // namespace ostrel_reg::imu
