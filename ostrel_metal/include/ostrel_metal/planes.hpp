#pragma once

#include <array>
#include <vector>

#include "ostrel_metal/buffer.hpp"
#include "ostrel_metal/plane_cache.hpp"
#include "ostrel_metal/point_normal.hpp"
#include "ostrel_metal/stream.hpp"
#include "ostrel_metal/types.hpp"

namespace ostrel_metal {

// Fits a plane around every point of `cloud` (lidar frame, IMU at imu_position/imu_rotation
// in the world, lidar at lidar_to_imu_translation/rotation in the IMU frame) and replaces the
// contents of `planes` by one record per point that has a plane close enough, in point order.
// `output` is the kernel's staging buffer: 32-byte elements, at least as many as the cloud's
// points. Fails with "Map not initialised", "element size mismatch", a message on a too small
// output buffer or a pose that is not finite, and the device's refusals ("cb", "enc").
void planes_metal(const stream::Stream& stream, const buffer::MetalBuffer& cloud,
                  const std::array<double, 3>& imu_position, const types::Quaternion& imu_rotation,
                  const std::array<double, 3>& lidar_to_imu_translation, const types::Quaternion& lidar_to_imu_rotation,
                  std::vector<PointNormal>& planes, buffer::MetalBuffer& output);

// The same, reusing the fits that `cache` remembers from earlier queries of the same map
// state (the passes of one filter update), and remembering this query's. The records are the
// ones the query without a cache gives, bit for bit.
void planes_metal(const stream::Stream& stream, const buffer::MetalBuffer& cloud,
                  const std::array<double, 3>& imu_position, const types::Quaternion& imu_rotation,
                  const std::array<double, 3>& lidar_to_imu_translation, const types::Quaternion& lidar_to_imu_rotation,
                  std::vector<PointNormal>& planes, buffer::MetalBuffer& output, PlaneCache& cache);

}  // namespace ostrel_metal
