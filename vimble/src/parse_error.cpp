/*
 * Turns a parse error into text: a custom message is returned as it stands, otherwise "found X
 * expected ..." is built from the found token (or end of input) and the expected patterns.
 */
#include "vimble/parse_error.hpp"

namespace vimble {
namespace {

std::string pattern_text(const Expected& expected) {
  switch (expected.kind) {
    case Expected::Kind::Token: return "'" + display_text(expected.token) + "'";
    case Expected::Kind::SomethingElse: return "something else";
    case Expected::Kind::EndOfInput: return "end of input";
  }
  return "something else";
}

}  // namespace

std::string ParseError::text() const {
  if (const auto* custom = std::get_if<CustomMessage>(&reason)) return custom->message;
  const auto& ef = std::get<ExpectedFound>(reason);
  std::string out = "found ";
  out += ef.found ? "'" + display_text(*ef.found) + "'" : std::string("end of input");
  out += " expected ";
  if (ef.expected.empty()) return out + "something else";
  // Every pattern but the last gets ", " after it. Three patterns A, B, C give "A, B, or C", and a
  // single pattern gives just "A".
  for (std::size_t i = 0; i + 1 < ef.expected.size(); ++i) out += pattern_text(ef.expected[i]) + ", ";
  if (ef.expected.size() > 1) out += "or ";
  return out + pattern_text(ef.expected.back());
}

}  // namespace vimble
