#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_core/point_types.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "ostrel_core/span_report.hpp"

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
  // What the deskew found of the span (a stretch without scans before the scan, a refused
  // propagation, seconds carried without IMU readings); nothing for insert-only frames.
  ostrel_core::SpanReport span;
  // Its points or its stamp look given in another unit than the front end reads them in: its
  // registration cannot be as accurate as its covariance would claim.
  bool units_wrong = false;
};

}  // namespace tovara
