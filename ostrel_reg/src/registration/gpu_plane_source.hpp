#pragma once

#include <cstddef>
#include <vector>

#include "ostrel_metal/buffer.hpp"
#include "ostrel_metal/plane_cache.hpp"
#include "ostrel_metal/stream.hpp"
#include "ostrel_metal/types.hpp"
#include "ostrel_reg/iekf/point_to_plane.hpp"

namespace ostrel_reg::registration {

// A rotation as the map's kernels take it.
ostrel_metal::types::Quaternion to_metal(const ostrel_core::rotation::Quaternion& q);

// How many of `cloud`'s points fall where the map has cells, the scan posed as for its planes.
std::size_t map_coverage(const ostrel_metal::buffer::MetalBuffer& cloud, const iekf::PlaneQueryPose& pose);

// The planes of the point-to-plane update, fitted by the process-wide GPU voxel map around a
// scan that stays in GPU memory for every pass.
class GpuPlaneSource final : public iekf::PlaneSource {
 public:
  // `output` must hold at least as many 32-byte records as `cloud` has points.
  // `cache` carries the fits from pass to pass.
  GpuPlaneSource(const ostrel_metal::stream::Stream& stream, const ostrel_metal::buffer::MetalBuffer& cloud,
                 ostrel_metal::buffer::MetalBuffer& output, ostrel_metal::PlaneCache& cache);

  std::size_t point_count() const override;
  void fit_planes(const iekf::PlaneQueryPose& pose, std::vector<ostrel_core::PointNormal>& planes) override;

 private:
  const ostrel_metal::stream::Stream& stream_;
  const ostrel_metal::buffer::MetalBuffer& cloud_;
  ostrel_metal::buffer::MetalBuffer& output_;
  ostrel_metal::PlaneCache& cache_;
};

}  // namespace ostrel_reg::registration
