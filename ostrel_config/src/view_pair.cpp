/*
 * Builds and queries paired user and default views of one configuration namespace. views_of
 * narrows both histories to a namespace component and extends the dotted path. find asks the user
 * view first and falls back to the default view only when the user view resolves nothing. The
 * result carries the full key and a location string for error messages. require turns a miss into
 * an error, and mark_used records a key in both histories without producing a value.
 */
#include "view_pair.hpp"

#include <string>
#include <vector>

#include "ostrel_core/error.hpp"

namespace ostrel_core::config {
namespace {

ViewPair views_of(const vimble::VariableHistory& user, const vimble::VariableHistory& fallback,
                  std::vector<std::string> outer, std::string_view component) {
  const std::vector<std::string> ns{std::string(component)};
  vimble::VariableHistory fallback_view = fallback.filter_ns(ns);
  vimble::VariableHistory user_view = user.filter_ns(ns);
  // outer is taken by value, so appending the component here leaves the caller's path unchanged.
  outer.emplace_back(component);
  return ViewPair{std::move(user_view), std::move(fallback_view), std::move(outer)};
}

// For example, ns {"registration", "map"} and name "resolution" give
// "registration.map.resolution"; an empty ns gives the name alone.
std::string full_key(const std::vector<std::string>& ns, std::string_view name) {
  std::string key;
  for (const std::string& component : ns) key += component + ".";
  key += name;
  return key;
}

std::string where_set(const vimble::VariableHistory& history, std::string_view name, std::string_view which) {
  const std::optional<vimble::Origin> origin = history.origin_of(name);
  // A missing origin or a line of 0 yields the empty string, which Found treats as an unknown
  // location.
  if (!origin || origin->line == 0) return "";
  if (origin->file) return fmt::format("{}:{}", *origin->file, origin->line);
  return fmt::format("line {} of the {} configuration", origin->line, which);
}

}  // namespace

ViewPair ViewPair::nested(std::string_view component) const { return views_of(user, fallback, ns, component); }

std::optional<Found> ViewPair::find(std::string_view name) const {
  if (auto value = user.resolve(name)) return Found{std::move(*value), full_key(ns, name), where_set(user, name, "user")};
  if (auto value = fallback.resolve(name)) {
    return Found{std::move(*value), full_key(ns, name), where_set(fallback, name, "default")};
  }
  return std::nullopt;
}

Found ViewPair::require(std::string_view name) const {
  if (auto found = find(name)) return std::move(*found);
  throw Error::format("Required variable '{}' not found in any configuration.", name);
}

void ViewPair::mark_used(std::string_view name) const {
  // Marking can only fail inside a broken history; the key is optional here either way.
  try {
    // The default view is marked first and then the user view; if the default marking throws, the
    // user view is not marked.
    fallback.evaluate_stats_only(name);
    user.evaluate_stats_only(name);
  } catch (const Error&) {
  }
}

ViewPair section_views(const vimble::VariableHistory& user, const vimble::VariableHistory& fallback,
                       std::string_view section) {
  return views_of(user, fallback, {}, section);
}

}  // namespace ostrel_core::config
