#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel_core/channel.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/messages.hpp"
#include "ostrel_core/point_types.hpp"
#include "tovara/registration_link.hpp"

// Samples, a scripted deskew callable and bounded waits for the front end's thread tests.
namespace tovara::testing {

using namespace std::chrono_literals;

// Long enough for a loaded CI machine; a healthy run never comes near it.
inline constexpr auto kPatience = 10s;
// How long a test watches for something that must not happen.
inline constexpr auto kQuietPeriod = 100ms;

inline std::int32_t whole_seconds(double t) { return static_cast<std::int32_t>(std::floor(t)); }
inline std::uint32_t nanoseconds(double t) {
  return static_cast<std::uint32_t>(std::llround((t - std::floor(t)) * 1e9));
}

inline ostrel_core::ImuMessage imu_at(double t, std::array<double, 3> rate = {0.0, 0.0, 0.0},
                                      std::array<double, 3> acc = {0.0, 0.0, 9.81}) {
  ostrel_core::ImuMessage m;
  m.frame_id = "imu";
  m.angular_velocity = rate;
  m.linear_acceleration = acc;
  m.stamp_sec = whole_seconds(t);
  m.stamp_nanosec = nanoseconds(t);
  return m;
}

// `count` IMU samples `step` seconds apart, the first at `first`.
inline std::vector<ostrel_core::ImuMessage> imu_run(double first, std::size_t count, double step) {
  std::vector<ostrel_core::ImuMessage> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(imu_at(first + static_cast<double>(i) * step));
  return out;
}

// The front end takes an IMU stream only once ten samples follow its first within a step (a
// lone stamp may be a glitch). A test whose scans start at `until` feeds these first: eleven
// samples 1/64 s apart, the last 1/64 s before `until`, so that none lies in a scan's span and
// any later sample up to 0.3 s (twenty of their periods) after them continues the stream.
inline constexpr std::size_t kImuLeadInSamples = 11;
inline constexpr double kImuLeadInStep = 1.0 / 64.0;
inline std::vector<ostrel_core::ImuMessage> imu_lead_in(double until) {
  return imu_run(until - static_cast<double>(kImuLeadInSamples) * kImuLeadInStep, kImuLeadInSamples, kImuLeadInStep);
}

// `tag` rides in the linear velocity, so that tests can tell samples with equal stamps apart.
inline ostrel_core::OdometryMessage odom_at(double t, double tag = 0.0) {
  ostrel_core::OdometryMessage m;
  m.linear_velocity = {tag, 0.0, 0.0};
  m.stamp_sec = whole_seconds(t);
  m.stamp_nanosec = nanoseconds(t);
  return m;
}

// Stamps in microseconds, rounded, for exact comparisons of sample lists.
template <typename Message>
std::vector<long long> stamps_us(const std::vector<Message>& messages) {
  std::vector<long long> out;
  for (const auto& m : messages) out.push_back(std::llround(m.stamp() * 1e6));
  return out;
}
inline long long us(double t) { return std::llround(t * 1e6); }

// What one call of the deskew callable received.
struct DeskewCall {
  std::vector<ostrel_core::ImuMessage> imu;
  std::vector<ostrel_core::OdometryMessage> odometry;
  double span_start = 0.0;
  bool new_time_base = false;
  double scan_start = 0.0;
  double last_point_time = 0.0;
  std::size_t point_count = 0;
  std::optional<std::size_t> full_point_count;
};

// A stand-in for registration's deskew: records its arguments and moves every point by
// `kShift` along x, so that a frame shows whether it went through the callable.
class ScriptedDeskew {
 public:
  static constexpr float kShift = 100.0f;

  // What the callable reports of a span: its scan's header stamp, as seconds carried, so that a
  // frame shows whose report it carries.
  static ostrel_core::SpanReport report_of(double scan_start) { return {.carried = scan_start}; }

  UndistortCallback callback() {
    return [state = state_](const std::vector<ostrel_core::ImuMessage>& imu,
                            const std::vector<ostrel_core::OdometryMessage>& odometry, double span_start,
                            bool new_time_base, double scan_start, double last_point_time,
                            std::vector<ostrel_core::PointXYZIT>& points,
                            std::optional<std::vector<ostrel_core::PointXYZIT>>& full) {
      for (auto& p : points) p.x += kShift;
      if (full) {
        for (auto& p : *full) p.x += kShift;
      }
      std::lock_guard<std::mutex> lock(state->mutex);
      state->calls.push_back({imu, odometry, span_start, new_time_base, scan_start, last_point_time, points.size(),
                              full ? std::optional<std::size_t>(full->size()) : std::nullopt});
      return report_of(scan_start);
    };
  }

  std::vector<DeskewCall> calls() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
  }
  // How many owners the callable's state has: 1 once every copy of the callable is gone.
  long owners() const { return state_.use_count(); }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<DeskewCall> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The next item, or a test failure after kPatience.
template <typename T>
std::optional<T> next_within(ostrel_core::Receiver<T>& receiver, std::chrono::milliseconds patience = kPatience) {
  ostrel_core::TryRecv<T> next = receiver.recv_timeout(patience);
  if (!next.has_item()) {
    ADD_FAILURE() << (next.is_empty() ? "nothing arrived in time" : "the queue closed");
    return std::nullopt;
  }
  return std::move(next.item);
}

// True when the queue reports closed within kPatience, after any items still queued (which
// are dropped).
template <typename T>
bool closes_within(ostrel_core::Receiver<T>& receiver) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    ostrel_core::TryRecv<T> next = receiver.recv_timeout(deadline - std::chrono::steady_clock::now());
    if (next.is_disconnected()) return true;
  }
  return false;
}

// True when nothing arrives for kQuietPeriod and the queue stays open.
template <typename T>
bool stays_quiet(ostrel_core::Receiver<T>& receiver) {
  return receiver.recv_timeout(kQuietPeriod).is_empty();
}

// Records of the capture with this level and target "tovara" whose message begins with
// `message` (a warning may add its figures after the text).
inline std::size_t count_records(const ostrel_core::log::Capture& capture, ostrel_core::log::Level level,
                                 const std::string& message) {
  std::size_t n = 0;
  for (const auto& record : capture.records(level, "tovara")) n += record.message.starts_with(message) ? 1 : 0;
  return n;
}

// Waits, bounded by kPatience, until the condition holds; for effects that leave no other trace
// than a log record.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits, bounded by kPatience, until the condition has held for kQuietPeriod without a break:
// for a state the front end's threads pass through on their way to it (a scan whose stamp is
// judged gives its place back until the cloud after it confirms it).
inline bool settles(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - since < kQuietPeriod) {
    if (!condition()) since = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace tovara::testing
