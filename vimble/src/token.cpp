/*
 * Formats tokens for messages and tests. It provides token equality, a quoted and escaped
 * rendering of text, the source-like spelling of each token kind, and each kind's enumerator name.
 * display_text calls quoted_text for path and string tokens. It calls shortest_decimal for numeric
 * tokens and adds the suffix m or s for lengths and times.
 */
#include "vimble/token.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "ostrel_core/numeric.hpp"
#include "unicode.hpp"

namespace vimble {
// The number is compared by its bit pattern, so two NaN tokens with the same bits are equal while
// 0.0 and -0.0 are not.
bool operator==(const Token& a, const Token& b) {
  return a.kind == b.kind && a.text == b.text && std::bit_cast<std::uint64_t>(a.number) == std::bit_cast<std::uint64_t>(b.number) &&
         a.integer == b.integer;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  // The reservation covers only the unescaped case; escapes grow the string further.
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const unicode::Decoded d = unicode::decode(text, i);
    const char32_t c = d.code_point;
    switch (c) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (!d.valid || unicode::is_grapheme_extend(c) || !unicode::is_printable(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(i, d.length));
        }
    }
    i += d.length;
  }
  out += '"';
  return out;
}

std::string display_text(const Token& token) {
  using Kind = Token::Kind;
  switch (token.kind) {
    case Kind::Error: return "<error>";
    case Kind::Plus: return "+";
    case Kind::Minus: return "-";
    case Kind::Comma: return ",";
    case Kind::Newline: return "\\n";
    case Kind::LParen: return "[";
    case Kind::RParen: return "]";
    case Kind::LBrace: return "{";
    case Kind::RBrace: return "}";
    case Kind::LBracket: return "(";
    case Kind::RBracket: return ")";
    case Kind::Assign: return "<-";
    case Kind::DotDot: return "..";
    case Kind::Dot: return ".";
    case Kind::Path: return "Path(" + quoted_text(token.text) + ")";
    case Kind::String: return "String(" + quoted_text(token.text) + ")";
    case Kind::If: return "if";
    case Kind::Tilde: return "~";
    case Kind::True: return "true";
    case Kind::False: return "false";
    // The number prints in its shortest decimal form followed by the kind's suffix, so 0.5 gives
    // 0.5m.
    case Kind::Length: return ostrel_core::shortest_decimal(token.number) + "m";
    case Kind::Time: return ostrel_core::shortest_decimal(token.number) + "s";
    case Kind::Float: return ostrel_core::shortest_decimal(token.number);
    case Kind::Int: return fmt::format("{}", token.integer);
    case Kind::Ident: return std::string(token.text);
  }
  // Reached only for a value outside the enumerators, since every case above returns.
  return "<error>";
}

std::string_view kind_name(Token::Kind kind) {
  using Kind = Token::Kind;
  switch (kind) {
    case Kind::Error: return "Token::Error";
    case Kind::Plus: return "Token::Plus";
    case Kind::Minus: return "Token::Minus";
    case Kind::Comma: return "Token::Comma";
    case Kind::Newline: return "Token::Newline";
    case Kind::LParen: return "Token::LParen";
    case Kind::RParen: return "Token::RParen";
    case Kind::LBrace: return "Token::LBrace";
    case Kind::RBrace: return "Token::RBrace";
    case Kind::LBracket: return "Token::LBracket";
    case Kind::RBracket: return "Token::RBracket";
    case Kind::Assign: return "Token::Assign";
    case Kind::DotDot: return "Token::DotDot";
    case Kind::Dot: return "Token::Dot";
    case Kind::Path: return "Token::Path";
    case Kind::String: return "Token::String";
    case Kind::If: return "Token::If";
    case Kind::Tilde: return "Token::Tilde";
    case Kind::True: return "Token::True";
    case Kind::False: return "Token::False";
    case Kind::Length: return "Token::Length";
    case Kind::Time: return "Token::Time";
    case Kind::Float: return "Token::Float";
    case Kind::Int: return "Token::Int";
    case Kind::Ident: return "Token::Ident";
  }
  // As in display_text, only a value outside the enumerators gets here.
  return "Token::?";
}

}  // namespace vimble
