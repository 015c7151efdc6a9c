#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vimble/token.hpp"

namespace vimble {

// One pattern a failed test was looking for.
struct Expected {
  enum class Kind : std::uint8_t { Token, SomethingElse, EndOfInput };

  Kind kind = Kind::SomethingElse;
  vimble::Token token;  // for Kind::Token

  static Expected of_token(Token::Kind kind) { return Expected{Kind::Token, Token::of(kind)}; }
  static Expected something_else() { return Expected{Kind::SomethingElse, {}}; }
  static Expected end_of_input() { return Expected{Kind::EndOfInput, {}}; }

  friend bool operator==(const Expected& a, const Expected& b) {
    return a.kind == b.kind && (a.kind != Kind::Token || a.token == b.token);
  }
};

// The one error of a failed parse. Token payloads are views into the parsed text.
struct ParseError {
  struct ExpectedFound {
    std::vector<Expected> expected;  // without repeats, in the order first met
    std::optional<Token> found;      // none: the end of input
  };
  struct CustomMessage {
    std::string message;
  };

  Span span;
  std::variant<ExpectedFound, CustomMessage> reason;
  std::size_t position = 0;  // index of the token at which the failing attempt stood

  // "found 'x' expected '..', ',', or end of input", or the custom message verbatim.
  std::string text() const;
};

}  // namespace vimble
