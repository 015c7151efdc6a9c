#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/point_types.hpp"

// What links the front end to registration: the pacing token and the deskew callable.
namespace tovara {

// One token on the ready_for_next channel: registration has passed the filter update of the
// previous regular scan, so the next one may be deskewed.
struct ReadyToken {};

// The deskew of a scan's full-resolution points, which only the scan's result needs: the
// undistort callable may leave it to registration, which runs it beside its own work instead
// of before it. Empty when nothing is left to do.
using FullResolutionDeskew = std::function<void(std::span<ostrel_core::PointXYZIT> full_resolution_points)>;

// Deskews one regular scan in place. Its owner takes the registration-state lock inside, so
// everything arrives by reference and nothing is copied under the lock.
//
// Arguments, in order: the span's IMU samples (sorted by stamp, never empty); its odometry
// samples (sorted by stamp, possibly empty); the span start (seconds); the scan's time base,
// its header stamp (seconds), from which every point time and the last point time count; the
// last point time (seconds after the time base); the downsampled points; the full-resolution
// points when the scan carries them. Both point lists keep their lengths; the downsampled
// points come back deskewed, the full-resolution points either deskewed too or with the
// returned job that deskews them.
using UndistortCallback = std::function<FullResolutionDeskew(
    const std::vector<ostrel_core::ImuMessage>& imu, const std::vector<ostrel_core::OdometryMessage>& odometry,
    double span_start, double scan_start, double last_point_time, std::vector<ostrel_core::PointXYZIT>& points,
    std::optional<std::vector<ostrel_core::PointXYZIT>>& full_resolution_points)>;

}  // namespace tovara
