#pragma once

#include <cstddef>

#include "cloud_timeline.hpp"
#include "ostrel_core/messages.hpp"
#include "other_streams.hpp"
#include "sample_timeline.hpp"
#include "stream_judges.hpp"

namespace tovara {

// The three timelines of the merge, and where the others stand for each (other_streams.hpp): a
// move far ahead lands on the current base when another stream's timeline there comes within the
// longest gap of it, a Return stays where it is while another stream is on a base it would
// abandon, and a sample stream starts on the earliest of the clouds' bases that its first stamp
// comes near.
struct Timelines {
  explicit Timelines(std::size_t insert_only) : clouds(insert_only) {}

  // Where the streams other than `self` stand now.
  OtherStreams others_of(StreamKind self) const;

  CloudTimeline clouds;
  SampleTimeline<ostrel_core::ImuMessage> imu{StreamKind::Imu};
  SampleTimeline<ostrel_core::OdometryMessage> odometry{StreamKind::Odometry};
};

}  // namespace tovara
