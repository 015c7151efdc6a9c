#pragma once

#include <cstddef>
#include <type_traits>

namespace ostrel_core {

// One plane fit of a scan point, as the voxel map's plane fitting produces it and the filter's
// point-to-plane update consumes it: the point in the lidar frame, its signed distance from
// the fitted plane and the plane's unit normal in the world frame. 32 bytes, the layout the
// compute kernels write.
struct alignas(16) PointNormal {
  float x = 0, y = 0, z = 0;
  // The signed distance n · p + d of the world-frame point from the plane, metres. The field
  // keeps the name of the record layout the kernels write; read it as distance().
  float intensity = 0;
  float nx = 0, ny = 0, nz = 0;
  float _pad = 0;

  // The point's signed distance from the fitted plane, metres: its point-to-plane residual.
  float distance() const { return intensity; }

  friend bool operator==(const PointNormal&, const PointNormal&) = default;
};
static_assert(sizeof(PointNormal) == 32 && alignof(PointNormal) == 16);
static_assert(offsetof(PointNormal, intensity) == 12 && offsetof(PointNormal, nx) == 16 &&
              offsetof(PointNormal, _pad) == 28);
static_assert(std::is_trivially_copyable_v<PointNormal>);

}  // namespace ostrel_core
