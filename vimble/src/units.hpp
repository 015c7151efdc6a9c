#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The unit words that may follow a number, with their factors to metres and seconds.
namespace vimble::units {

enum class Dimension : std::uint8_t { Length, Time };

struct UnitWord {
  std::string_view word;
  Dimension dimension;
  std::optional<double> factor;  // none: the word lexes, but the literal is an error
};

// The longest unit word that `text` starts with, if any.
const UnitWord* longest_prefix(std::string_view text);

// The unit word equal to `word`, if any.
const UnitWord* find(std::string_view word);

}  // namespace vimble::units
