#include "tovara/field_conversion.hpp"

#include <array>

#include <fmt/format.h>

namespace tovara {

namespace {

using DT = ostrel_core::CloudDatatype;

// A coordinate in double precision: metres still, rounded to the processed point's float.
constexpr std::array kCoordinate{DeclaredAlternative{DT::Float64, 1.0}};
// An intensity is a brightness on the sensor's own scale: any unsigned width or float holds it.
constexpr std::array kIntensity{DeclaredAlternative{DT::UInt8, 1.0}, DeclaredAlternative{DT::UInt16, 1.0},
                                DeclaredAlternative{DT::UInt32, 1.0}, DeclaredAlternative{DT::Float32, 1.0},
                                DeclaredAlternative{DT::Float64, 1.0}};
// Point times after the header stamp: whole nanoseconds in an unsigned count, or seconds in a
// float, as drivers publish them either way. Epoch times (a double) take no other datatype: a
// float resolves minutes at today's epoch, and no integer datatype holds them.
constexpr std::array kTimeForNanoseconds{DeclaredAlternative{DT::Float32, 1.0}, DeclaredAlternative{DT::Float64, 1.0}};
constexpr std::array kTimeForSeconds{DeclaredAlternative{DT::Float64, 1.0}, DeclaredAlternative{DT::UInt32, 1e-9}};

}  // namespace

std::span<const DeclaredAlternative> declared_alternatives(ostrel_core::CloudDatatype layout, FieldRole role) {
  switch (role) {
    case FieldRole::X:
    case FieldRole::Y:
    case FieldRole::Z: return kCoordinate;
    case FieldRole::Intensity: return kIntensity;
    case FieldRole::Time:
      if (layout == DT::UInt32) return kTimeForNanoseconds;
      if (layout == DT::Float32) return kTimeForSeconds;
      return {};
  }
  return {};
}

std::string datatypes_taken(ostrel_core::CloudDatatype layout, FieldRole role) {
  switch (role) {
    case FieldRole::X:
    case FieldRole::Y:
    case FieldRole::Z: return "FLOAT32 or FLOAT64";
    case FieldRole::Intensity: return "UINT8, UINT16, UINT32, FLOAT32 or FLOAT64";
    case FieldRole::Time:
      if (layout == DT::UInt32) {
        return "UINT32 (nanoseconds after the header stamp), FLOAT32 or FLOAT64 (seconds after it)";
      }
      if (layout == DT::Float32) {
        return "FLOAT32 or FLOAT64 (seconds after the header stamp) or UINT32 (nanoseconds after it)";
      }
      break;
  }
  return datatype_name(static_cast<std::uint8_t>(layout));
}

std::string datatype_name(std::uint8_t code) {
  switch (code) {
    case 1: return "INT8";
    case 2: return "UINT8";
    case 3: return "INT16";
    case 4: return "UINT16";
    case 5: return "INT32";
    case 6: return "UINT32";
    case 7: return "FLOAT32";
    case 8: return "FLOAT64";
    default: return fmt::format("code {}", code);
  }
}

}  // namespace tovara
