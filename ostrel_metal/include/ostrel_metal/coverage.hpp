#pragma once

#include <array>
#include <cstddef>

#include "ostrel_metal/buffer.hpp"
#include "ostrel_metal/types.hpp"

namespace ostrel_metal {

// How many points of `cloud` (lidar frame, posed as for planes_metal) fall where the map has
// voxels: the 27 cells around the point's own hold at least one voxel with points, as the plane
// query needs to fit a plane there. A scan that finds few planes where the map has cells does
// not fit it; one whose points fall where the map has none sees new ground. Fails with "Map not
// initialised", "element size mismatch" and a message on a pose that is not finite.
std::size_t map_coverage(const buffer::MetalBuffer& cloud, const std::array<double, 3>& imu_position,
                         const types::Quaternion& imu_rotation, const std::array<double, 3>& lidar_to_imu_translation,
                         const types::Quaternion& lidar_to_imu_rotation);

}  // namespace ostrel_metal
