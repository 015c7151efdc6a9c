#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/point_types.hpp"
#include "ostrel_core/span_report.hpp"

// What links the front end to registration: the pacing token and the deskew callable.
// "Undistort" and "deskew" name one operation: every point of a scan moved from the pose at its
// own capture time to the pose at the end of its span. The callable and the registration's
// operation keep the first word; the project's own names use the second.
namespace tovara {

// One token on the ready_for_next channel: registration has passed the filter update of the
// previous regular scan, so the next one may be deskewed. The deskew propagates the filter on
// from the estimate that update left, so every scan is deskewed with the estimate corrected by
// the scan before it, and the sync worker runs at most one regular scan ahead of registration.
struct ReadyToken {};

// Deskews one regular scan in place (the sync worker calls it; ostrel_reg's Pipeline builds it
// around RegistrationState::undistort). Its owner takes the registration-state lock inside, so
// everything arrives by reference and nothing is copied under the lock.
//
// Arguments, in order: the span's IMU samples (sorted by stamp; empty while the IMU is silent,
// and then the span is carried with the last known motion); its odometry
// samples (sorted by stamp, possibly empty); the span start (seconds); whether the scan lies on
// a new time base (a clock stepped: the stamps say nothing of the time since the last scan;
// otherwise whatever lies between the last span and this one went by as the stamps say, a
// pause of the lidar or a silence of every sensor); the scan's header stamp (seconds), from
// which every point time and the last point time count; the last point time (seconds after the
// header stamp); the downsampled points; the full-resolution points when the scan carries them.
// Both point lists come back deskewed, with their lengths unchanged. Returns what the
// propagation found of the span, which travels with the scan's frame to its registration.
using UndistortCallback = std::function<ostrel_core::SpanReport(
    const std::vector<ostrel_core::ImuMessage>& imu, const std::vector<ostrel_core::OdometryMessage>& odometry,
    double span_start, bool new_time_base, double scan_start, double last_point_time,
    std::vector<ostrel_core::PointXYZIT>& points,
    std::optional<std::vector<ostrel_core::PointXYZIT>>& full_resolution_points)>;

}  // namespace tovara
