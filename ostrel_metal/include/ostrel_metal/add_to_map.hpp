#pragma once

#include <array>

#include "ostrel_metal/buffer.hpp"
#include "ostrel_metal/stream.hpp"
#include "ostrel_metal/types.hpp"

namespace ostrel_metal {

// Fuses a cloud of 20-byte PointXYZIT elements in the lidar frame into the map, the lidar
// frame standing at `translation` with `rotation` (need not be normalised) in the world.
// Points that are not finite in the world frame join no voxel. Fails with
// "Map not initialised", "element size mismatch" (cloud elements not 20 bytes), a message on a
// pose that is not finite or a zero rotation, and the device's refusals ("Failed to create
// buffer", "cb", "enc").
void add_to_map(const stream::Stream& stream, const buffer::MetalBuffer& cloud, const std::array<double, 3>& translation,
                const types::Quaternion& rotation);

}  // namespace ostrel_metal
