/*
 * Builds the errors raised when a point cloud message cannot be decoded, and checks that a
 * message's data is as long as its geometry says. Each factory returns a CloudDecodeError through
 * the one constructor, with a kind, a formatted message and, only for missing fields, the list of
 * names. misses() lets a caller ask whether a given field was among those names.
 * check_cloud_geometry throws length_mismatch() unless width × height × point_step, computed
 * without overflow, equals the buffer size.
 */
#include "tovara/cloud_reader.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tovara {

CloudDecodeError::CloudDecodeError(Kind kind, const std::string& message, std::vector<std::string> missing_names)
    : ostrel_core::Error(message), kind_(kind), missing_names_(std::move(missing_names)) {}

// Quotes each name and joins them with commas: names {"x", "t"} give ["x", "t"], and an empty
// vector gives [].
CloudDecodeError CloudDecodeError::missing_fields(std::vector<std::string> names) {
  std::string list = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += '"';
    list += names[i];
    list += '"';
  }
  list += ']';
  // The names are kept alongside the text, so misses() can look one up after the message is
  // formatted.
  return {Kind::MissingFields, fmt::format("Some fields are not found in the message: {}", list), std::move(names)};
}

CloudDecodeError CloudDecodeError::unsupported_datatype(std::string_view name, std::uint8_t code,
                                                       std::string_view taken) {
  return {Kind::UnsupportedDatatype,
          fmt::format("The field \"{}\" is declared with the datatype code {}, which no PointCloud2 field has (the "
                      "codes run from 1, INT8, to 8, FLOAT64): the layout takes {} there",
                      name, code, taken),
          {}};
}

CloudDecodeError CloudDecodeError::datatype_not_taken(std::string_view name, std::uint8_t code,
                                                     std::string_view taken) {
  return {Kind::FieldNotTaken,
          fmt::format("The field \"{}\" is declared as {}, whose values the layout cannot read without changing their "
                      "meaning: it takes {} there",
                      name, datatype_name(code), taken),
          {}};
}

CloudDecodeError CloudDecodeError::count_not_taken(std::string_view name, std::uint32_t count, std::string_view taken) {
  return {Kind::FieldNotTaken,
          fmt::format("The field \"{}\" is declared with a count of {}, and the layout reads one value there, of {}",
                      name, count, taken),
          {}};
}

CloudDecodeError CloudDecodeError::length_mismatch() {
  return {Kind::LengthMismatch,
          "The length of the byte buffer in the message does not match the expected length computed from the "
          "fields, indicating a corrupted or malformed message.",
          {}};
}

CloudDecodeError CloudDecodeError::field_past_step(std::string_view name, std::uint32_t offset, std::uint8_t code,
                                                   std::uint32_t point_step) {
  // Summed in 64 bits, so an offset near the 32-bit limit plus the field's width cannot wrap and
  // report a small end byte.
  const std::uint64_t end = std::uint64_t{offset} + ostrel_core::datatype_width(code);
  return {Kind::FieldPastStep,
          fmt::format("The field \"{}\" runs past the end of each point: its {} value at offset {} ends at byte {}, "
                      "and each point is point_step = {} bytes long",
                      name, datatype_name(code), offset, end, point_step),
          {}};
}

bool CloudDecodeError::misses(std::string_view name) const {
  // An exact, linear match; every kind but MissingFields is built with an empty list, so it
  // answers false for them.
  return std::find(missing_names_.begin(), missing_names_.end(), name) != missing_names_.end();
}

namespace detail {

CloudGeometry check_cloud_geometry(const ostrel_core::PointCloudMessage& message) {
  // Every product is checked, so a message cannot make the reader step outside its data.
  std::uint64_t points = 0;
  std::uint64_t bytes = 0;
  // Both sides are widened before multiplying, and || skips the second product once the first
  // overflows. Example: width 1024, height 64 and point_step 32 give 65536 points and 2097152
  // bytes.
  const bool overflows = __builtin_mul_overflow(std::uint64_t{message.width}, std::uint64_t{message.height}, &points) ||
                         __builtin_mul_overflow(points, std::uint64_t{message.point_step}, &bytes);
  // An overflowing product counts as a length mismatch, since no buffer's size could equal it.
  if (overflows || bytes != message.data.size()) throw CloudDecodeError::length_mismatch();
  return {static_cast<std::size_t>(points), message.point_step};
}

}  // namespace detail
}  // namespace tovara
