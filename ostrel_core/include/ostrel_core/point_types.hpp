#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

// The processed point and the vendor point layouts in which clouds arrive.
namespace ostrel_core {

// PointCloud2 datatype codes.
enum class CloudDatatype : std::uint8_t {
  Int8 = 1,
  UInt8 = 2,
  Int16 = 3,
  UInt16 = 4,
  Int32 = 5,
  UInt32 = 6,
  Float32 = 7,
  Float64 = 8,
};

// Width in bytes of a datatype code; 0 for a code outside 1..8.
constexpr std::size_t datatype_width(std::uint8_t code) {
  switch (code) {
    case 1:
    case 2: return 1;
    case 3:
    case 4: return 2;
    case 5:
    case 6:
    case 7: return 4;
    case 8: return 8;
    default: return 0;
  }
}
constexpr std::size_t datatype_width(CloudDatatype type) { return datatype_width(static_cast<std::uint8_t>(type)); }

// Byte order of cloud data; the numeric values match the messages' byte-order flag.
enum class ByteOrder : std::uint8_t { Big = 0, Little = 1 };

// One entry of a point type's cloud layout: a named field or a run of padding bytes.
struct CloudLayoutEntry {
  std::string_view name;                  // empty for padding
  std::optional<CloudDatatype> datatype;  // absent for padding
  std::uint32_t size = 0;                 // bytes
  std::uint32_t count = 0;                // 1 for a field, 0 for padding

  static constexpr CloudLayoutEntry field(std::string_view name, CloudDatatype type) {
    return {name, type, static_cast<std::uint32_t>(datatype_width(type)), 1};
  }
  static constexpr CloudLayoutEntry padding(std::uint32_t bytes) { return {{}, std::nullopt, bytes, 0}; }

  constexpr bool is_padding() const { return !datatype.has_value(); }
  friend constexpr bool operator==(const CloudLayoutEntry&, const CloudLayoutEntry&) = default;
};

// One field of one cloud point as it stands in the cloud: its bytes (zero-filled to 8), the
// cloud's byte order and the cloud field's datatype.
struct CloudFieldValue {
  std::array<std::uint8_t, 8> bytes{};
  ByteOrder byte_order = ByteOrder::Little;
  CloudDatatype datatype = CloudDatatype::Float32;

  friend bool operator==(const CloudFieldValue&, const CloudFieldValue&) = default;
};

// A cloud point as the raw values of a point type's named fields, in layout order.
struct DecodedCloudPoint {
  static constexpr std::size_t kMaxValues = 5;
  std::array<CloudFieldValue, kMaxValues> values{};
  std::uint8_t size = 0;

  friend bool operator==(const DecodedCloudPoint&, const DecodedCloudPoint&) = default;
};

// ---------------------------------------------------------------------------------------
// Point types. Each declares `fields()` (its value members in declaration order) and
// `layout()` (its PointCloud2 layout); the conversions below are written once for all.

using DT = CloudDatatype;
using LE = CloudLayoutEntry;

// The processed point: the unit of every cloud after decoding, on the CPU and in GPU
// buffers, copied as raw bytes. Its memory order is fixed.
struct PointXYZIT {
  float x = 0, y = 0, z = 0, intensity = 0, timestamp = 0;

  static constexpr auto fields() {
    return std::tuple{&PointXYZIT::x, &PointXYZIT::y, &PointXYZIT::z, &PointXYZIT::intensity, &PointXYZIT::timestamp};
  }
  static constexpr auto layout() {
    return std::array{LE::field("x", DT::Float32), LE::field("y", DT::Float32), LE::field("z", DT::Float32),
                      LE::field("intensity", DT::Float32), LE::field("timestamp", DT::Float32)};
  }
  friend bool operator==(const PointXYZIT&, const PointXYZIT&) = default;
};
static_assert(sizeof(PointXYZIT) == 20);
static_assert(offsetof(PointXYZIT, x) == 0 && offsetof(PointXYZIT, y) == 4 && offsetof(PointXYZIT, z) == 8 &&
              offsetof(PointXYZIT, intensity) == 12 && offsetof(PointXYZIT, timestamp) == 16);
static_assert(std::is_trivially_copyable_v<PointXYZIT> && std::is_standard_layout_v<PointXYZIT>);

struct VelodynePoint {
  float x = 0, y = 0, z = 0, intensity = 0, time = 0;  // time: seconds
  static constexpr auto fields() {
    return std::tuple{&VelodynePoint::x, &VelodynePoint::y, &VelodynePoint::z, &VelodynePoint::intensity,
                      &VelodynePoint::time};
  }
  static constexpr auto layout() {
    return std::array{LE::field("x", DT::Float32), LE::field("y", DT::Float32), LE::field("z", DT::Float32),
                      LE::field("intensity", DT::Float32), LE::field("time", DT::Float32)};
  }
  friend bool operator==(const VelodynePoint&, const VelodynePoint&) = default;
};

struct VelodynePointNoIntensity {
  float x = 0, y = 0, z = 0, time = 0;
  static constexpr auto fields() {
    return std::tuple{&VelodynePointNoIntensity::x, &VelodynePointNoIntensity::y, &VelodynePointNoIntensity::z,
                      &VelodynePointNoIntensity::time};
  }
  static constexpr auto layout() {
    return std::array{LE::field("x", DT::Float32), LE::field("y", DT::Float32), LE::field("z", DT::Float32),
                      LE::field("time", DT::Float32)};
  }
  friend bool operator==(const VelodynePointNoIntensity&, const VelodynePointNoIntensity&) = default;
};

struct OusterPoint {
  float x = 0, y = 0, z = 0, intensity = 0;
  std::uint32_t t = 0;  // nanoseconds
  static constexpr auto fields() {
    return std::tuple{&OusterPoint::x, &OusterPoint::y, &OusterPoint::z, &OusterPoint::intensity, &OusterPoint::t};
  }
  static constexpr auto layout() {
    return std::array{LE::field("x", DT::Float32), LE::field("y", DT::Float32), LE::field("z", DT::Float32),
                      LE::field("intensity", DT::Float32), LE::field("t", DT::UInt32)};
  }
  friend bool operator==(const OusterPoint&, const OusterPoint&) = default;
};

struct OusterPointNoIntensity {
  float x = 0, y = 0, z = 0;
  std::uint32_t t = 0;
  static constexpr auto fields() {
    return std::tuple{&OusterPointNoIntensity::x, &OusterPointNoIntensity::y, &OusterPointNoIntensity::z,
                      &OusterPointNoIntensity::t};
  }
  static constexpr auto layout() {
    return std::array{LE::field("x", DT::Float32), LE::field("y", DT::Float32), LE::field("z", DT::Float32),
                      LE::field("t", DT::UInt32)};
  }
  friend bool operator==(const OusterPointNoIntensity&, const OusterPointNoIntensity&) = default;
};

// The time comes before the intensity in this layout.
struct LivoxPoint {
  float x = 0, y = 0, z = 0;
  std::uint32_t t = 0;  // nanoseconds
  std::uint32_t intensity = 0;
  static constexpr auto fields() {
    return std::tuple{&LivoxPoint::x, &LivoxPoint::y, &LivoxPoint::z, &LivoxPoint::t, &LivoxPoint::intensity};
  }
  static constexpr auto layout() {
    return std::array{LE::field("x", DT::Float32), LE::field("y", DT::Float32), LE::field("z", DT::Float32),
                      LE::field("t", DT::UInt32), LE::field("intensity", DT::UInt32)};
  }
  friend bool operator==(const LivoxPoint&, const LivoxPoint&) = default;
};

struct LivoxPointNoIntensity {
  float x = 0, y = 0, z = 0;
  std::uint32_t t = 0;
  static constexpr auto fields() {
    return std::tuple{&LivoxPointNoIntensity::x, &LivoxPointNoIntensity::y, &LivoxPointNoIntensity::z,
                      &LivoxPointNoIntensity::t};
  }
  static constexpr auto layout() {
    return std::array{LE::field("x", DT::Float32), LE::field("y", DT::Float32), LE::field("z", DT::Float32),
                      LE::field("t", DT::UInt32)};
  }
  friend bool operator==(const LivoxPointNoIntensity&, const LivoxPointNoIntensity&) = default;
};

struct LivoxMid360Point {
  float x = 0, y = 0, z = 0, intensity = 0;
  double timestamp = 0;  // nanoseconds
  static constexpr auto fields() {
    return std::tuple{&LivoxMid360Point::x, &LivoxMid360Point::y, &LivoxMid360Point::z,
                      &LivoxMid360Point::intensity, &LivoxMid360Point::timestamp};
  }
  static constexpr auto layout() {
    return std::array{LE::padding(8),
                      LE::field("x", DT::Float32),
                      LE::field("y", DT::Float32),
                      LE::field("z", DT::Float32),
                      LE::field("intensity", DT::Float32),
                      LE::field("timestamp", DT::Float64),
                      LE::padding(16)};
  }
  friend bool operator==(const LivoxMid360Point&, const LivoxMid360Point&) = default;
};

struct LivoxMid360PointNoIntensity {
  float x = 0, y = 0, z = 0;
  double timestamp = 0;
  static constexpr auto fields() {
    return std::tuple{&LivoxMid360PointNoIntensity::x, &LivoxMid360PointNoIntensity::y,
                      &LivoxMid360PointNoIntensity::z, &LivoxMid360PointNoIntensity::timestamp};
  }
  static constexpr auto layout() {
    return std::array{LE::padding(8),          LE::field("x", DT::Float32),          LE::field("y", DT::Float32),
                      LE::field("z", DT::Float32), LE::field("timestamp", DT::Float64), LE::padding(16)};
  }
  friend bool operator==(const LivoxMid360PointNoIntensity&, const LivoxMid360PointNoIntensity&) = default;
};

struct RobosensePoint {
  float x = 0, y = 0, z = 0;
  std::uint8_t intensity = 0;
  double timestamp = 0;  // seconds
  static constexpr auto fields() {
    return std::tuple{&RobosensePoint::x, &RobosensePoint::y, &RobosensePoint::z, &RobosensePoint::intensity,
                      &RobosensePoint::timestamp};
  }
  static constexpr auto layout() {
    return std::array{LE::padding(8),
                      LE::field("x", DT::Float32),
                      LE::field("y", DT::Float32),
                      LE::field("z", DT::Float32),
                      LE::field("intensity", DT::UInt8),
                      LE::field("timestamp", DT::Float64),
                      LE::padding(16)};
  }
  friend bool operator==(const RobosensePoint&, const RobosensePoint&) = default;
};

struct RobosensePointNoIntensity {
  float x = 0, y = 0, z = 0;
  double timestamp = 0;
  static constexpr auto fields() {
    return std::tuple{&RobosensePointNoIntensity::x, &RobosensePointNoIntensity::y, &RobosensePointNoIntensity::z,
                      &RobosensePointNoIntensity::timestamp};
  }
  static constexpr auto layout() {
    return std::array{LE::padding(8),          LE::field("x", DT::Float32),          LE::field("y", DT::Float32),
                      LE::field("z", DT::Float32), LE::field("timestamp", DT::Float64), LE::padding(16)};
  }
  friend bool operator==(const RobosensePointNoIntensity&, const RobosensePointNoIntensity&) = default;
};

template <typename P>
concept CloudPoint = requires {
  P::fields();
  P::layout();
};

// Number of value fields of a point type (the size of its decoded point).
template <CloudPoint P>
inline constexpr std::size_t field_count_v = std::tuple_size_v<decltype(P::fields())>;

// The type's layout entries in order, padding included.
template <CloudPoint P>
std::vector<CloudLayoutEntry> cloud_layout() {
  constexpr auto entries = P::layout();
  return {entries.begin(), entries.end()};
}

// The names of the layout's named entries, in order.
template <CloudPoint P>
constexpr auto layout_names() {
  constexpr auto entries = P::layout();
  std::array<std::string_view, field_count_v<P>> names{};
  std::size_t n = 0;
  for (const auto& entry : entries) {
    if (!entry.is_padding()) names[n++] = entry.name;
  }
  return names;
}

// The datatypes of the layout's named entries, in order.
template <CloudPoint P>
constexpr auto layout_datatypes() {
  constexpr auto entries = P::layout();
  std::array<CloudDatatype, field_count_v<P>> datatypes{};
  std::size_t n = 0;
  for (const auto& entry : entries) {
    if (!entry.is_padding()) datatypes[n++] = *entry.datatype;
  }
  return datatypes;
}

namespace detail {

template <typename Field>
Field read_field(const CloudFieldValue& value) {
  constexpr std::size_t width = sizeof(Field);
  using Bits = std::conditional_t<width == 1, std::uint8_t,
                                  std::conditional_t<width == 4, std::uint32_t, std::uint64_t>>;
  Bits bits = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t shift = value.byte_order == ByteOrder::Little ? 8 * i : 8 * (width - 1 - i);
    bits |= static_cast<Bits>(static_cast<Bits>(value.bytes[i]) << shift);
  }
  return std::bit_cast<Field>(bits);
}

template <typename Field>
constexpr CloudDatatype datatype_of() {
  if constexpr (std::is_same_v<Field, float>) return CloudDatatype::Float32;
  else if constexpr (std::is_same_v<Field, double>) return CloudDatatype::Float64;
  else if constexpr (std::is_same_v<Field, std::uint32_t>) return CloudDatatype::UInt32;
  else {
    static_assert(std::is_same_v<Field, std::uint8_t>);
    return CloudDatatype::UInt8;
  }
}

template <typename Field>
CloudFieldValue write_field(Field field) {
  CloudFieldValue value;
  value.byte_order = ByteOrder::Little;
  value.datatype = datatype_of<Field>();
  std::memcpy(value.bytes.data(), &field, sizeof(Field));
  if constexpr (std::endian::native == std::endian::big) {
    std::reverse(value.bytes.begin(), value.bytes.begin() + sizeof(Field));
  }
  return value;
}

}  // namespace detail

// Builds the point from the decoded values: field i takes value i's bytes, reinterpreted in
// the value's byte order. There is no numeric conversion: a u32 field read from a FLOAT32
// cloud field holds the float's bits.
template <CloudPoint P>
P from_cloud_point(const DecodedCloudPoint& decoded) {
  P point{};
  std::apply(
      [&](auto... members) {
        std::size_t i = 0;
        ((point.*members = detail::read_field<std::remove_cvref_t<decltype(point.*members)>>(decoded.values[i++])),
         ...);
      },
      P::fields());
  return point;
}

// The point's fields as little-endian values of their own datatypes.
template <CloudPoint P>
DecodedCloudPoint to_cloud_point(const P& point) {
  DecodedCloudPoint decoded;
  std::apply([&](auto... members) { ((decoded.values[decoded.size++] = detail::write_field(point.*members)), ...); },
             P::fields());
  return decoded;
}

}  // namespace ostrel_core
