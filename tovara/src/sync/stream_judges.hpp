#pragma once

#include <cstdint>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "tovara/filtered_cloud.hpp"
#include "tovara/stamp_judge.hpp"

// The judges of the front end's three input streams: the bounds each is judged by, and what a
// sample of each is judged on (its exact stamp and a fingerprint of its reading). What each says
// is in stream_voice.hpp.
namespace tovara {

enum class StreamKind : std::uint8_t { Clouds, Imu, Odometry };

// The bounds a stream of this kind is judged by.
StampJudgeSettings judge_settings(StreamKind kind);

// A message's stamp in nanoseconds, exact.
StampNs stamp_ns(std::int32_t sec, std::uint32_t nanosec);
template <typename Message>
StampNs stamp_ns(const Message& m) {
  return stamp_ns(m.stamp_sec, m.stamp_nanosec);
}
inline StampNs stamp_ns(const FilteredCloud& c) { return stamp_ns(c.cloud.stamp_sec, c.cloud.stamp_nanosec); }

// Equal readings give equal fingerprints: a message sent again is told from a new one. (An IMU
// sample's: its angular velocity, which nothing in the front end changes.)
std::uint64_t fingerprint(const ostrel_core::ImuMessage& m);
std::uint64_t fingerprint(const ostrel_core::OdometryMessage& m);
std::uint64_t fingerprint(const FilteredCloud& c);

}  // namespace tovara
