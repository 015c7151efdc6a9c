#pragma once

#include <optional>
#include <string_view>

namespace gyrotrim {

// A double in strict decimal syntax: optional sign, digits with an optional point (at least
// one digit), optional exponent; or inf, infinity, nan in any letter case after the optional
// sign. No blanks, no hexadecimal. Values beyond the double range become ±inf, values below
// its smallest subnormal ±0, like any correctly rounded reader. nullopt for anything else.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace gyrotrim
