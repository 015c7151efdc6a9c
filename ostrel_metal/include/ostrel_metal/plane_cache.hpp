#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ostrel_metal/buffer.hpp"

namespace ostrel_metal {

struct PlaneCacheAccess;

// What the plane query learnt about each point of a cloud: the cell the point fell in and the
// plane fitted there (or that there was none), and the fits by cell. A point's plane depends
// only on its cell and the map, so the points of one cell share a fit, and the passes of one
// filter update, which move the points by millimetres, reuse the fits of the cells they stay
// in or move to. The fits belong to one map state: any change of the process's map (an
// insertion, a new map, from any pipeline) makes the next query forget them.
//
// A cache may serve any cloud: an entry is only used for a point in the very cell it was
// fitted for. It grows with the largest cloud it served and never shrinks.
class PlaneCache {
 public:
  PlaneCache() = default;
  PlaneCache(PlaneCache&&) noexcept = default;
  PlaneCache& operator=(PlaneCache&&) noexcept = default;
  PlaneCache(const PlaneCache&) = delete;
  PlaneCache& operator=(const PlaneCache&) = delete;

 private:
  friend struct PlaneCacheAccess;

  std::optional<buffer::MetalBuffer> entries_;
  std::optional<buffer::MetalBuffer> block_records_;  // the query's scratch
  std::optional<buffer::MetalBuffer> cell_fits_;      // fits by cell, shared by the points
  std::optional<buffer::MetalBuffer> fits_;           // fits the last query made (one u32)
  std::uint64_t map_version_ = 0;  // the map state the entries describe; 0 for none
  std::uint32_t epoch_ = 0;        // fits stamped with it are valid; 0 never is
};

}  // namespace ostrel_metal
