/*
 * Turns configuration text into tokens one at a time. Token::lex skips blanks and ł markers, then
 * the class of the first byte, read from a 256-entry table, picks one rule: line feeds, comment,
 * punctuation, number, name, path or string. Each rule returns a token with its byte span, or an
 * error span. Numbers are scanned with any Unicode decimal digit but valued from ASCII digits
 * only. A unit word written right after a number makes a Length or Time token, whose value
 * split_number_unit and united_value scale by the unit's factor.
 */
#include "vimble/lexer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "unicode.hpp"
#include "units.hpp"

namespace vimble {
namespace {

using Kind = Token::Kind;

// What the first byte of a token selects.
enum class ByteClass : std::uint8_t {
  Other,     // no rule begins here: a one-character error
  Blank,     // space, tab, form feed, carriage return
  LineFeed,
  Hash,
  Single,    // , ( ) { } [ ] = ~
  Sign,      // + -
  Dot,
  Slash,
  Quote,
  NameStart, // ASCII letters, underscore, colon
  Digit,     // 0-9
  NonAscii,  // lead or continuation byte of a multibyte character
};

// Every byte starts as Other, the upper half becomes NonAscii, and the ASCII groups are set on
// top; no ranges overlap, so the order of the loops does not matter.
constexpr std::array<ByteClass, 256> make_byte_classes() {
  std::array<ByteClass, 256> classes{};
  for (auto& c : classes) c = ByteClass::Other;
  for (int b = 0x80; b < 0x100; ++b) classes[b] = ByteClass::NonAscii;
  for (int b = 'a'; b <= 'z'; ++b) classes[b] = ByteClass::NameStart;
  for (int b = 'A'; b <= 'Z'; ++b) classes[b] = ByteClass::NameStart;
  for (int b = '0'; b <= '9'; ++b) classes[b] = ByteClass::Digit;
  classes['_'] = classes[':'] = ByteClass::NameStart;
  classes[' '] = classes['\t'] = classes['\f'] = classes['\r'] = ByteClass::Blank;
  classes['\n'] = ByteClass::LineFeed;
  classes['#'] = ByteClass::Hash;
  for (unsigned char b : {',', '(', ')', '{', '}', '[', ']', '=', '~'}) classes[b] = ByteClass::Single;
  classes['+'] = classes['-'] = ByteClass::Sign;
  classes['.'] = ByteClass::Dot;
  classes['/'] = ByteClass::Slash;
  classes['"'] = ByteClass::Quote;
  return classes;
}

constexpr std::array<ByteClass, 256> kByteClass = make_byte_classes();

ByteClass class_of(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

bool is_ascii_letter_or_underscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The byte length of the decimal digit (any Unicode Nd) at `i`, or 0.
std::size_t digit_length_at(std::string_view text, std::size_t i) {
  // ASCII digits answer without decoding; only NonAscii bytes are decoded.
  if (i >= text.size()) return 0;
  const char c = text[i];
  if (c >= '0' && c <= '9') return 1;
  if (class_of(c) != ByteClass::NonAscii) return 0;
  const unicode::Decoded d = unicode::decode(text, i);
  return d.valid && unicode::is_decimal_digit(d.code_point) ? d.length : 0;
}

// ł, the byte pair C5 82.
bool is_l_stroke_at(std::string_view text, std::size_t i) {
  return i + 1 < text.size() && text[i] == '\xC5' && text[i + 1] == '\x82';
}

// Returns the first offset at or after `i` that is neither a blank nor a ł marker; line feeds
// stay, as they are Newline tokens.
std::size_t skip(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    if (class_of(text[i]) == ByteClass::Blank) {
      ++i;
    } else if (is_l_stroke_at(text, i)) {
      i += 2;
      // "ł@word" is skipped whole; a "@" without a word after it stays for the lexer.
      if (i + 1 < text.size() && text[i] == '@' && is_ascii_letter_or_underscore(text[i + 1])) {
        ++i;
        while (i < text.size() && is_ascii_letter_or_underscore(text[i])) ++i;
      }
    } else {
      break;
    }
  }
  return i;
}

LexResult token_result(Token token, std::size_t start, std::size_t end) {
  return LexResult{LexResult::Outcome::Token, token, Span{start, end}};
}

LexResult error_result(std::size_t start, std::size_t end) {
  return LexResult{LexResult::Outcome::Error, Token::of(Kind::Error), Span{start, end}};
}

// Called only for Single bytes, so the default is reached by '~' alone.
Kind single_kind(char c) {
  switch (c) {
    case ',': return Kind::Comma;
    case '(': return Kind::LParen;
    case ')': return Kind::RParen;
    case '{': return Kind::LBrace;
    case '}': return Kind::RBrace;
    case '[': return Kind::LBracket;
    case ']': return Kind::RBracket;
    case '=': return Kind::Assign;
    default: return Kind::Tilde;
  }
}

// A sign, then ASCII digits 0 to 9 only, as a signed 64-bit integer.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // A negative value may reach 2^63, one past the largest positive int64.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the uint64 never wraps. For "9223372036854775808" the last
    // step has magnitude 922337203685477580 against (limit - 8) / 10 = 922337203685477579 and
    // fails; with a minus the bound is 922337203685477580 and it passes.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // -2^63 has no positive int64 counterpart, so it is returned directly rather than negated.
  if (negative) return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                               : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// A sign, ASCII digits, optionally "." and ASCII digits, correctly rounded to f64. Values
// beyond the f64 range become infinities; the sign of zero is kept.
std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Only the shape the lexer produces: no exponent, no "inf" or "nan", one optional point
  // with digits on both sides.
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  const auto all_digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // Both sides of a point need a digit, so "1." and ".5" are refused, as are non-ASCII digits that
  // the lexer accepted.
  if (!all_digits(whole) || (point != std::string_view::npos && !all_digits(fraction))) return std::nullopt;

  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched on overflow and on underflow to zero.
    const bool overflow = whole.find_first_not_of('0') != std::string_view::npos;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Number rule: optional sign, digits, optional fraction, optional unit word.
LexResult lex_number(std::string_view text, std::size_t start) {
  std::size_t i = start;
  if (text[i] == '+' || text[i] == '-') ++i;
  while (const std::size_t n = digit_length_at(text, i)) i += n;
  bool has_fraction = false;
  // A point joins the number only with a digit after it: "1..2" lexes as 1, DotDot, 2.
  if (i < text.size() && text[i] == '.') {
    if (const std::size_t n = digit_length_at(text, i + 1)) {
      has_fraction = true;
      i += 1 + n;
      while (const std::size_t m = digit_length_at(text, i)) i += m;
    }
  }
  const std::size_t number_end = i;

  // The unit word must follow with no blank between; the literal over number and unit is then
  // parsed again by the factor functions.
  if (const units::UnitWord* unit = units::longest_prefix(text.substr(number_end))) {
    const std::size_t end = number_end + unit->word.size();
    const std::string_view literal = text.substr(start, end - start);
    // Any unit that is not a length is treated as a time; time_unit_factor refuses one of another
    // dimension or without a factor, giving an error over number and unit.
    const std::optional<double> value = unit->dimension == units::Dimension::Length ? length_unit_factor(literal)
                                                                                     : time_unit_factor(literal);
    if (!value) return error_result(start, end);
    const Kind kind = unit->dimension == units::Dimension::Length ? Kind::Length : Kind::Time;
    return token_result(Token::with_number(kind, *value), start, end);
  }

  const std::string_view number = text.substr(start, number_end - start);
  if (has_fraction) {
    const std::optional<double> value = parse_decimal(number);
    if (!value) return error_result(start, number_end);
    return token_result(Token::with_number(Kind::Float, *value), start, number_end);
  }
  const std::optional<std::int64_t> value = parse_integer(number);
  if (!value) return error_result(start, number_end);
  return token_result(Token::with_integer(*value), start, number_end);
}

// After the first byte a name takes ASCII letters, digits, underscores, colons and Unicode decimal
// digits, so "a:b" is one name; other non-ASCII bytes end it.
bool is_name_continue_at(std::string_view text, std::size_t i, std::size_t& length) {
  const char c = text[i];
  const ByteClass cls = class_of(c);
  if (cls == ByteClass::NameStart || cls == ByteClass::Digit) {
    length = 1;
    return true;
  }
  length = digit_length_at(text, i);
  return length != 0;
}

// Keywords match only the whole word, so "iffy" stays an Ident.
LexResult lex_name(std::string_view text, std::size_t start) {
  std::size_t i = start + 1;
  std::size_t length = 0;
  while (i < text.size() && is_name_continue_at(text, i, length)) i += length;
  const std::string_view word = text.substr(start, i - start);
  if (word == "if") return token_result(Token::of(Kind::If), start, i);
  if (word == "true") return token_result(Token::of(Kind::True), start, i);
  if (word == "false") return token_result(Token::of(Kind::False), start, i);
  return token_result(Token::with_text(Kind::Ident, word), start, i);
}

LexResult lex_line_feeds(std::string_view text, std::size_t start, std::size_t i) {
  while (i < text.size() && text[i] == '\n') ++i;
  return token_result(Token::of(Kind::Newline), start, i);
}

// A comment is returned as the Newline that ends it, never as a token of its own; one on the last
// line with no line feed is an error to the end of text.
LexResult lex_comment(std::string_view text, std::size_t start) {
  const void* feed = std::memchr(text.data() + start, '\n', text.size() - start);
  if (feed == nullptr) return error_result(start, text.size());
  const auto i = static_cast<std::size_t>(static_cast<const char*>(feed) - text.data());
  return lex_line_feeds(text, start, i);
}

// A path runs up to a space or line feed; a tab stays inside it.
LexResult lex_path(std::string_view text, std::size_t start, std::size_t i) {
  while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
  return token_result(Token::with_text(Kind::Path, text.substr(start, i - start)), start, i);
}

// No escapes: the string ends at the next quote and excludes both quotes; an unclosed one is an
// error to the end of text.
LexResult lex_string(std::string_view text, std::size_t start) {
  const std::size_t close = text.find('"', start + 1);
  if (close == std::string_view::npos) return error_result(start, text.size());
  return token_result(Token::with_text(Kind::String, text.substr(start + 1, close - start - 1)), start, close + 1);
}

}  // namespace

LexResult Token::lex(std::string_view text, std::size_t offset) {
  const std::size_t start = skip(text, offset);
  // At the end of text the result is EndOfInput with an empty span at text.size().
  if (start >= text.size()) return LexResult{LexResult::Outcome::EndOfInput, Token::of(Kind::Error), Span{text.size(), text.size()}};

  const char c = text[start];
  switch (class_of(c)) {
    case ByteClass::LineFeed:
      return lex_line_feeds(text, start, start);
    case ByteClass::Hash:
      return lex_comment(text, start);
    case ByteClass::Single:
      return token_result(Token::of(single_kind(c)), start, start + 1);
    case ByteClass::Sign:
      // A sign joins a number only when a digit follows at once: "a-3" lexes as Ident then -3, and
      // "- 3" as Minus then 3.
      if (digit_length_at(text, start + 1) != 0) return lex_number(text, start);
      return token_result(Token::of(c == '+' ? Kind::Plus : Kind::Minus), start, start + 1);
    case ByteClass::Dot:
      // Two dots are checked before `./`, so "../x" lexes as DotDot then the path "/x".
      if (start + 1 < text.size() && text[start + 1] == '.') return token_result(Token::of(Kind::DotDot), start, start + 2);
      if (start + 1 < text.size() && text[start + 1] == '/') return lex_path(text, start, start + 2);
      return token_result(Token::of(Kind::Dot), start, start + 1);
    case ByteClass::Slash:
      return lex_path(text, start, start + 1);
    case ByteClass::Quote:
      return lex_string(text, start);
    case ByteClass::NameStart:
      return lex_name(text, start);
    case ByteClass::Digit:
      return lex_number(text, start);
    case ByteClass::NonAscii: {
      if (digit_length_at(text, start) != 0) return lex_number(text, start);
      return error_result(start, start + unicode::decode(text, start).length);
    }
    case ByteClass::Blank:  // taken by skip
    case ByteClass::Other:
      break;
  }
  return error_result(start, start + 1);
}

// Cuts at the first alphabetic code point. Everything before it, invalid bytes included, must
// parse as a decimal, and the rest is the unit text, empty when there is no letter.
std::optional<std::pair<double, std::string_view>> split_number_unit(std::string_view literal) {
  std::size_t cut = 0;
  while (cut < literal.size()) {
    const unicode::Decoded d = unicode::decode(literal, cut);
    if (d.valid && unicode::is_alphabetic(d.code_point)) break;
    cut += d.length;
  }
  const std::optional<double> number = parse_decimal(literal.substr(0, cut));
  if (!number) return std::nullopt;
  return std::pair{*number, literal.substr(cut)};
}

namespace {

std::optional<double> united_value(std::string_view literal, units::Dimension dimension) {
  const auto split = split_number_unit(literal);
  if (!split) return std::nullopt;
  const units::UnitWord* unit = units::find(split->second);
  // The value is the number times the unit's factor, and only for a known word of the wanted
  // dimension that has one.
  if (unit == nullptr || unit->dimension != dimension || !unit->factor) return std::nullopt;
  return split->first * *unit->factor;
}

}  // namespace

std::optional<double> length_unit_factor(std::string_view literal) {
  return united_value(literal, units::Dimension::Length);
}

std::optional<double> time_unit_factor(std::string_view literal) {
  return united_value(literal, units::Dimension::Time);
}

}  // namespace vimble
