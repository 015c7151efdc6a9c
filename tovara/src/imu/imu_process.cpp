#include "tovara/imu/imu_process.hpp"

#include <utility>

namespace tovara::imu {

void ImuProcess::reset() {
  last_point_time_.reset();
  last_imu_.reset();
  gyr_int_ = GyrInt{};
}

DeskewedPoints ImuProcess::process(DeskewScan scan, const UndistortCallback& deskew) {
  timing_.start("deskew");
  ostrel_core::SpanReport span = deskew(scan.imu, scan.odometry, scan.span_start, scan.new_time_base,
                                        scan.header_stamp, scan.last_point_time, scan.points,
                                        scan.full_resolution_points);
  timing_.stop("deskew");
  last_point_time_ = scan.last_point_time;
  // A span of an IMU outage has no samples: the last sample before it stays the one that
  // precedes the next span.
  if (!scan.imu.empty()) last_imu_ = scan.imu.back();
  return {std::move(scan.points), std::move(scan.full_resolution_points), std::move(span)};
}

}  // namespace tovara::imu
