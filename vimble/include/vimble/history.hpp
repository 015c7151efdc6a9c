#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vimble/statement.hpp"
#include "vimble/value.hpp"
#include "vimble/var.hpp"

namespace vimble {

using VariableMap = std::unordered_map<Var, Rhs>;

// The declared and the used names of a history, dotted ("s._p" for a predefined p in s),
// each sorted by bytes.
struct VariableUsage {
  std::vector<std::string> declared;
  std::vector<std::string> used;
};

// Which variables a history (and every view of it) declared and was asked for; full names.
struct UsageRecord {
  std::unordered_set<Var> declared;
  std::unordered_set<Var> used;
};

// The values of one compiled configuration: an ordered list of assignments (the last one
// below a bound wins), optional predefined values that answer first, and a usage record
// shared with every namespace view made from it. Single-threaded: lookups are const but
// record usage and memoise results.
//
// Move-only. When released with `warn_on_drop` set, it logs at warn level (target "vimble")
// every declared variable nobody asked for, or "File was parsed but never used." when it
// declared and was asked nothing. A moved-from history reports nothing.
class VariableHistory {
 public:
  // A history over `statements`, declaring their variables; `warn_on_drop` starts true.
  explicit VariableHistory(std::vector<Assignment> statements = {});
  ~VariableHistory();
  VariableHistory(VariableHistory&& other) noexcept;
  VariableHistory& operator=(VariableHistory&& other) noexcept;
  VariableHistory(const VariableHistory&) = delete;
  VariableHistory& operator=(const VariableHistory&) = delete;

  // Replaces the predefined values and declares their keys.
  VariableHistory with_state(VariableMap state) &&;

  // Puts every assigned variable's value (as written, later statements winning) into the
  // predefined values, so that lookups become one probe.
  void populate_cache();

  // The value of `var` as the statements below `bound` (all when none) leave it: predefined
  // values first, then the last matching statement. A value that is a reference is looked up
  // in turn among the statements before the one holding it; an unassigned user reference
  // gives its name as text. Throws ostrel_core::Error("Predef variables can not be assigned.")
  // for an unassigned predefined reference. Records nothing as used.
  std::optional<Rhs> evaluate_variable(const Var& var, std::optional<std::size_t> bound = std::nullopt) const;

  // Records the dotted name (relative to this history) as used, then looks it up.
  std::optional<Rhs> resolve(std::string_view name) const;

  // Records the dotted name as used and does nothing else.
  void evaluate_stats_only(std::string_view name) const;

  // Where the statement that gives the dotted name its value was written: the last one that
  // assigns it. None when no statement assigns it or a predefined value answers first.
  // Records nothing as used.
  std::optional<Origin> origin_of(std::string_view name) const;

  // A view of the assignments inside `ns`, with names relative to it. It shares the usage
  // record (what it resolves counts as used here) and never warns itself.
  VariableHistory filter_ns(const std::vector<std::string>& ns) const;

  // Every (variable relative to `ns`, value) inside `ns`, once per assigning statement, each
  // with its final value; records each as used. Throws ostrel_core::BrokenInvariant when a
  // lookup fails, which a compiled history never does.
  std::vector<std::pair<Var, Rhs>> resolve_ns(const std::vector<std::string>& ns) const;

  VariableUsage usage_vars() const;

  bool warn_on_drop() const { return warn_on_drop_; }
  void set_warn_on_drop(bool warn) { warn_on_drop_ = warn; }

  // Makes this history record into `other`'s usage record, as compilation does for the
  // histories of one text.
  void share_usage_with(const VariableHistory& other) { usage_ = other.usage_; }

  const std::vector<Assignment>& statements() const { return statements_; }
  const std::vector<std::string>& ns() const { return ns_; }
  const VariableMap& state() const { return state_; }

 private:
  class Lookup;

  void release() noexcept;
  void record_used(Var var) const;
  Lookup& lookup() const;
  std::vector<Assignment> view_statements(const std::vector<std::string>& ns) const;

  std::vector<Assignment> statements_;
  std::vector<std::string> ns_;
  VariableMap state_;
  std::shared_ptr<UsageRecord> usage_;
  bool warn_on_drop_ = true;
  mutable std::unique_ptr<Lookup> lookup_;  // built on the first lookup, reset when state_ changes
};

}  // namespace vimble
