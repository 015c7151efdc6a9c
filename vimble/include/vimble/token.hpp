#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vimble {

// Byte offsets into the lexed text; `end` is exclusive.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

struct LexResult;

// One token of configuration text. Text payloads are views into the lexed text, so a token
// lives no longer than that text.
struct Token {
  enum class Kind : std::uint8_t {
    Error,
    Plus,
    Minus,
    Comma,
    Newline,
    LParen,
    RParen,
    LBrace,
    RBrace,
    LBracket,
    RBracket,
    Assign,
    DotDot,
    Dot,
    Path,
    String,
    If,
    Tilde,
    True,
    False,
    Length,
    Time,
    Float,
    Int,
    Ident,
  };

  Kind kind = Kind::Error;
  std::string_view text;     // Path (as written), String (between the quotes), Ident
  double number = 0.0;       // Length in metres, Time in seconds, Float
  std::int64_t integer = 0;  // Int

  static Token of(Kind kind) { return Token{kind, {}, 0.0, 0}; }
  static Token with_text(Kind kind, std::string_view text) { return Token{kind, text, 0.0, 0}; }
  static Token with_number(Kind kind, double value) { return Token{kind, {}, value, 0}; }
  static Token with_integer(std::int64_t value) { return Token{Kind::Int, {}, 0.0, value}; }

  // Lexes one token starting at `offset` (where the previous token ended; 0 at the start).
  static LexResult lex(std::string_view text, std::size_t offset);

  // Same kind and same payload; numbers compare by their bits, so -0 differs from 0.
  friend bool operator==(const Token& a, const Token& b);
};

// The outcome of one `Token::lex` call. The next call resumes at `span.end`.
struct LexResult {
  enum class Outcome : std::uint8_t { Token, Error, EndOfInput };
  Outcome outcome = Outcome::EndOfInput;
  Token token;  // for Outcome::Token
  Span span;
};

// The text a token shows in parse reports. The brackets and "=" deliberately show other
// texts than their written forms ("(" shows "[", "=" shows "<-"), and a line feed token
// shows a backslash and n.
std::string display_text(const Token& token);

// A text between double quotes with backslash escapes for quotes, backslashes, tab, carriage
// return, line feed, NUL, and \u{hex} for other control, combining or unprintable characters.
std::string quoted_text(std::string_view text);

// The kind's name as used in the code ("Token::DotDot"); for test output and debugging.
std::string_view kind_name(Token::Kind kind);

}  // namespace vimble
