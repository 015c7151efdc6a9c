#pragma once

#include <cstdint>
#include <vector>

#include "front_end_support.hpp"
#include "tovara/filtered_cloud.hpp"

// Filtered clouds for the tests of the sync worker and its parts.
namespace tovara::testing {

inline ostrel_core::PointXYZIT scan_point(float x, float t) { return {x, 0.0f, 0.0f, 1.0f, t}; }

// A filtered cloud stamped h whose points run from `first` to `last` seconds after h.
inline FilteredCloud scan_cloud(double h, double first, double last, std::uint64_t scan_id, bool full = true) {
  FilteredCloud c;
  c.cloud.points = {scan_point(1.0f, static_cast<float>(first)), scan_point(2.0f, static_cast<float>(last))};
  if (full) {
    c.cloud.full_resolution_points = std::vector<ostrel_core::PointXYZIT>{
        scan_point(1.0f, static_cast<float>(first)), scan_point(1.5f, static_cast<float>(first)),
        scan_point(2.0f, static_cast<float>(last))};
  }
  c.cloud.first_time = first;
  c.cloud.last_time = last;
  c.cloud.frame_id = "lidar";
  c.cloud.stamp_sec = whole_seconds(h);
  c.cloud.stamp_nanosec = nanoseconds(h);
  c.scan_id = scan_id;
  c.timing.start("filter_downsample");
  c.timing.stop("filter_downsample");
  return c;
}

}  // namespace tovara::testing
