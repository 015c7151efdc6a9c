#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "ostrel_core/parameters.hpp"
#include "vimble/value.hpp"

// Conversions of one found configuration value into a field of the typed configuration.
// `key` is the key's name relative to its section, as the messages show it.
namespace ostrel_core::config {

// "Pattern mismatch for '<key>'. Expected pattern for type `<label>`."
[[noreturn]] void throw_mismatch(std::string_view key, std::string_view label);

double read_length(const vimble::Rhs& value, std::string_view key, std::string_view label = "f64");
double read_time(const vimble::Rhs& value, std::string_view key);
double read_float(const vimble::Rhs& value, std::string_view key, std::string_view label = "f64");
std::int64_t read_integer(const vimble::Rhs& value, std::string_view key, std::string_view label);
std::uint64_t read_count(const vimble::Rhs& value, std::string_view key);
// 0 … 4294967295; anything else fails with the `i32` conversion message.
std::uint32_t read_count32(const vimble::Rhs& value, std::string_view key);
bool read_bool(const vimble::Rhs& value, std::string_view key);
// A text value or a path literal, as written.
std::string read_text(const vimble::Rhs& value, std::string_view key, std::string_view label = "String");
// A text value only (enumeration words of the output settings and the kinematic model).
std::string read_word(const vimble::Rhs& value, std::string_view key, std::string_view label);
// 0 stands for "all"; a negative count fails.
std::uint64_t read_thread_count(const vimble::Rhs& value);

Eigen::Vector3d read_length_vector(const vimble::Rhs& value, std::string_view key);
Eigen::Matrix3d read_matrix(const vimble::Rhs& value, std::string_view key);
std::array<float, 2> read_direction(const vimble::Rhs& value, std::string_view key);
std::vector<std::array<float, 2>> read_polygon(const vimble::Rhs& value, std::string_view key);

// The ranges. `axis` names the range in its messages ("x", "y", "z", "range").
FloatBounds read_box_range(const vimble::Rhs& value, std::string_view key);
FloatBounds read_distance_range(const vimble::Rhs& value, std::string_view key);
AngleWindow read_angle_range(const vimble::Rhs& value);
FloatBounds read_intensity_range(const vimble::Rhs& value, std::string_view key);

// One end of a length range in metres: the length, the open value when absent, or
// "Expected a united length value for range '<field>'".
double length_range_end(const std::optional<vimble::Val>& end, double open_value, std::string_view field);

// The base-link quaternion (x, y, z, w): nearest rotation, then the trace method.
std::array<double, 4> quaternion_from_rotation_matrix(const Eigen::Matrix3d& matrix);

}  // namespace ostrel_core::config
