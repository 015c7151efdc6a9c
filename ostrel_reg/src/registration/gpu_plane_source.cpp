/*
 * Adapts the Metal voxel-map kernels to the filter's plane source. Each query pose (IMU position
 * and rotation, lidar-to-IMU translation and rotation) is turned into arrays and w-first
 * quaternions and handed to a kernel. The kernel either fits planes for every scan point into
 * `output` and `cache`, or counts the points that land in map cells. The source holds only
 * references, so its stream, cloud, output buffer and cache must outlive it.
 */
#include "registration/gpu_plane_source.hpp"

#include "ostrel_core/vector3.hpp"
#include "ostrel_metal/coverage.hpp"
#include "ostrel_metal/planes.hpp"

namespace ostrel_reg::registration {

using ostrel_core::to_array;

// Reorders the fields into the kernels' w, x, y, z order.
ostrel_metal::types::Quaternion to_metal(const ostrel_core::rotation::Quaternion& q) { return {q.w, q.x, q.y, q.z}; }

std::size_t map_coverage(const ostrel_metal::buffer::MetalBuffer& cloud, const iekf::PlaneQueryPose& pose) {
  return ostrel_metal::map_coverage(cloud, to_array(pose.imu_position), to_metal(pose.imu_rotation),
                                    to_array(pose.lidar_imu_translation), to_metal(pose.lidar_imu_rotation));
}

GpuPlaneSource::GpuPlaneSource(const ostrel_metal::stream::Stream& stream,
                               const ostrel_metal::buffer::MetalBuffer& cloud,
                               ostrel_metal::buffer::MetalBuffer& output, ostrel_metal::PlaneCache& cache)
    : stream_(stream), cloud_(cloud), output_(output), cache_(cache) {}

// The count is the GPU cloud buffer's length.
std::size_t GpuPlaneSource::point_count() const { return cloud_.len(); }

void GpuPlaneSource::fit_planes(const iekf::PlaneQueryPose& pose, std::vector<ostrel_core::PointNormal>& planes) {
  ostrel_metal::planes_metal(stream_, cloud_, to_array(pose.imu_position), to_metal(pose.imu_rotation),
                             to_array(pose.lidar_imu_translation), to_metal(pose.lidar_imu_rotation), planes, output_, cache_);
}

}  // namespace ostrel_reg::registration
