#pragma once

#include <cstddef>

#include "cloud_timeline.hpp"
#include "ostrel_core/messages.hpp"
#include "sample_timeline.hpp"
#include "stream_judges.hpp"
#include "time_bases.hpp"

namespace tovara {

// The three timelines of the merge, and how each stream's time bases see the other two
// (time_bases.hpp): a move far ahead lands on the current base when another stream's timeline
// there comes within the longest gap of it, a Return stays where it is while another stream is on
// a base it would abandon, and a sample stream starts on the earliest of the clouds' bases that
// its first stamp comes near.
struct Timelines {
  explicit Timelines(std::size_t insert_only) : clouds(insert_only) {}

  TimeBases::Others others_of(StreamKind self) const;

  CloudTimeline clouds;
  SampleTimeline<ostrel_core::ImuMessage> imu{StreamKind::Imu};
  SampleTimeline<ostrel_core::OdometryMessage> odometry{StreamKind::Odometry};

 private:
  // Whether the timeline of a stream other than `self` in `base` comes within the longest gap of t.
  bool others_near(StreamKind self, std::size_t base, double t) const;
  // The highest base another stream is on (a stream that has taken nothing is on none).
  std::size_t highest_other(StreamKind self) const;
  std::size_t start_base(StreamKind self, double t) const;
};

}  // namespace tovara
