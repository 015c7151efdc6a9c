#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ostrel_core/point_types.hpp"

// Which datatypes a field of a point layout may be declared with. A cloud is read as its fields
// declare them: where the declared datatype is not the layout's, the value is converted when it
// keeps its meaning (a coordinate in double precision, an intensity of any unsigned width or a
// float, point times in the other unit that lidar drivers publish them in), and a cloud declaring
// anything else is refused: its bytes are never read as another type's.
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

// A datatype that a layout field takes in place of its own, and the factor that brings its
// values to the unit of the processed point (1e-9 for nanoseconds read as seconds).
struct DeclaredAlternative {
  ostrel_core::CloudDatatype datatype;
  double scale;
};

// The alternatives that a layout field of datatype `layout` and role `role` takes.
std::span<const DeclaredAlternative> declared_alternatives(ostrel_core::CloudDatatype layout, FieldRole role);

// The datatypes such a field takes, its own among them, with their units where they differ:
// "UINT32 (nanoseconds after the header stamp), FLOAT32 or FLOAT64 (seconds after it)".
std::string datatypes_taken(ostrel_core::CloudDatatype layout, FieldRole role);

// The PointCloud2 name of a datatype code ("FLOAT32"); "code 9" outside the eight.
std::string datatype_name(std::uint8_t code);

}  // namespace tovara
