/*
 * Converts vimble Rhs values into plain C++ values for the loader: numbers, lengths, times, text,
 * vectors, matrices, 2-D points and ranges. Each reader descends Rhs, then Val, then NumVal or
 * UnitVal through get_if and stops at the first level that does not match, calling throw_mismatch
 * for a wrong shape or throwing a plain Error for a bad element. A unit value's stored number is
 * returned without further conversion here. Ranges go through range_ends, so "a..b" and a bare
 * ".." share one path, and each range reader picks its own values for open ends.
 */
#include "value_readers.hpp"

#include <limits>

#include "ostrel_config/words.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/numeric.hpp"
#include "ostrel_core/rotation_matrix.hpp"

namespace ostrel_core::config {
namespace {

using vimble::NumVal;
using vimble::Rhs;
using vimble::UnitVal;
using vimble::Val;

// nullptr for any Rhs that is not a Val, such as an array, range or path.
const Val* as_val(const Rhs& value) { return value.get_if<Val>(); }

std::optional<double> as_length(const Rhs& value) {
  const Val* val = as_val(value);
  if (val == nullptr) return std::nullopt;
  const UnitVal* unit = val->get_if<UnitVal>();
  if (unit == nullptr) return std::nullopt;
  if (const auto* length = unit->get_if<UnitVal::Length>()) return length->value;
  return std::nullopt;
}

// Only the Float kind counts: 1 fails where 1.0 passes, matching the forms that ask for a decimal
// point.
std::optional<double> as_float(const Val& val) {
  const NumVal* num = val.get_if<NumVal>();
  if (num == nullptr) return std::nullopt;
  if (const auto* f = num->get_if<NumVal::Float>()) return f->value;
  return std::nullopt;
}

std::optional<double> as_float(const Rhs& value) {
  const Val* val = as_val(value);
  return val == nullptr ? std::nullopt : as_float(*val);
}

const vimble::Rhs::Array& require_array(const Rhs& value, std::string_view key, std::string_view label) {
  const auto* array = value.get_if<Rhs::Array>();
  if (array == nullptr) throw_mismatch(key, label);
  return *array;
}

// A range's two ends; a bare ".." is open at both.
struct RangeEnds {
  const std::optional<Val>* start;
  const std::optional<Val>* end;
};

// A shared empty optional, so a FullRange can point both ends at something; RangeEnds holds
// pointers into the Rhs or into this, valid while the Rhs lives.
const std::optional<Val> kOpen;

std::optional<RangeEnds> range_ends(const Rhs& value) {
  if (const auto* range = value.get_if<Rhs::Range>()) return RangeEnds{&range->start, &range->end};
  if (value.is<Rhs::FullRange>()) return RangeEnds{&kOpen, &kOpen};
  return std::nullopt;
}

}  // namespace

void throw_mismatch(std::string_view key, std::string_view label) {
  // Example: key "gravity", label "f64" gives "Pattern mismatch for 'gravity'. Expected pattern
  // for type `f64`.".
  throw Error::format("Pattern mismatch for '{}'. Expected pattern for type `{}`.", key, label);
}

double read_length(const Rhs& value, std::string_view key, std::string_view label) {
  if (auto length = as_length(value)) return *length;
  throw_mismatch(key, label);
}

double read_time(const Rhs& value, std::string_view key) {
  if (const Val* val = as_val(value)) {
    if (const UnitVal* unit = val->get_if<UnitVal>()) {
      if (const auto* time = unit->get_if<UnitVal::Time>()) return time->value;
    }
  }
  throw_mismatch(key, "f64");
}

double read_float(const Rhs& value, std::string_view key, std::string_view label) {
  if (auto f = as_float(value)) return *f;
  throw_mismatch(key, label);
}

// Only the Int kind counts, so 4.0 fails where 4 passes.
std::int64_t read_integer(const Rhs& value, std::string_view key, std::string_view label) {
  if (const Val* val = as_val(value)) {
    if (const NumVal* num = val->get_if<NumVal>()) {
      if (const auto* i = num->get_if<NumVal::Int>()) return i->value;
    }
  }
  throw_mismatch(key, label);
}

std::uint64_t read_count(const Rhs& value, std::string_view key) {
  const std::int64_t n = read_integer(value, key, "usize");
  // The grammar allows negative integers; -1 is rejected here instead of wrapping to a huge count.
  if (n < 0) throw Error::format("Failed to convert '{}' to type `usize`: TryFromIntError(())", key);
  return static_cast<std::uint64_t>(n);
}

std::uint32_t read_count32(const Rhs& value, std::string_view key) {
  const std::int64_t n = read_integer(value, key, "i32");
  // Accepts 0 to 4294967295, the full uint32 range, even though the message names i32.
  if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    throw Error::format("Failed to convert '{}' to type `i32`: TryFromIntError(())", key);
  }
  return static_cast<std::uint32_t>(n);
}

bool read_bool(const Rhs& value, std::string_view key) {
  if (const Val* val = as_val(value)) {
    if (const auto* b = val->get_if<vimble::BoolVal>()) return b->value;
  }
  throw_mismatch(key, "bool");
}

std::string read_text(const Rhs& value, std::string_view key, std::string_view label) {
  // A path literal is returned as its text; anything else must be a string value.
  if (const auto* path = value.get_if<Rhs::Path>()) return path->text;
  return read_word(value, key, label);
}

std::string read_word(const Rhs& value, std::string_view key, std::string_view label) {
  if (const Val* val = as_val(value)) {
    if (const auto* text = val->get_if<vimble::StringVal>()) return text->value;
  }
  throw_mismatch(key, label);
}

std::uint64_t read_thread_count(const Rhs& value) {
  if (const Val* val = as_val(value)) {
    if (const NumVal* num = val->get_if<NumVal>()) {
      if (const auto* i = num->get_if<NumVal::Int>()) {
        // The grammar takes a negative count; no pool can have that size.
        if (i->value < 0) throw Error::format("The thread count {} must not be negative.", i->value);
        return static_cast<std::uint64_t>(i->value);
      }
    }
    // "all", "ALL" or "All" give 0, which kThreads describes as every core.
    if (const auto* text = val->get_if<vimble::StringVal>(); text != nullptr && is_all_word(text->value)) return 0;
  }
  // Any other value, including a float or another word, ends here.
  throw Error("parallelism.num_threads must be an integer or 'all'");
}

Eigen::Vector3d read_length_vector(const Rhs& value, std::string_view key) {
  const auto& array = require_array(value, key, "Vector3<f64>");
  // At least three items are needed; only the first three are read.
  if (array.items.size() < 3) throw Error("Expected three vector components.");
  Eigen::Vector3d v;
  for (int i = 0; i < 3; ++i) {
    const auto length = as_length(array.items[static_cast<std::size_t>(i)]);
    if (!length) throw Error("All components must be length values.");
    v[i] = *length;
  }
  return v;
}

Eigen::Matrix3d read_matrix(const Rhs& value, std::string_view key) {
  const auto& rows = require_array(value, key, "Matrix3<f64>");
  // Exactly three rows and three columns, stricter than the vector reader.
  if (rows.items.size() != 3) throw Error("Rotation matrix must have 3 rows.");
  Eigen::Matrix3d m;
  for (int r = 0; r < 3; ++r) {
    const auto* row = rows.items[static_cast<std::size_t>(r)].get_if<Rhs::Array>();
    if (row == nullptr) throw Error("Expected a row to be an array.");
    if (row->items.size() != 3) throw Error("Matrix row must have 3 columns.");
    for (int c = 0; c < 3; ++c) {
      const auto element = as_float(row->items[static_cast<std::size_t>(c)]);
      if (!element) throw Error("Matrix element must be a float.");
      m(r, c) = *element;
    }
  }
  return m;
}

std::array<float, 2> read_direction(const Rhs& value, std::string_view key) {
  const auto& array = require_array(value, key, "Vector2<f32>");
  if (array.items.size() < 2) throw Error("Expected two components for forward vector.");
  std::array<float, 2> direction{};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto component = as_float(array.items[i]);
    if (!component) throw Error("Forward vector components must be floats.");
    // Each component is checked as a double and then narrowed to float.
    direction[i] = narrow_to_float(*component);
  }
  return direction;
}

std::vector<std::array<float, 2>> read_polygon(const Rhs& value, std::string_view key) {
  const auto& array = require_array(value, key, "Vec<Point2<f32>>");
  std::vector<std::array<float, 2>> vertices;
  vertices.reserve(array.items.size());
  for (const Rhs& item : array.items) {
    const auto* vertex = item.get_if<Rhs::Array>();
    if (vertex == nullptr) throw Error("Expected polygon vertex to be an array [x, y].");
    if (vertex->items.size() < 2) throw Error("Expected two components [x, y] for polygon vertex.");
    const auto x = as_length(vertex->items[0]);
    const auto y = as_length(vertex->items[1]);
    // Both coordinates must be lengths; plain numbers fail.
    if (!x || !y) throw Error("Polygon vertex components must be united values (e.g., in meters).");
    vertices.push_back({narrow_to_float(*x), narrow_to_float(*y)});
  }
  return vertices;
}

double length_range_end(const std::optional<Val>& end, double open_value, std::string_view field) {
  // An absent end takes the caller's open value; a present end must be a length, and a plain
  // number fails.
  if (!end) return open_value;
  if (const UnitVal* unit = end->get_if<UnitVal>()) {
    if (const auto* length = unit->get_if<UnitVal::Length>()) return length->value;
  }
  throw Error::format("Expected a united length value for range '{}'", field);
}

FloatBounds read_box_range(const Rhs& value, std::string_view key) {
  const auto ends = range_ends(value);
  if (!ends) throw_mismatch(key, "& Rhs");
  // Open box ends become the largest double with the matching sign before narrowing to float.
  constexpr double kMax = std::numeric_limits<double>::max();
  const double start = length_range_end(*ends->start, -kMax, key);
  const double end = length_range_end(*ends->end, kMax, key);
  return {narrow_to_float(start), narrow_to_float(end)};
}

FloatBounds read_distance_range(const Rhs& value, std::string_view key) {
  const auto ends = range_ends(value);
  if (!ends) throw_mismatch(key, "& Rhs");
  // An open start of the distance range means 0.
  const double start = length_range_end(*ends->start, 0.0, key);
  const double end = length_range_end(*ends->end, 7.190772539449263e307, key);
  return {narrow_to_float(start), narrow_to_float(end)};
}

AngleWindow read_angle_range(const Rhs& value) {
  const auto ends = range_ends(value);
  if (!ends) throw Error("Expected a range expression for field 'degrees'");
  // Integers as well as floats are accepted here; each end is multiplied by kDegree, so -90..90
  // gives about -1.5708..1.5708.
  constexpr float kDegree = 0.017453292f;
  auto degrees = [](const std::optional<Val>& end, const char* which) -> std::optional<float> {
    if (!end) return std::nullopt;
    if (const NumVal* num = end->get_if<NumVal>()) {
      if (const auto* i = num->get_if<NumVal::Int>()) return static_cast<float>(i->value);
      if (const auto* f = num->get_if<NumVal::Float>()) return narrow_to_float(f->value);
    }
    throw Error::format("Expected numeric value for '{}' in angle range 'degrees'", which);
  };
  const auto from = degrees(*ends->start, "from");
  const auto to = degrees(*ends->end, "to");
  AngleWindow window;
  window.from = from ? *from * kDegree : -180.0f * kDegree;
  // An open start is -180 degrees and an open end 3.1415927, both in radians.
  window.to = to ? *to * kDegree : 3.1415927f;
  return window;
}

FloatBounds read_intensity_range(const Rhs& value, std::string_view key) {
  const auto ends = range_ends(value);
  if (!ends) throw_mismatch(key, "& Rhs");
  // An integer end fails with its own message, separate from a non-numeric end.
  auto bound = [](const std::optional<Val>& end, const char* which, float open) -> float {
    if (!end) return open;
    if (const NumVal* num = end->get_if<NumVal>()) {
      if (const auto* f = num->get_if<NumVal::Float>()) return narrow_to_float(f->value);
      throw Error::format("Expected floating value for '{}' in float range 'values'", which);
    }
    throw Error::format("Expected numeric value for '{}' in float range 'values'", which);
  };
  // Open ends are infinite, which checks::ordered accepts.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float start = bound(*ends->start, "from", -kInf);
  const float end = bound(*ends->end, "to", kInf);
  return {start, end};
}

std::array<double, 4> quaternion_from_rotation_matrix(const Eigen::Matrix3d& matrix) {
  const auto q = rotation::quaternion_from_rotation(rotation::nearest_rotation(matrix));
  // Returned in x, y, z, w order.
  return {q.x, q.y, q.z, q.w};
}

}  // namespace ostrel_core::config
