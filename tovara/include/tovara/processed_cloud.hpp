#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_core/point_types.hpp"
#include "ostrel_core/runtime_evaluator.hpp"

namespace tovara {

// One frame from the sync worker to registration.
struct ProcessedCloud {
  // The downsampled points: deskewed for regular frames, as filtered for insert-only frames.
  std::vector<ostrel_core::PointXYZIT> points;
  std::string frame_id;
  // The sync worker's record when the frame was built; registration adds its own sections.
  ostrel_core::timing::RuntimeEvaluator timing;
  // The full filtered cloud, deskewed like `points`, when the filtering kept it.
  std::optional<std::vector<ostrel_core::PointXYZIT>> full_resolution_points;
  std::uint64_t scan_id = 0;
  // The time of the frame's pose: the end of its span (its header stamp plus its last point's
  // time), to the nanosecond; so for insert-only frames too.
  std::int32_t timestamp_sec = 0;
  std::uint32_t timestamp_nanosec = 0;
  // Angular velocity of the span's last IMU sample (rad/s); while the IMU is silent, of the last
  // one before; zero for insert-only frames.
  std::array<double, 3> angular_velocity{0.0, 0.0, 0.0};
  // Inserted into the map without registration (the first scans of a front end).
  bool insert_only = false;
};

}  // namespace tovara
