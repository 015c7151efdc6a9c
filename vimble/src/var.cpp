/*
 * Builds variable names from dotted paths and prints them back. The last component is the name and
 * the rest is the namespace. A leading underscore on the name marks a predefined variable and is
 * stripped. VarHash mixes in the kind, the name, the count and every namespace component.
 */
#include "vimble/var.hpp"

#include <utility>

namespace vimble {

Var path_to_var(std::vector<std::string> components) {
  Var var;
  if (components.empty()) return var;
  var.name = std::move(components.back());
  components.pop_back();
  // Only the final component is checked, so "_a.b" keeps "_a" as a plain namespace component.
  if (var.name.starts_with('_')) {
    var.kind = Var::Kind::Predef;
    var.name.erase(0, 1);
  }
  var.ns = std::move(components);
  return var;
}

Var Var::from_str(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    // Empty pieces are kept, so "a..b" gives three components with an empty middle one, and ""
    // gives one empty name.
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      break;
    }
    pieces.emplace_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return path_to_var(std::move(pieces));
}

Var Var::add_namespace(std::span<const std::string> prefix) && {
  if (!prefix.empty()) ns.insert(ns.begin(), prefix.begin(), prefix.end());
  return std::move(*this);
}

Var Var::with_namespace(std::span<const std::string> prefix) const { return Var(*this).add_namespace(prefix); }

std::string Var::dotted() const {
  std::string out;
  for (const std::string& component : ns) {
    out += component;
    out += '.';
  }
  // Puts back the underscore that path_to_var stripped, so from_str("_x").dotted() is "_x" again.
  if (kind == Kind::Predef) out += '_';
  out += name;
  return out;
}

std::size_t VarHash::operator()(const Var& var) const noexcept {
  const std::hash<std::string> text_hash;
  std::size_t h = static_cast<std::size_t>(var.kind) + 0x9E3779B97F4A7C15ULL;
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2); };
  mix(text_hash(var.name));
  mix(var.ns.size());
  for (const std::string& component : var.ns) mix(text_hash(component));
  return h;
}

}  // namespace vimble
