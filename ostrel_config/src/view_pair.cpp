#include "view_pair.hpp"

#include <string>
#include <vector>

#include "ostrel_core/error.hpp"

namespace ostrel_core::config {
namespace {

ViewPair views_of(const vimble::VariableHistory& user, const vimble::VariableHistory& fallback,
                  std::string_view component) {
  const std::vector<std::string> ns{std::string(component)};
  vimble::VariableHistory fallback_view = fallback.filter_ns(ns);
  vimble::VariableHistory user_view = user.filter_ns(ns);
  return ViewPair{std::move(user_view), std::move(fallback_view)};
}

}  // namespace

ViewPair ViewPair::nested(std::string_view component) const { return views_of(user, fallback, component); }

std::optional<vimble::Rhs> ViewPair::find(std::string_view name) const {
  if (auto value = user.resolve(name)) return value;
  return fallback.resolve(name);
}

vimble::Rhs ViewPair::require(std::string_view name) const {
  if (auto value = find(name)) return std::move(*value);
  throw Error::format("Required variable '{}' not found in any configuration.", name);
}

void ViewPair::mark_used(std::string_view name) const {
  // Marking can only fail inside a broken history; the key is optional here either way.
  try {
    fallback.evaluate_stats_only(name);
    user.evaluate_stats_only(name);
  } catch (const Error&) {
  }
}

ViewPair section_views(const vimble::VariableHistory& user, const vimble::VariableHistory& fallback,
                       std::string_view section) {
  return views_of(user, fallback, section);
}

}  // namespace ostrel_core::config
