#include "vimble/token.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "unicode.hpp"

namespace vimble {
namespace {

// The shortest digits that read back as `value`, laid out without an exponent: 1e23 shows as
// a 1 and 23 zeros, not as the 23 digits of the nearest binary value. Fixed-format to_chars
// alone prints those exact digits once the integer part has more than 17 of them.
std::string positional(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());

  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // digits = d1 d2 ... dn with the point after d1, scaled by 10^exponent.
  const long point = 1L + exponent;  // digits before the decimal point
  const auto count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

bool operator==(const Token& a, const Token& b) {
  return a.kind == b.kind && a.text == b.text && std::bit_cast<std::uint64_t>(a.number) == std::bit_cast<std::uint64_t>(b.number) &&
         a.integer == b.integer;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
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
    case Kind::Length: return positional(token.number) + "m";
    case Kind::Time: return positional(token.number) + "s";
    case Kind::Float: return positional(token.number);
    case Kind::Int: return fmt::format("{}", token.integer);
    case Kind::Ident: return std::string(token.text);
  }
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
  return "Token::?";
}

}  // namespace vimble
