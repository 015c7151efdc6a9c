/*
 * Finds a likely mistake behind a parse error by reading the raw text around it. likely_mistake
 * tries two checks in order and returns the first hint found: a known unit word set apart by
 * blanks from the number before it, then a YAML-style `key:` line holding the error's start.
 */
#include "likely_mistake.hpp"

#include <cctype>
#include <variant>

#include <fmt/format.h>

#include "ostrel_core/excerpt.hpp"
#include "units.hpp"

namespace vimble {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number written right before `at`, apart from it by blanks only: "40" in "40 cm".
std::optional<std::string_view> number_before(std::string_view text, std::size_t at) {
  // At least one blank must separate number and `at`, so "40cm" gives nothing; the walk back takes
  // digits and points only.
  std::size_t end = at;
  while (end > 0 && is_blank(text[end - 1])) --end;
  if (end == at || end == 0 || !(is_digit(text[end - 1]) || text[end - 1] == '.')) return std::nullopt;
  std::size_t start = end;
  while (start > 0 && (is_digit(text[start - 1]) || text[start - 1] == '.')) --start;
  // The bound of a range ("1m..2 m") starts after its dots.
  if (text.compare(start, 2, "..") == 0) {
    while (start < end && text[start] == '.') ++start;
    // In "1m..2 m" the walk back stops at m, leaving "..2", and dropping the dots leaves "2".
    if (start == end) return std::nullopt;
    return text.substr(start, end - start);
  }
  // A name that ends in digits ("lidar2 m") is no number.
  if (start > 0 && (std::isalpha(static_cast<unsigned char>(text[start - 1])) != 0 || text[start - 1] == '_')) {
    return std::nullopt;
  }
  // A sign right before the digits belongs to the number, so "-40 cm" suggests -40cm.
  if (start > 0 && (text[start - 1] == '-' || text[start - 1] == '+')) --start;
  return text.substr(start, end - start);
}

std::optional<std::string> unit_apart(std::string_view text, const ParseError& error) {
  // Only an ExpectedFound error whose found token is an Ident naming a known unit qualifies.
  const auto* found = std::get_if<ParseError::ExpectedFound>(&error.reason);
  if (found == nullptr || !found->found || found->found->kind != Token::Kind::Ident) return std::nullopt;
  const std::string_view word = found->found->text;
  if (units::find(word) == nullptr) return std::nullopt;
  const std::optional<std::string_view> number = number_before(text, error.span.start);
  if (!number) return std::nullopt;
  return fmt::format("A number and its unit are written together, without a space: {}{}, not {} {}", *number, word,
                     *number, word);
}

// The line of `text` that holds `offset`; a line feed counts to the line it ends.
std::string_view line_at(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  // For "ab\ncd" at offset 2, the line feed, no feed lies before it and the next one is at 2,
  // giving "ab".
  const std::size_t before = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  const std::size_t after = text.find('\n', offset);
  return text.substr(start, (after == std::string_view::npos ? text.size() : after) - start);
}

// Quotes count so that quoted YAML keys match.
bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-' || c == '"' ||
         c == '\'';
}

// YAML's "key: value" or "key:" (a mapping opened), with its indentation and list dash.
std::optional<std::string> yaml_line(std::string_view text, const ParseError& error) {
  // The line is examined whatever kind the error is; trailing blanks and a carriage return are
  // dropped first.
  std::string_view line = line_at(text, error.span.start);
  while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (line.compare(i, 2, "- ") == 0) i += 2;
  const std::size_t key_start = i;
  while (i < line.size() && is_key_char(line[i])) ++i;
  if (i == key_start || i >= line.size() || line[i] != ':') return std::nullopt;
  const std::string_view key = line.substr(key_start, i - key_start);
  ++i;
  if (i < line.size() && !is_blank(line[i])) return std::nullopt;  // "a:b" is a name
  while (i < line.size() && is_blank(line[i])) ++i;
  const std::string_view value = line.substr(i);
  // An empty value is YAML opening a mapping, so the hint shows the block form; the doubled braces
  // print as single ones.
  if (value.empty()) {
    return fmt::format("This looks like YAML, which the configuration language is not: it writes a block as "
                       "`{} {{`, its keys on the lines after, and `}}` to close it; a value as `key = value`",
                       ostrel_core::excerpt(key));
  }
  // For "  - name: lidar" the indent and dash are skipped, giving key name, value lidar and `name
  // = lidar`.
  return fmt::format("This looks like YAML, which the configuration language is not: it writes `key = value`, "
                     "here `{} = {}`, not `key: value`",
                     ostrel_core::excerpt(key), ostrel_core::excerpt(value));
}

}  // namespace

std::optional<std::string> likely_mistake(std::string_view text, const ParseError& error) {
  if (std::optional<std::string> hint = unit_apart(text, error)) return hint;
  return yaml_line(text, error);
}

}  // namespace vimble
