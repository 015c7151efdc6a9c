#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "random_draw.hpp"

// A stamped drive as the fuzz feeds it: three streams, each in its own order, with the faults
// already in their stamps.
namespace tovara::fuzz {

enum class Stream : std::uint8_t { Clouds = 0, Imu = 1, Odometry = 2 };

const char* stream_name(Stream stream);

struct Message {
  // As fed: seconds · 1e9 + nanoseconds of the message's stamp fields.
  std::int64_t stamp = 0;
  // The message's reading: two messages with the same stamp and reading are the same message
  // sent twice.
  std::int64_t reading = 0;
  // The time the message was taken, and when the sensor delivers it: seconds from the drive's
  // start, as they were before any fault.
  double time = 0.0;
  double arrival = 0.0;
  // Clouds: the scan number and the first and last point times (multiples of 1/512 s, so that
  // the span ends are exact in nanoseconds and in doubles alike).
  std::uint64_t scan_id = 0;
  std::int64_t first_time = 0;
  std::int64_t last_time = 0;
};

struct Drive {
  std::array<std::vector<Message>, 3> streams;  // by Stream
  std::size_t insert_only = 0;
  // Samples per second at most, for the memory bounds.
  double most_imu_rate = 0.0;
  double most_odometry_rate = 0.0;
  double lidar_rate = 0.0;
  // How long a stream's stamps fall silent at most (a fault's outage or pause), seconds: a
  // schedule that delays a stream beyond its lead less this cannot be told from a stop.
  std::array<double, 3> longest_silence{0.0, 0.0, 0.0};
  // How far ahead a stream's timeline jumps at most while it stays on its base (a clock step
  // forward, a burst ahead taken for a move), seconds: until the other streams follow, they seem
  // to lag by as much.
  double longest_jump_ahead = 0.0;
  // A case of the held-samples bound: a cloud stays in the filtering for the whole drive.
  bool cap_case = false;

  const std::vector<Message>& of(Stream s) const { return streams[static_cast<std::size_t>(s)]; }
  std::vector<Message>& of(Stream s) { return streams[static_cast<std::size_t>(s)]; }
};

// The stamp fields of a fed stamp.
struct StampFields {
  std::int32_t sec = 0;
  std::uint32_t nanosec = 0;
};
StampFields stamp_fields(std::int64_t stamp);
// The header stamp in seconds as the messages give it.
double stamp_seconds(std::int64_t stamp);

// Draws a drive and its faults; `description` names them. What `added` draws came to the fuzz
// later (odometry slower than 10 Hz, odometry that starts on one sample and pauses, clocks that
// step back after their detour, an IMU's clock stepping back further than the others' before
// every clock steps far, slow odometry stamped a period ahead for a while): from a
// sequence of its own, so that a seed draws the case it
// drew before unless `added` picks it. Without `added`, every seed draws its case as before.
Drive draw_drive(Draw& draw, Draw* added, std::string& description);

}  // namespace tovara::fuzz
