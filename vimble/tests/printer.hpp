/*
 * Renders parsed values, right-hand sides, assignments and statements as one-line strings, so a
 * test can compare a whole result with a single expected string. Each print overload tests which
 * variant alternative it holds and recurses through ranges, arrays and blocks. Statements are
 * joined with "; " and list items with ", ".
 */
#pragma once

// A canonical text form of values and statements, for comparing parse results in tests.

#include <string>
#include <vector>

#include "ostrel_core/numeric.hpp"
#include "vimble/statement.hpp"
#include "vimble/value.hpp"

namespace vimble::testing {

// Tests the unit, number and string alternatives in turn and treats anything else as a bool. A
// unit that is not a length prints as a time, and a number that is not a float prints as an int.
// Floats go through shortest_decimal, so 1.0 prints as 1.
inline std::string print(const Val& v) {
  if (const auto* u = v.get_if<UnitVal>()) {
    if (const auto* l = u->get_if<UnitVal::Length>()) return "len(" + ostrel_core::shortest_decimal(l->value) + ")";
    return "time(" + ostrel_core::shortest_decimal(u->get_if<UnitVal::Time>()->value) + ")";
  }
  if (const auto* n = v.get_if<NumVal>()) {
    if (const auto* f = n->get_if<NumVal::Float>()) return "float(" + ostrel_core::shortest_decimal(f->value) + ")";
    return "int(" + std::to_string(n->get_if<NumVal::Int>()->value) + ")";
  }
  if (const auto* s = v.get_if<StringVal>()) return "str(\"" + s->value + "\")";
  return v.get_if<BoolVal>()->value ? "true" : "false";
}

inline std::string print(const Rhs& r) {
  if (const auto* range = r.get_if<Rhs::Range>()) {
    // A missing bound prints as nothing, so an open start gives "range(..time(2))".
    return "range(" + (range->start ? print(*range->start) : "") + ".." + (range->end ? print(*range->end) : "") + ")";
  }
  if (r.is<Rhs::FullRange>()) return "..";
  if (const auto* var = r.get_if<Var>()) return "ref(" + var->dotted() + ")";
  if (const auto* path = r.get_if<Rhs::Path>()) return "path(" + path->text + ")";
  if (const auto* val = r.get_if<Val>()) return print(*val);
  // Anything not matched above is an array. Since "[" is one character, a size above one means an
  // item has already been written and a separator is due.
  std::string out = "[";
  for (const Rhs& item : r.get_if<Rhs::Array>()->items) {
    if (out.size() > 1) out += ", ";
    out += print(item);
  }
  return out + "]";
}

inline std::string join_ns(const std::vector<std::string>& ns) {
  std::string out;
  for (const std::string& c : ns) out += (out.empty() ? "" : ".") + c;
  return out;
}

inline std::string print(const Assignment& a) {
  std::string out;
  for (const Var& v : a.vars) out += (out.empty() ? "" : ", ") + v.dotted();
  out += " =";
  for (std::size_t i = 0; i < a.values.size(); ++i) out += (i == 0 ? " " : ", ") + print(a.values[i]);
  return out;
}

// Declared ahead because a block prints its statement list, which in turn prints each statement.
inline std::string print(const std::vector<StatementKindPass1>& statements);

inline std::string print(const StatementKindPass1& s) {
  if (const auto* include = std::get_if<StatementKindPass1::Include>(&s.value)) {
    // A namespace, when present, is joined to the path with ":"; an include with no namespace
    // prints only the path.
    return "include(" + join_ns(include->ns) + (include->ns.empty() ? "" : ":") + include->path + ")";
  }
  if (const auto* block = std::get_if<StatementKindPass1::Block>(&s.value)) {
    return "block(" + join_ns(block->ns) + "){" + print(block->statements) + "}";
  }
  return print(std::get<StatementKindPass1::Assign>(s.value));
}

inline std::string print(const std::vector<StatementKindPass1>& statements) {
  std::string out;
  for (const StatementKindPass1& s : statements) out += (out.empty() ? "" : "; ") + print(s);
  return out;
}

inline std::string print(const std::vector<Assignment>& assignments) {
  std::string out;
  for (const Assignment& a : assignments) out += (out.empty() ? "" : "; ") + print(a);
  return out;
}

}  // namespace vimble::testing
