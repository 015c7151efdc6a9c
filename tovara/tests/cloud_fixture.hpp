#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/point_types.hpp"

// Builds PointCloud2-shaped messages byte by byte, independently of the reader under test.
namespace tovara::testing {

using ostrel_core::ByteOrder;
using ostrel_core::PointCloud2Field;
using ostrel_core::PointCloudMessage;

// Writes the value's bytes at data[at], most significant first for big-endian clouds.
template <typename T>
void put(std::vector<std::uint8_t>& data, std::size_t at, T value, ByteOrder order) {
  using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                  std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                     std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  const auto bits = std::bit_cast<Bits>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t shift = order == ByteOrder::Little ? 8 * i : 8 * (sizeof(T) - 1 - i);
    data[at + i] = static_cast<std::uint8_t>(bits >> shift);
  }
}

inline PointCloudMessage empty_message(std::vector<PointCloud2Field> fields, std::uint32_t step, std::uint32_t count,
                                       ByteOrder order = ByteOrder::Little) {
  PointCloudMessage message;
  message.stamp_sec = 1700000000;
  message.stamp_nanosec = 250000000;
  message.frame_id = "lidar";
  message.width = count;
  message.height = 1;
  message.fields = std::move(fields);
  message.byte_order = order;
  message.point_step = step;
  message.row_step = step * count;
  message.data.assign(std::size_t{step} * count, 0);
  return message;
}

// The message fields of P's layout at the offsets the layout's entries give (padding
// included), and the resulting point step.
template <ostrel_core::CloudPoint P>
std::pair<std::vector<PointCloud2Field>, std::uint32_t> layout_fields() {
  std::vector<PointCloud2Field> fields;
  std::uint32_t offset = 0;
  for (const auto& entry : P::layout()) {
    if (!entry.is_padding()) {
      fields.push_back({std::string(entry.name), offset, static_cast<std::uint8_t>(*entry.datatype), 1});
    }
    offset += entry.size;
  }
  return {fields, offset};
}

// A message holding the points in P's own layout.
template <ostrel_core::CloudPoint P>
PointCloudMessage pack(const std::vector<P>& points, ByteOrder order = ByteOrder::Little) {
  const auto layout = layout_fields<P>();
  const std::vector<PointCloud2Field>& fields = layout.first;
  const std::uint32_t step = layout.second;
  PointCloudMessage message = empty_message(fields, step, static_cast<std::uint32_t>(points.size()), order);
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::size_t f = 0;
    std::apply([&](auto... members) { ((put(message.data, i * step + fields[f++].offset, points[i].*members, order)), ...); },
               P::fields());
  }
  return message;
}

// Ouster records (x, y, z, intensity f32, t u32 nanoseconds) in the layout the Python
// module builds for arrays: 20 bytes, little-endian.
struct OusterRecord {
  float x, y, z, intensity;
  std::uint32_t t;
};
inline PointCloudMessage ouster_message(const std::vector<OusterRecord>& records) {
  std::vector<ostrel_core::OusterPoint> points;
  for (const auto& r : records) points.push_back({r.x, r.y, r.z, r.intensity, r.t});
  return pack(points);
}

}  // namespace tovara::testing
