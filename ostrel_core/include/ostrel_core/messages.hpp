#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_core/point_types.hpp"

// The sensor messages as the caller gave them, handed by value to the front end.
namespace ostrel_core {

// Seconds + nanoseconds / 1e9 in double precision; nanoseconds of 1e9 or more count as
// more than a second.
inline double stamp_seconds(std::int32_t sec, std::uint32_t nanosec) {
  return static_cast<double>(sec) + static_cast<double>(nanosec) / 1e9;
}

// A stamp as the messages carry it: whole seconds and the nanoseconds of the second.
struct Stamp {
  std::int32_t sec = 0;
  std::uint32_t nanosec = 0;  // below 1e9
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The stamp `offset` seconds after (sec, nanosec), to the nearest nanosecond, in integer
// arithmetic (no rounding of the whole stamp through a double); nothing when `offset` is not
// finite or the result does not fit the seconds field.
std::optional<Stamp> stamp_after(std::int32_t sec, std::uint32_t nanosec, double offset);

struct PointCloud2Field {
  std::string name;
  std::uint32_t offset = 0;
  std::uint8_t datatype = 0;  // PointCloud2 code; any value passes through
  std::uint32_t count = 1;
  friend bool operator==(const PointCloud2Field&, const PointCloud2Field&) = default;
};

enum class Density : std::uint8_t { Sparse = 0, Dense = 1 };

struct PointCloudMessage {
  std::uint32_t seq = 0;
  std::int32_t stamp_sec = 0;
  std::uint32_t stamp_nanosec = 0;
  std::string frame_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<PointCloud2Field> fields;
  ByteOrder byte_order = ByteOrder::Little;
  std::uint32_t point_step = 0;
  std::uint32_t row_step = 0;
  std::vector<std::uint8_t> data;
  Density density = Density::Dense;

  double stamp() const { return stamp_seconds(stamp_sec, stamp_nanosec); }
};

struct ImuMessage {
  std::string frame_id;
  std::array<double, 4> orientation{1.0, 0.0, 0.0, 0.0};  // w, x, y, z
  std::array<double, 9> orientation_covariance{};
  std::array<double, 3> angular_velocity{};  // rad/s
  std::array<double, 9> angular_velocity_covariance{};
  std::array<double, 3> linear_acceleration{};  // m/s²
  std::array<double, 9> linear_acceleration_covariance{};
  std::int32_t stamp_sec = 0;
  std::uint32_t stamp_nanosec = 0;

  double stamp() const { return stamp_seconds(stamp_sec, stamp_nanosec); }
};

struct OdometryMessage {
  // Row by row over linear x, y, z then angular x, y, z.
  std::array<double, 36> twist_covariance{};
  std::array<double, 3> linear_velocity{};
  std::array<double, 3> angular_velocity{};
  std::int32_t stamp_sec = 0;
  std::uint32_t stamp_nanosec = 0;

  double stamp() const { return stamp_seconds(stamp_sec, stamp_nanosec); }
};

}  // namespace ostrel_core
