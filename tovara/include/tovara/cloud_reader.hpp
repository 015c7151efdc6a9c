#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel_core/error.hpp"
#include "ostrel_core/messages.hpp"
#include "ostrel_core/point_types.hpp"

// Reading the points of a PointCloud2-shaped message in the field layout of a point type.
namespace tovara {

// Why a message cannot be read in a point type's layout. The message text is the one the
// filtering thread logs; the kind and the missing names let the caller decide on a fallback
// without parsing that text.
class CloudDecodeError : public ostrel_core::Error {
 public:
  enum class Kind : std::uint8_t { MissingFields, UnsupportedDatatype, LengthMismatch };

  static CloudDecodeError missing_fields(std::vector<std::string> names);
  static CloudDecodeError unsupported_datatype(std::uint8_t code);
  static CloudDecodeError length_mismatch();

  Kind kind() const { return kind_; }
  // The layout names the message lacks, in layout order (MissingFields only).
  const std::vector<std::string>& missing_names() const { return missing_names_; }
  bool misses(std::string_view name) const;

 private:
  CloudDecodeError(Kind kind, const std::string& message, std::vector<std::string> missing_names);

  Kind kind_;
  std::vector<std::string> missing_names_;
};

namespace detail {

// Whether data stored in `order` is already in this machine's byte order.
inline bool is_host_order(ostrel_core::ByteOrder order) {
  return (order == ostrel_core::ByteOrder::Little) == (std::endian::native == std::endian::little);
}

// Point count and step of a message whose data holds exactly count × step bytes and whose
// step covers every field (fields_end: the largest offset + width). Throws the length error.
struct CloudGeometry {
  std::size_t point_count = 0;
  std::size_t point_step = 0;
};
CloudGeometry check_cloud_geometry(const ostrel_core::PointCloudMessage& message, std::uint64_t fields_end);

// A field of type Field from the cloud bytes at `at`: `width` bytes (the message datatype's),
// zero-filled to eight, of which the first sizeof(Field) are read in the cloud's byte order.
template <typename Field>
Field read_value(const std::uint8_t* at, std::uint8_t width, ostrel_core::ByteOrder order) {
  std::array<std::uint8_t, 8> image{};
  switch (width) {  // constant sizes, so that each copy is a single load
    case 1: std::memcpy(image.data(), at, 1); break;
    case 2: std::memcpy(image.data(), at, 2); break;
    case 4: std::memcpy(image.data(), at, 4); break;
    default: std::memcpy(image.data(), at, 8); break;
  }
  using Bits = std::conditional_t<sizeof(Field) == 1, std::uint8_t,
                                  std::conditional_t<sizeof(Field) == 4, std::uint32_t, std::uint64_t>>;
  static_assert(sizeof(Bits) == sizeof(Field));
  Bits bits;
  std::memcpy(&bits, image.data(), sizeof bits);
  const bool host_order = is_host_order(order);
  if constexpr (sizeof(Bits) == 4) {
    if (!host_order) bits = __builtin_bswap32(bits);
  } else if constexpr (sizeof(Bits) == 8) {
    if (!host_order) bits = __builtin_bswap64(bits);
  }
  return std::bit_cast<Field>(bits);
}

}  // namespace detail

// A validated view of one message for the point type P: for each named field of P's layout,
// in layout order, the offset and datatype of the message field of that name. It owns
// nothing: the message must outlive the reader.
template <ostrel_core::CloudPoint P>
class CloudReader {
 public:
  static constexpr std::size_t kFieldCount = ostrel_core::field_count_v<P>;

  // Locates every layout name among the message's fields (first match in message order)
  // and checks that every point lies inside the data. Throws CloudDecodeError.
  static CloudReader open(const ostrel_core::PointCloudMessage& message);

  std::size_t size() const { return point_count_; }
  std::size_t point_step() const { return point_step_; }
  ostrel_core::ByteOrder byte_order() const { return byte_order_; }
  std::uint32_t offset(std::size_t field) const { return offsets_[field]; }
  ostrel_core::CloudDatatype datatype(std::size_t field) const { return datatypes_[field]; }

  // True when every field has the width of P's field and the cloud is in the host's byte
  // order: a field is then its bytes as they stand, and read_point<true> reads it so.
  bool native_layout() const { return native_layout_; }

  // Point i in P's fields, as from_cloud_point(read(i)) gives it, without the intermediate
  // record: the main road of every cloud. `Native` may be true only for a native layout.
  template <bool Native = false>
  P read_point(std::size_t i) const {
    P point{};
    const std::uint8_t* record = data_ + i * point_step_;
    std::size_t f = 0;
    std::apply(
        [&](auto... members) {
          ((point.*members = read_field<Native, std::remove_cvref_t<decltype(point.*members)>>(record, f), ++f), ...);
        },
        P::fields());
    return point;
  }

  // The raw values of point i (0 ≤ i < size()), each field read with its message datatype's
  // width and zero-filled to eight bytes.
  ostrel_core::DecodedCloudPoint read(std::size_t i) const {
    ostrel_core::DecodedCloudPoint decoded;
    decoded.size = static_cast<std::uint8_t>(kFieldCount);
    const std::uint8_t* record = data_ + i * point_step_;
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      ostrel_core::CloudFieldValue& value = decoded.values[f];
      std::memcpy(value.bytes.data(), record + offsets_[f], widths_[f]);
      value.byte_order = byte_order_;
      value.datatype = datatypes_[f];
    }
    return decoded;
  }

 private:
  CloudReader() = default;

  template <bool Native, typename Field>
  Field read_field(const std::uint8_t* record, std::size_t f) const {
    if constexpr (Native) {
      Field value;
      std::memcpy(&value, record + offsets_[f], sizeof value);
      return value;
    } else {
      return detail::read_value<Field>(record + offsets_[f], widths_[f], byte_order_);
    }
  }

  std::array<std::uint32_t, kFieldCount> offsets_{};
  std::array<ostrel_core::CloudDatatype, kFieldCount> datatypes_{};
  std::array<std::uint8_t, kFieldCount> widths_{};
  std::size_t point_count_ = 0;
  std::size_t point_step_ = 0;
  ostrel_core::ByteOrder byte_order_ = ostrel_core::ByteOrder::Little;
  bool native_layout_ = false;
  const std::uint8_t* data_ = nullptr;
};

template <ostrel_core::CloudPoint P>
CloudReader<P> CloudReader<P>::open(const ostrel_core::PointCloudMessage& message) {
  constexpr auto names = ostrel_core::layout_names<P>();
  CloudReader reader;
  std::vector<std::string> missing;
  std::uint64_t fields_end = 0;
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    const ostrel_core::PointCloud2Field* found = nullptr;
    for (const auto& field : message.fields) {
      if (field.name == names[f]) {
        found = &field;
        break;
      }
    }
    if (found == nullptr) {
      missing.emplace_back(names[f]);
      continue;
    }
    const std::size_t width = ostrel_core::datatype_width(found->datatype);
    if (width == 0) throw CloudDecodeError::unsupported_datatype(found->datatype);
    reader.offsets_[f] = found->offset;
    reader.datatypes_[f] = static_cast<ostrel_core::CloudDatatype>(found->datatype);
    reader.widths_[f] = static_cast<std::uint8_t>(width);
    fields_end = std::max<std::uint64_t>(fields_end, std::uint64_t{found->offset} + width);
  }
  if (!missing.empty()) throw CloudDecodeError::missing_fields(std::move(missing));

  const detail::CloudGeometry geometry = detail::check_cloud_geometry(message, fields_end);
  reader.point_count_ = geometry.point_count;
  reader.point_step_ = geometry.point_step;
  reader.byte_order_ = message.byte_order;
  reader.data_ = message.data.data();
  const bool host_order = detail::is_host_order(message.byte_order);
  std::size_t f = 0;
  bool widths_match = true;
  std::apply(
      [&](auto... members) {
        ((widths_match = widths_match && reader.widths_[f] == sizeof(std::declval<P&>().*members), ++f), ...);
      },
      P::fields());
  reader.native_layout_ = host_order && widths_match;
  return reader;
}

}  // namespace tovara
