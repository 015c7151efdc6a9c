#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimble/history.hpp"
#include "vimble/value.hpp"

namespace ostrel_core::config {

// A value found for a key, with what a message about it needs.
struct Found {
  vimble::Rhs value;
  std::string key;    // the full dotted name, "registration.map.resolution"
  std::string where;  // "<file>:<line>", "line <n> of the default configuration", ...; empty when unknown
};

// The user view and the default view of one namespace. A key is taken from the user
// configuration when it assigns it; only otherwise is the default asked (so an overridden
// default is never recorded as used).
struct ViewPair {
  vimble::VariableHistory user;
  vimble::VariableHistory fallback;
  std::vector<std::string> ns;  // the namespace path, outermost first

  // The pair of the namespace `component` inside this one.
  ViewPair nested(std::string_view component) const;

  // The value of the relative name, user first; nullopt when neither assigns it.
  std::optional<Found> find(std::string_view name) const;
  // As find, but a missing key fails with "Required variable '{}' not found in any configuration.".
  Found require(std::string_view name) const;
  // Records the name as used in the default and then the user configuration, nothing else.
  void mark_used(std::string_view name) const;
};

// The pair of a top-level section of the two histories.
ViewPair section_views(const vimble::VariableHistory& user, const vimble::VariableHistory& fallback,
                       std::string_view section);

}  // namespace ostrel_core::config
