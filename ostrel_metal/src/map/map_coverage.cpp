/*
 * Counts the points of a lidar scan that fall near an occupied voxel of the map. Each point is
 * moved from the lidar frame to the IMU frame to the world frame on the CPU. The hash table is
 * then probed at the cells that neighbor_cells gives for the point's grid position. The poses are
 * converted and checked before the map lock is taken, and the points are split over the worker
 * pool in chunks of kGrain.
 */
#include <atomic>

#include "kernels/common.hpp"
#include "map/gpu_map.hpp"
#include "map/kernel_pose.hpp"
#include "map/map_cell.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/pool.hpp"
#include "ostrel_metal/coverage.hpp"

namespace ostrel_metal {

namespace {

constexpr std::size_t kGrain = 1024;

}  // namespace

std::size_t map_coverage(const buffer::MetalBuffer& cloud, const std::array<double, 3>& imu_position,
                         const types::Quaternion& imu_rotation, const std::array<double, 3>& lidar_to_imu_translation,
                         const types::Quaternion& lidar_to_imu_rotation) {
  using namespace kernels;
  // Converted first, so a bad pose fails without taking the map lock.
  const std::array<float, 4> lidar_to_imu_quat = kernel_rotation(lidar_to_imu_rotation, "map_coverage (lidar to IMU)");
  const std::array<float, 3> lidar_to_imu_pos = kernel_translation(lidar_to_imu_translation, "map_coverage (lidar to IMU)");
  const std::array<float, 4> pose_quat = kernel_rotation(imu_rotation, "map_coverage (IMU pose)");
  const std::array<float, 3> pose_pos = kernel_translation(imu_position, "map_coverage (IMU pose)");

  return with_map_lock([&](MapAccess& access) -> std::size_t {
    if (!access.map) throw ostrel_core::Error("Map not initialised");
    GpuMap& map = *access.map;
    const std::size_t count = cloud.len();
    // An empty cloud returns 0 before its element size is checked.
    if (count == 0) return 0;
    cloud.check_elem_size(sizeof(Point));
    const Point* points = cloud.elements<const Point>().data();
    std::int32_t* table_keys = map.table_keys.elements<std::int32_t>().data();
    const std::uint32_t* table_vals = map.table_vals.elements<const std::uint32_t>().data();
    const VoxelDistribution* dists = map.dists.elements<const VoxelDistribution>().data();
    const float resolution = map.resolution;

    const auto covered = [&](const Point& point) {
      const float3 p_imu = iso_transform(lidar_to_imu_quat, lidar_to_imu_pos, float3{point.x, point.y, point.z});
      const float3 p_world = iso_transform(pose_quat, pose_pos, p_imu);
      // A point whose world position is not finite counts as uncovered and is never looked up.
      if (!is_finite(p_world)) return false;
      for (const Cell& cell : neighbor_cells(grid_pos(resolution, p_world))) {
        const std::uint32_t slot = voxel_lookup(table_keys, table_vals, dists, map.table_cap, cell);
        // A slot can exist with no points in it; only a non-empty distribution covers the point.
        if (slot != NOT_FOUND && dists[slot].point_count > 0) return true;
      }
      return false;
    };
    std::atomic<std::size_t> total{0};
    ostrel_core::pool::for_each_chunk(count, kGrain, [&](std::size_t begin, std::size_t end) {
      std::size_t n = 0;
      for (std::size_t i = begin; i < end; ++i) n += covered(points[i]) ? 1 : 0;
      // Each chunk adds one subtotal to the shared atomic rather than one per point.
      total.fetch_add(n, std::memory_order_relaxed);
    });
    return total.load();
  });
}

}  // namespace ostrel_metal
