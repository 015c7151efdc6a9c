#pragma once

#include <optional>
#include <string_view>

#include "vimble/history.hpp"
#include "vimble/value.hpp"

namespace ostrel_core::config {

// The user view and the default view of one namespace. A key is taken from the user
// configuration when it assigns it; only otherwise is the default asked (so an overridden
// default is never recorded as used).
struct ViewPair {
  vimble::VariableHistory user;
  vimble::VariableHistory fallback;

  // The pair of the namespace `component` inside this one.
  ViewPair nested(std::string_view component) const;

  // The value of the relative name, user first; nullopt when neither assigns it.
  std::optional<vimble::Rhs> find(std::string_view name) const;
  // As find, but a missing key fails with "Required variable '{}' not found in any configuration.".
  vimble::Rhs require(std::string_view name) const;
  // Records the name as used in the default and then the user configuration, nothing else.
  void mark_used(std::string_view name) const;
};

// The pair of a top-level section of the two histories.
ViewPair section_views(const vimble::VariableHistory& user, const vimble::VariableHistory& fallback,
                       std::string_view section);

}  // namespace ostrel_core::config
