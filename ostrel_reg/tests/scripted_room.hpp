#pragma once

#include <Eigen/Geometry>
#include <cmath>
#include <vector>

#include "ostrel_core/point_types.hpp"

// A closed box room whose six faces are sampled on a regular grid, every sample at least
// `kEdgeMargin` from the edges of its face. Each face thus stays alone within the 27-voxel
// neighbourhood of its points, and the planes fitted there are the faces themselves; every
// pose is still fully constrained by walls, floor and ceiling. The room lies away from the
// origin: the GPU map's cell hash gives many cells c the key of (−c.x, −c.y, c.z), so in a room
// centred on the origin opposite walls would share voxels.
namespace ostrel_reg::testing {

inline const Eigen::Vector3d kRoomMin{1, 1, 0};
inline const Eigen::Vector3d kRoomMax{13, 11, 4};
inline constexpr double kEdgeMargin = 1.05;

inline std::vector<Eigen::Vector3d> room_surface(double spacing = 0.2) {
  const Eigen::Vector3d& lo = kRoomMin;
  const Eigen::Vector3d& hi = kRoomMax;
  std::vector<Eigen::Vector3d> points;
  for (int axis = 0; axis < 3; ++axis) {
    const int u = (axis + 1) % 3;
    const int v = (axis + 2) % 3;
    const int nu = static_cast<int>(std::floor((hi[u] - lo[u] - 2 * kEdgeMargin) / spacing)) + 1;
    const int nv = static_cast<int>(std::floor((hi[v] - lo[v] - 2 * kEdgeMargin) / spacing)) + 1;
    for (const double face : {lo[axis], hi[axis]}) {
      for (int i = 0; i < nu; ++i) {
        for (int j = 0; j < nv; ++j) {
          Eigen::Vector3d p;
          p[axis] = face;
          p[u] = lo[u] + kEdgeMargin + i * spacing;
          p[v] = lo[v] + kEdgeMargin + j * spacing;
          points.push_back(p);
        }
      }
    }
  }
  return points;
}

// The faces of a box, sampled on a grid of `spacing`, the floor and the top only when asked.
inline void box_faces(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, double spacing, bool horizontal,
                      std::vector<Eigen::Vector3d>& out) {
  for (int axis = 0; axis < 3; ++axis) {
    if (axis == 2 && !horizontal) continue;
    const int u = (axis + 1) % 3;
    const int v = (axis + 2) % 3;
    for (const double face : {lo[axis], hi[axis]}) {
      for (double a = lo[u]; a <= hi[u] + 1e-9; a += spacing) {
        for (double b = lo[v]; b <= hi[v] + 1e-9; b += spacing) {
          Eigen::Vector3d p;
          p[axis] = face;
          p[u] = a;
          p[v] = b;
          out.push_back(p);
        }
      }
    }
  }
}

// The room's box, sampled to its edges, with two pillars and a cabinet that tell its halves
// apart: the bare box looks the same turned half a turn about its middle.
inline std::vector<Eigen::Vector3d> furnished_room_surface(double spacing = 0.1) {
  std::vector<Eigen::Vector3d> points;
  box_faces(kRoomMin, kRoomMax, spacing, true, points);
  box_faces({3.0, 2.5, 0.0}, {3.6, 3.1, 4.0}, spacing, false, points);
  box_faces({9.5, 7.0, 0.0}, {11.0, 7.4, 4.0}, spacing, false, points);
  box_faces({1.0, 8.0, 0.0}, {1.6, 10.0, 2.0}, spacing, true, points);
  return points;
}

inline ostrel_core::PointXYZIT xyzit(const Eigen::Vector3d& p, float time = 0.0f) {
  return {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()), 0.0f, time};
}

// A surface as a lidar standing at `world_from_lidar` sees it (every sample, nothing hidden),
// in lidar coordinates.
inline std::vector<ostrel_core::PointXYZIT> scan_of(const std::vector<Eigen::Vector3d>& world,
                                                    const Eigen::Isometry3d& world_from_lidar) {
  std::vector<ostrel_core::PointXYZIT> scan;
  const Eigen::Isometry3d lidar_from_world = world_from_lidar.inverse();
  for (const Eigen::Vector3d& p : world) scan.push_back(xyzit(lidar_from_world * p));
  return scan;
}

// The room as a lidar standing at `world_from_lidar` sees it, in lidar coordinates.
inline std::vector<ostrel_core::PointXYZIT> room_scan(const Eigen::Isometry3d& world_from_lidar, double spacing = 0.2) {
  return scan_of(room_surface(spacing), world_from_lidar);
}

inline Eigen::Isometry3d isometry(const Eigen::Quaterniond& q, const Eigen::Vector3d& t) {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = q.normalized().toRotationMatrix();
  pose.translation() = t;
  return pose;
}

inline Eigen::Quaterniond yaw(double radians) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(radians, Eigen::Vector3d::UnitZ()));
}

}  // namespace ostrel_reg::testing
