#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "ostrel_core/point_types.hpp"
#include "ostrel_core/rotation.hpp"
#include "ostrel_reg/iekf/state.hpp"

namespace ostrel_reg::registration {

// A rigid move of the whole world frame, X ↦ rotation·X + translation: what separates two
// guesses of the same drive (the filter's estimate with and without a carry, a found pose and
// the guess it was found from).
struct WorldMove {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();

  // A turn by `angle` about the axis `up` (unit) through `pivot`, then a shift.
  static WorldMove turn_about(const Eigen::Vector3d& up, const Eigen::Vector3d& pivot, double angle,
                              const Eigen::Vector3d& shift);

  Eigen::Vector3d apply(const Eigen::Vector3d& x) const { return rotation * x + translation; }
  WorldMove inverse() const;
};

// Two unit vectors that span the horizontal plane with `up` (unit): the first as near the world's
// x axis as the vertical allows, the second up × the first.
std::pair<Eigen::Vector3d, Eigen::Vector3d> horizontal_axes(const Eigen::Vector3d& up);

// The estimate moved with the world: attitude, position and velocity; biases, gravity (the move
// turns about the vertical) and the extrinsic stay.
iekf::StateIKFom moved(const iekf::StateIKFom& state, const WorldMove& move);

// Where to look for a scan: a guess of the lidar's pose and how far around it.
struct SearchWindow {
  Eigen::Matrix3d lidar_rotation = Eigen::Matrix3d::Identity();  // world ← lidar
  Eigen::Vector3d lidar_position = Eigen::Vector3d::Zero();
  double radius = 0.0;  // m, horizontally
  double turn = 0.0;    // rad, either way about the vertical
};

struct SearchHit {
  std::size_t window = 0;
  WorldMove move;      // from the window's guess to the pose found
  double score = 0.0;  // how well the slices overlap there, 0 … 1
};

// The slice of a scan and of a map at the lidar's height: their points within this of it. At a
// metre above the ground the floor and a ceiling of three metres stay out, and the walls and
// objects that fix a pose in the plane are in.
inline constexpr double kSliceHalfHeight = 0.8;  // m
// Slice points further than this say too little of the heading (and a reach far beyond what a
// search covers).
inline constexpr double kSliceReach = 40.0;  // m
// A search needs this many slice points to mean anything; with fewer it finds nothing.
inline constexpr std::size_t kFewestSlicePoints = 40;
// Two poses further apart than this, or turned further apart about the vertical, are two places.
inline constexpr double kDistinctPlace = 1.0;  // m
inline constexpr double kDistinctTurn = 10.0 * ostrel_core::rotation::kDegree;

// Looks for where a scan lies in the map further than a registration reaches: the scan's slice
// (its points in the lidar frame, placed with each window's guessed attitude) is laid over the
// map's slice (the means of its voxels) at every position and heading within each window, on a
// coarse grid and then finer around the best, and scores how many of its points land on the
// map's walls and objects. `up` is the vertical (unit, world frame). Returns at most `count`
// hits, best first, each a distinct place from the others (kDistinctPlace, kDistinctTurn); none when the scan
// has too small a slice.
std::vector<SearchHit> search_wide(std::span<const ostrel_core::PointXYZIT> points,
                                   std::span<const std::array<float, 3>> map_means, const Eigen::Vector3d& up,
                                   std::span<const SearchWindow> windows, std::size_t count);

}  // namespace ostrel_reg::registration
