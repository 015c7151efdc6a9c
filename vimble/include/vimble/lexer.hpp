#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "vimble/token.hpp"

namespace vimble {

// Cuts a united literal ("2.54cm", "-1µm") at its first alphabetic character and converts
// the number part to f64 (also without a fractional part). Nothing when the number part
// does not convert (a digit other than 0 to 9, or no digits at all).
std::optional<std::pair<double, std::string_view>> split_number_unit(std::string_view literal);

// The value of a united literal in metres (seconds): its number times the unit word's factor,
// one rounded multiplication. Nothing when the number does not convert or the unit word is
// not a length (time) word with a factor.
std::optional<double> length_unit_factor(std::string_view literal);
std::optional<double> time_unit_factor(std::string_view literal);

}  // namespace vimble
