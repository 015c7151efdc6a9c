#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel_core/point_types.hpp"

// Which datatypes a field of a point layout may be declared with. A cloud is read as its fields
// declare them: where the declared datatype is not the layout's, the value is converted when it
// keeps its meaning (a coordinate in double precision, an intensity of any unsigned width or a
// float, point times in the other unit that lidar drivers publish them in), and a cloud declaring
// anything else is refused: its bytes are never read as another type's.
//
// One table per kind of field says what it takes; the reader's conversions and every message
// that lists the datatypes a field takes come from it.
namespace tovara {

// What a field of a layout carries, by its name.
enum class FieldRole : std::uint8_t { X, Y, Z, Intensity, Time };

constexpr FieldRole field_role(std::string_view name) {
  if (name == "x") return FieldRole::X;
  if (name == "y") return FieldRole::Y;
  if (name == "z") return FieldRole::Z;
  if (name == "intensity") return FieldRole::Intensity;
  return FieldRole::Time;  // t, time, timestamp
}

// The unit of a point time counted from the header stamp, as a datatype holds it; None for the
// fields that are no such time (coordinates, intensities, epoch times).
enum class TimeUnit : std::uint8_t { None, Seconds, Nanoseconds };

// A datatype that a layout field takes: the factor that brings its values to the unit of the
// processed point (1e-9 for nanoseconds, the processed point's times being seconds), and the
// unit of its point times.
struct TakenDatatype {
  ostrel_core::CloudDatatype datatype;
  double scale;
  TimeUnit unit;
};

// Every datatype that a layout field of datatype `layout` and role `role` takes, its own among
// them, in the order in which messages list them.
std::span<const TakenDatatype> datatypes_taken_by(ostrel_core::CloudDatatype layout, FieldRole role);

// How such a field declared as `declared` is read; nothing when the layout does not take it.
std::optional<TakenDatatype> taken_as(ostrel_core::CloudDatatype layout, FieldRole role,
                                      ostrel_core::CloudDatatype declared);

// The datatypes such a field takes, from the table, with the units of point times where they
// differ: "UINT32 (nanoseconds after the header stamp), FLOAT32 or FLOAT64 (seconds after it)".
std::string datatypes_taken(ostrel_core::CloudDatatype layout, FieldRole role);

// The PointCloud2 name of a datatype code ("FLOAT32"); "code 9" outside the eight.
std::string datatype_name(std::uint8_t code);
std::string datatype_name(ostrel_core::CloudDatatype datatype);

// "seconds", "nanoseconds"; empty for None.
std::string_view time_unit_name(TimeUnit unit);

}  // namespace tovara
