#pragma once

#include <array>
#include <optional>
#include <variant>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "span_chain.hpp"
#include "tovara/filtered_cloud.hpp"

// What the merge gives the sync worker, in the order of the clouds.
namespace tovara {

// A cloud that goes into the map without registration.
struct InsertOnlyFrame {
  FilteredCloud cloud;
  ostrel_core::Stamp stamp;  // the end of its span
};

// A scan with the samples of its span, ready for the deskew.
struct RegularFrame {
  FilteredCloud cloud;
  ostrel_core::Stamp stamp;  // the end of its span
  Span span;
  std::vector<ostrel_core::ImuMessage> imu;  // sorted by stamp; empty while the IMU is silent
  std::vector<ostrel_core::OdometryMessage> odometry;  // sorted by stamp
  // The rate of the span's last IMU sample; while the IMU is silent, of the last one before.
  std::array<double, 3> angular_velocity{0.0, 0.0, 0.0};
  // It waited out a silence of one of the caller's other streams (an outage, an IMU fed more
  // than a second late): it comes out with those that waited with it, holding no intake place.
  bool waited_out_silence = false;
};

using SyncedFrame = std::variant<InsertOnlyFrame, RegularFrame>;

// The time of a frame's pose: the end of its span, to the nanosecond; nothing when the stamp
// cannot hold it.
inline std::optional<ostrel_core::Stamp> frame_stamp(const FilteredCloud& filtered) {
  const DecodedCloud& cloud = filtered.cloud;
  return ostrel_core::stamp_after(cloud.stamp_sec, cloud.stamp_nanosec, cloud.last_time);
}

}  // namespace tovara
