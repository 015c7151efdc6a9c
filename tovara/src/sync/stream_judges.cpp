/*
 * Turns a stream kind into the bounds its StampJudge runs by, converts a message header's seconds
 * and nanoseconds into one exact nanosecond stamp, and reduces each message to a 64-bit
 * fingerprint of selected readings. The judge keys its repeat memory on the stamp and fingerprint
 * together, so two samples count as the same only when both match. Fingerprints hash the raw bytes
 * of the chosen arrays with SipHash-1-3 under constant keys, so equal readings give equal
 * fingerprints from run to run.
 */
#include "stream_judges.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "ostrel_core/siphash.hpp"
#include "sync_bounds.hpp"

namespace tovara {

// The gap, detour, reach and memory bounds are shared by all kinds; the switch sets only the
// per-kind fields, so any field it leaves unset keeps its StampJudgeSettings default: low_periods
// for IMU and odometry, hold for clouds and odometry. With a floor of 0.0, a cloud stream's step
// bound is high_periods times its learned period alone.
StampJudgeSettings judge_settings(StreamKind kind) {
  StampJudgeSettings s;
  s.longest_gap = kLongestGap;
  s.longest_detour = kLongestDetour;
  s.reach = kReachKept;
  s.most_remembered = kMostRemembered;
  switch (kind) {
    case StreamKind::Clouds:
      s.low_periods = kCloudStepLow;
      s.high_periods = kCloudStepHigh;
      s.floor = 0.0;
      s.unknown_period_step = kLongestScan;
      s.witnesses = kCloudJumpWitnesses;
      s.shortest_period = kShortestLidarPeriod;
      break;
    case StreamKind::Imu:
      s.high_periods = kImuStepPeriods;
      s.floor = kImuStepFloor;
      s.unknown_period_step = kImuStepUnknownPeriod;
      s.witnesses = kImuJumpWitnesses;
      s.hold = kImuHold;
      s.shortest_period = 1.0 / kFastestImuRate;
      break;
    case StreamKind::Odometry:
      s.high_periods = kOdometryStepPeriods;
      s.floor = kOdometryStepFloor;
      s.unknown_period_step = kOdometryStepUnknownPeriod;
      s.witnesses = kOdometryJumpWitnesses;
      s.shortest_period = 1.0 / kFastestImuRate;
      break;
  }
  return s;
}

// Computed in 64-bit integers, so it is exact: sec 2 and nanosec 500000000 give 2'500'000'000.
StampNs stamp_ns(std::int32_t sec, std::uint32_t nanosec) {
  return static_cast<StampNs>(sec) * 1'000'000'000 + static_cast<StampNs>(nanosec);
}

namespace {

// SipHash of a message's reading, with fixed keys: a fingerprint, not a secret.
template <typename... Arrays>
std::uint64_t hash_readings(const Arrays&... arrays) {
  // Each array's element bytes are appended in argument order, so hashing (a, b) and (b, a)
  // differs; the arrays must hold their elements contiguously behind data().
  std::vector<std::byte> bytes;
  const auto add = [&](const auto& array) {
    const auto* data = reinterpret_cast<const std::byte*>(array.data());
    bytes.insert(bytes.end(), data, data + sizeof(array[0]) * array.size());
  };
  (add(arrays), ...);
  return ostrel_core::siphash<1, 3>(0x6f7374726c66707dull, 0x7374616d70736a75ull, bytes);
}

}  // namespace

// The angular velocity alone: the front end's AHRS writes its own orientation (and, in some modes,
// acceleration) into every sample before it is judged, so a sample sent again differs in those.
std::uint64_t fingerprint(const ostrel_core::ImuMessage& m) { return hash_readings(m.angular_velocity); }

// Both velocities are hashed, so an odometry sample repeats only if its linear and angular
// velocity match bit for bit.
std::uint64_t fingerprint(const ostrel_core::OdometryMessage& m) {
  return hash_readings(m.linear_velocity, m.angular_velocity);
}

std::uint64_t fingerprint(const FilteredCloud& c) {
  const DecodedCloud& cloud = c.cloud;
  // Two clouds with the same count, first and last times and end points but different interior
  // points give one fingerprint.
  const std::array<double, 3> summary{static_cast<double>(cloud.points.size()), cloud.first_time, cloud.last_time};
  std::array<float, 10> ends{};
  if (!cloud.points.empty()) {
    for (const ostrel_core::PointXYZIT* p : {&cloud.points.front(), &cloud.points.back()}) {
      // For a one-point cloud, front and back are the same address, so both passes write offset 0
      // and ends[5..9] stay zero; an empty cloud leaves all ten zero.
      const std::size_t at = p == &cloud.points.front() ? 0 : 5;
      ends[at] = p->x;
      ends[at + 1] = p->y;
      ends[at + 2] = p->z;
      ends[at + 3] = p->intensity;
      ends[at + 4] = p->timestamp;
    }
  }
  return hash_readings(summary, ends);
}

}  // namespace tovara
