#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "span_chain.hpp"
#include "tovara/filtered_cloud.hpp"
#include "tovara/stamp_judge.hpp"

namespace tovara {

// The collection of the scan at the head: its span, and its IMU samples as far as they are in.
struct HeadCollection {
  Span span;
  ostrel_core::Stamp stamp;  // the end of its span
  std::vector<ostrel_core::ImuMessage> imu;
  // Every IMU sample of the span is in: the IMU has one of the base beyond its end, or has gone
  // on to a later base that the clouds have gone on to too.
  bool imu_known = false;
};

// An accepted cloud waiting to become a frame.
struct Scan {
  FilteredCloud cloud;
  StampStep step;
  std::size_t base;
  std::uint64_t id;
  // It waited out a silence of a sample stream, in a pile that comes out together.
  bool waited = false;
  // Once it is the head.
  std::optional<HeadCollection> collection;
};

}  // namespace tovara
