#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel_core/error.hpp"
#include "ostrel_core/messages.hpp"
#include "ostrel_core/numeric.hpp"
#include "ostrel_core/point_types.hpp"
#include "tovara/field_conversion.hpp"
#include "tovara/processed_point.hpp"

// Reading the points of a PointCloud2-shaped message in the field layout of a point type.
namespace tovara {

// Why a message cannot be read in a point type's layout. The message text is the one the
// filtering thread logs; the kind and the missing names let the caller decide on a fallback
// without parsing that text.
class CloudDecodeError : public ostrel_core::Error {
 public:
  enum class Kind : std::uint8_t { MissingFields, UnsupportedDatatype, FieldNotTaken, LengthMismatch, FieldPastStep };

  static CloudDecodeError missing_fields(std::vector<std::string> names);
  // A field declared with a code that is no PointCloud2 datatype; `taken`: what the layout takes
  // there.
  static CloudDecodeError unsupported_datatype(std::string_view name, std::uint8_t code, std::string_view taken);
  // A field declared with a datatype whose values would change their meaning in the layout's
  // field, or with other than one value; `taken`: what the layout takes there.
  static CloudDecodeError datatype_not_taken(std::string_view name, std::uint8_t code, std::string_view taken);
  static CloudDecodeError count_not_taken(std::string_view name, std::uint32_t count, std::string_view taken);
  // The data does not hold width × height points of point_step bytes.
  static CloudDecodeError length_mismatch();
  // A field whose value ends beyond the point step: it would be read from the next point.
  static CloudDecodeError field_past_step(std::string_view name, std::uint32_t offset, std::uint8_t code,
                                          std::uint32_t point_step);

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

// Point count and step of a message whose data holds exactly count × step bytes. Throws the
// length error.
struct CloudGeometry {
  std::size_t point_count = 0;
  std::size_t point_step = 0;
};
CloudGeometry check_cloud_geometry(const ostrel_core::PointCloudMessage& message);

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
  using Bits = std::conditional_t<
      sizeof(Field) == 1, std::uint8_t,
      std::conditional_t<sizeof(Field) == 2, std::uint16_t,
                         std::conditional_t<sizeof(Field) == 4, std::uint32_t, std::uint64_t>>>;
  static_assert(sizeof(Bits) == sizeof(Field));
  Bits bits;
  std::memcpy(&bits, image.data(), sizeof bits);
  const bool host_order = is_host_order(order);
  if constexpr (sizeof(Bits) == 2) {
    if (!host_order) bits = __builtin_bswap16(bits);
  } else if constexpr (sizeof(Bits) == 4) {
    if (!host_order) bits = __builtin_bswap32(bits);
  } else if constexpr (sizeof(Bits) == 8) {
    if (!host_order) bits = __builtin_bswap64(bits);
  }
  return std::bit_cast<Field>(bits);
}

// The number a field declared as `datatype` holds at `at`, in the cloud's byte order.
inline double read_number(const std::uint8_t* at, ostrel_core::CloudDatatype datatype, ostrel_core::ByteOrder order) {
  using DT = ostrel_core::CloudDatatype;
  switch (datatype) {
    case DT::Int8: return read_value<std::int8_t>(at, 1, order);
    case DT::UInt8: return read_value<std::uint8_t>(at, 1, order);
    case DT::Int16: return read_value<std::int16_t>(at, 2, order);
    case DT::UInt16: return read_value<std::uint16_t>(at, 2, order);
    case DT::Int32: return read_value<std::int32_t>(at, 4, order);
    case DT::UInt32: return read_value<std::uint32_t>(at, 4, order);
    case DT::Float32: return read_value<float>(at, 4, order);
    case DT::Float64: return read_value<double>(at, 8, order);
  }
  return 0.0;
}

}  // namespace detail

// How the points of a cloud are read, chosen once per cloud when it is opened: each field as it
// stands when every declared datatype is the layout's (plain copies in the host's byte order,
// byte-swapped reads in the other), or with the fields declared otherwise converted.
enum class CloudRoad : std::uint8_t { Native, Swapped, Converted, AsOpened };

// A validated view of one message for the point type P: for each named field of P's layout,
// in layout order, the offset and datatype of the message field of that name, and how its
// values enter the processed point. It owns nothing: the message must outlive the reader.
template <ostrel_core::CloudPoint P>
class CloudReader {
 public:
  static constexpr std::size_t kFieldCount = ostrel_core::field_count_v<P>;

  // Locates every layout name among the message's fields (first match in message order),
  // checks that each is declared as one value of a datatype the layout takes there and that
  // every point lies inside the data. Throws CloudDecodeError.
  static CloudReader open(const ostrel_core::PointCloudMessage& message);

  std::size_t size() const { return point_count_; }
  std::size_t point_step() const { return point_step_; }
  ostrel_core::ByteOrder byte_order() const { return byte_order_; }
  std::uint32_t offset(std::size_t field) const { return offsets_[field]; }
  ostrel_core::CloudDatatype datatype(std::size_t field) const { return datatypes_[field]; }

  // True when every field is declared with the datatype of P's field and the cloud is in the
  // host's byte order: a field is then its bytes as they stand, and read_point<true> reads it so.
  bool native_layout() const { return road_ == CloudRoad::Native; }
  CloudRoad road() const { return road_; }
  // Whether field `field` is declared with another datatype than the layout's, and converted.
  bool converted(std::size_t field) const { return conversions_[field].converted; }

  // Point i as the processed point, on the road `Road` (the reader's own, road(), unless
  // AsOpened, which looks it up): the main road of every cloud.
  template <CloudRoad Road = CloudRoad::AsOpened>
  ostrel_core::PointXYZIT processed_point(std::size_t i, double scan_stamp) const {
    if constexpr (Road == CloudRoad::AsOpened) {
      switch (road_) {
        case CloudRoad::Native: return processed_point<CloudRoad::Native>(i, scan_stamp);
        case CloudRoad::Converted: return processed_point<CloudRoad::Converted>(i, scan_stamp);
        default: return processed_point<CloudRoad::Swapped>(i, scan_stamp);
      }
    } else if constexpr (Road == CloudRoad::Converted) {
      return converted_point(i, scan_stamp);
    } else {
      return to_processed_point(read_point<Road == CloudRoad::Native>(i), scan_stamp);
    }
  }

  // Point i in P's fields, as from_cloud_point(read(i)) gives it, without the intermediate
  // record. `Native` may be true only for a native layout; on the converted road the
  // converted fields are not P's and must be read with processed_point.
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
  // How a field declared with another datatype than the layout's enters the processed point.
  struct FieldConversion {
    bool converted = false;
    FieldRole role = FieldRole::X;
    double scale = 1.0;
  };

  CloudReader() = default;

  // The fields declared as the layout's are read into P and processed as on the other roads;
  // the converted ones are read as the numbers they declare and set the processed point's
  // coordinate, normalised intensity or time themselves, in its units.
  ostrel_core::PointXYZIT converted_point(std::size_t i, double scan_stamp) const {
    P point{};
    const std::uint8_t* record = data_ + i * point_step_;
    std::size_t f = 0;
    std::apply(
        [&](auto... members) {
          ((conversions_[f].converted
                ? void()
                : void(point.*members = read_field<false, std::remove_cvref_t<decltype(point.*members)>>(record, f)),
            ++f),
           ...);
        },
        P::fields());
    ostrel_core::PointXYZIT processed = to_processed_point(point, scan_stamp);
    for (std::size_t c = 0; c < kFieldCount; ++c) {
      const FieldConversion& conversion = conversions_[c];
      if (!conversion.converted) continue;
      const float value = ostrel_core::narrow_to_float(
          detail::read_number(record + offsets_[c], datatypes_[c], byte_order_) * conversion.scale);
      switch (conversion.role) {
        case FieldRole::X: processed.x = value; break;
        case FieldRole::Y: processed.y = value; break;
        case FieldRole::Z: processed.z = value; break;
        case FieldRole::Intensity: processed.intensity = value / 255.0f; break;
        case FieldRole::Time: processed.timestamp = value; break;
      }
    }
    return processed;
  }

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
  std::array<FieldConversion, kFieldCount> conversions_{};
  std::size_t point_count_ = 0;
  std::size_t point_step_ = 0;
  ostrel_core::ByteOrder byte_order_ = ostrel_core::ByteOrder::Little;
  CloudRoad road_ = CloudRoad::Swapped;
  const std::uint8_t* data_ = nullptr;
};

template <ostrel_core::CloudPoint P>
CloudReader<P> CloudReader<P>::open(const ostrel_core::PointCloudMessage& message) {
  constexpr auto names = ostrel_core::layout_names<P>();
  constexpr auto layout_datatypes = ostrel_core::layout_datatypes<P>();
  CloudReader reader;
  std::vector<std::string> missing;
  bool any_converted = false;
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
    const FieldRole role = field_role(names[f]);
    const std::size_t width = ostrel_core::datatype_width(found->datatype);
    if (width == 0) {
      throw CloudDecodeError::unsupported_datatype(names[f], found->datatype, datatypes_taken(layout_datatypes[f], role));
    }
    const auto declared = static_cast<ostrel_core::CloudDatatype>(found->datatype);
    if (found->count != 1) {
      throw CloudDecodeError::count_not_taken(names[f], found->count, datatypes_taken(layout_datatypes[f], role));
    }
    if (declared != layout_datatypes[f]) {
      const std::optional<TakenDatatype> taken = taken_as(layout_datatypes[f], role, declared);
      if (!taken) {
        throw CloudDecodeError::datatype_not_taken(names[f], found->datatype,
                                                   datatypes_taken(layout_datatypes[f], role));
      }
      reader.conversions_[f] = {true, role, taken->scale};
      any_converted = true;
    }
    reader.offsets_[f] = found->offset;
    reader.datatypes_[f] = declared;
    reader.widths_[f] = static_cast<std::uint8_t>(width);
  }
  if (!missing.empty()) throw CloudDecodeError::missing_fields(std::move(missing));

  const detail::CloudGeometry geometry = detail::check_cloud_geometry(message);
  // Every field inside each point, so that no read steps into the next point or past the data.
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    if (std::uint64_t{reader.offsets_[f]} + reader.widths_[f] > geometry.point_step) {
      throw CloudDecodeError::field_past_step(names[f], reader.offsets_[f],
                                              static_cast<std::uint8_t>(reader.datatypes_[f]), message.point_step);
    }
  }
  reader.point_count_ = geometry.point_count;
  reader.point_step_ = geometry.point_step;
  reader.byte_order_ = message.byte_order;
  reader.data_ = message.data.data();
  if (any_converted) {
    reader.road_ = CloudRoad::Converted;
  } else {
    reader.road_ = detail::is_host_order(message.byte_order) ? CloudRoad::Native : CloudRoad::Swapped;
  }
  return reader;
}

}  // namespace tovara
