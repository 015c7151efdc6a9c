#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vimble/parse_error.hpp"

// What a user most likely meant where a text does not parse, in the words of the language: the
// mistakes of a newcomer who writes as other formats do. The parse error itself names tokens
// ("found 'cm' expected '..'"), which says what went wrong but not how to write it.
namespace vimble {

// A sentence that says what the language expected at `error` in `text`, when the text there
// looks like one of the usual mistakes: a unit apart from its number (`40 cm`), or YAML's
// `key: value`. Nothing otherwise.
std::optional<std::string> likely_mistake(std::string_view text, const ParseError& error);

}  // namespace vimble
