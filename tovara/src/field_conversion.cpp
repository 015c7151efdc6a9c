#include "tovara/field_conversion.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace tovara {

namespace {

using DT = ostrel_core::CloudDatatype;

// A coordinate in double precision: metres still, rounded to the processed point's float.
constexpr std::array kCoordinate{TakenDatatype{DT::Float32, 1.0, TimeUnit::None},
                                 TakenDatatype{DT::Float64, 1.0, TimeUnit::None}};
// An intensity is a brightness on the sensor's own scale: any unsigned width or float holds it.
constexpr std::array kIntensity{
    TakenDatatype{DT::UInt8, 1.0, TimeUnit::None}, TakenDatatype{DT::UInt16, 1.0, TimeUnit::None},
    TakenDatatype{DT::UInt32, 1.0, TimeUnit::None}, TakenDatatype{DT::Float32, 1.0, TimeUnit::None},
    TakenDatatype{DT::Float64, 1.0, TimeUnit::None}};
// Point times after the header stamp: whole nanoseconds in an unsigned count, or seconds in a
// float, as drivers publish them either way; the layout's own unit first.
constexpr std::array kTimeInNanoseconds{TakenDatatype{DT::UInt32, 1e-9, TimeUnit::Nanoseconds},
                                        TakenDatatype{DT::Float32, 1.0, TimeUnit::Seconds},
                                        TakenDatatype{DT::Float64, 1.0, TimeUnit::Seconds}};
constexpr std::array kTimeInSeconds{TakenDatatype{DT::Float32, 1.0, TimeUnit::Seconds},
                                    TakenDatatype{DT::Float64, 1.0, TimeUnit::Seconds},
                                    TakenDatatype{DT::UInt32, 1e-9, TimeUnit::Nanoseconds}};
// Epoch times (a double) take no other datatype: a float resolves minutes at today's epoch, and
// no integer datatype holds them.
constexpr std::array kEpochTime{TakenDatatype{DT::Float64, 1.0, TimeUnit::None}};

}  // namespace

std::span<const TakenDatatype> datatypes_taken_by(ostrel_core::CloudDatatype layout, FieldRole role) {
  switch (role) {
    case FieldRole::X:
    case FieldRole::Y:
    case FieldRole::Z: return kCoordinate;
    case FieldRole::Intensity: return kIntensity;
    case FieldRole::Time:
      if (layout == DT::UInt32) return kTimeInNanoseconds;
      if (layout == DT::Float32) return kTimeInSeconds;
      if (layout == DT::Float64) return kEpochTime;
      break;
  }
  return {};
}

std::optional<TakenDatatype> taken_as(ostrel_core::CloudDatatype layout, FieldRole role,
                                      ostrel_core::CloudDatatype declared) {
  const std::span<const TakenDatatype> taken = datatypes_taken_by(layout, role);
  const auto found =
      std::find_if(taken.begin(), taken.end(), [&](const TakenDatatype& t) { return t.datatype == declared; });
  if (found == taken.end()) return std::nullopt;
  return *found;
}

std::string datatypes_taken(ostrel_core::CloudDatatype layout, FieldRole role) {
  const std::span<const TakenDatatype> taken = datatypes_taken_by(layout, role);
  if (taken.empty()) return datatype_name(layout);
  // Runs of one unit, each listed "A, B or C" and followed by its unit where it has one: the
  // first "(… after the header stamp)", the later ones "(… after it)".
  std::vector<std::string> groups;
  for (std::size_t start = 0; start < taken.size();) {
    std::size_t end = start + 1;
    while (end < taken.size() && taken[end].unit == taken[start].unit) ++end;
    std::string group;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) group += i + 1 == end ? " or " : ", ";
      group += datatype_name(taken[i].datatype);
    }
    if (taken[start].unit != TimeUnit::None) {
      group += fmt::format(" ({} after {})", time_unit_name(taken[start].unit),
                           groups.empty() ? "the header stamp" : "it");
    }
    groups.push_back(std::move(group));
    start = end;
  }
  return fmt::format("{}", fmt::join(groups, ", "));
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

std::string datatype_name(ostrel_core::CloudDatatype datatype) {
  return datatype_name(static_cast<std::uint8_t>(datatype));
}

std::string_view time_unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Seconds: return "seconds";
    case TimeUnit::Nanoseconds: return "nanoseconds";
    case TimeUnit::None: break;
  }
  return {};
}

}  // namespace tovara
