#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "vimble/parse_error.hpp"
#include "vimble/statement.hpp"
#include "vimble/token_stream.hpp"

namespace vimble {

// Arrays and blocks nest at most this deep; deeper input is a parse error, not a crash.
inline constexpr std::size_t kMaxNestingDepth = 256;

// Statements when the parse succeeded; otherwise exactly one error.
struct ParseResult {
  std::optional<std::vector<StatementKindPass1>> statements;
  std::vector<ParseError> errors;
};

// Parses a whole configuration text: include lines, assignments and namespace blocks.
ParseResult parse_program(TokenStream& tokens);

}  // namespace vimble
