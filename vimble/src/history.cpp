#include "vimble/history.hpp"

#include <algorithm>
#include <limits>

#include "ostrel_core/error.hpp"
#include "ostrel_core/excerpt.hpp"
#include "ostrel_core/log.hpp"

namespace vimble {
namespace {

constexpr const char* kPredefUnassigned = "Predef variables can not be assigned.";

bool inside(const Var& var, const std::vector<std::string>& ns) {
  return var.ns.size() >= ns.size() && std::equal(ns.begin(), ns.end(), var.ns.begin());
}

// The variable without the longest leading run of namespace components it shares with `ns`.
Var relative_to(const Var& var, const std::vector<std::string>& ns) {
  const auto [mismatch, unused] = std::mismatch(var.ns.begin(), var.ns.end(), ns.begin(), ns.end());
  return Var{var.kind, var.name, std::vector<std::string>(mismatch, var.ns.end())};
}

// A value with every reference, also inside arrays, made relative to `ns`.
Rhs relative_value(const Rhs& value, const std::vector<std::string>& ns) {
  if (const Var* ref = value.get_if<Var>()) return Rhs{relative_to(*ref, ns)};
  if (const Rhs::Array* array = value.get_if<Rhs::Array>()) {
    Rhs::Array copy;
    copy.items.reserve(array->items.size());
    for (const Rhs& item : array->items) copy.items.push_back(relative_value(item, ns));
    return Rhs{std::move(copy)};
  }
  return value;
}

std::vector<std::string> joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

// Answers lookups in time independent of how long reference chains are, and without
// recursion. For every variable it keeps its matching statements in order and resolves their
// values once, front to back: a lookup below a bound then needs only the number of matches
// below it, whether one of those failed, and the resolved value of the last one. The results
// are exactly those of walking the statements and following each reference with a walk over
// the statements before it.
class VariableHistory::Lookup {
 public:
  Lookup(const std::vector<Assignment>& statements, const VariableMap& state) : statements_(statements), state_(state) {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const Assignment& s = statements[i];
      for (std::size_t p = 0; p < s.vars.size(); ++p) {
        // Only the first position of a variable in its statement counts.
        if (std::find(s.vars.begin(), s.vars.begin() + static_cast<std::ptrdiff_t>(p), s.vars[p]) !=
            s.vars.begin() + static_cast<std::ptrdiff_t>(p)) {
          continue;
        }
        const std::size_t value = s.values.size() == 1 ? 0 : p;
        if (value >= s.values.size()) continue;
        entries_[s.vars[p]].matches.push_back(Match{i, value});
      }
    }
  }

  std::optional<Rhs> evaluate(const Var& var, std::optional<std::size_t> bound) {
    if (const std::shared_ptr<const Rhs>* predefined = from_state(var)) return **predefined;
    const std::size_t limit = bound.value_or(std::numeric_limits<std::size_t>::max());
    Entry* entry = find(var);
    const std::size_t count = entry ? matches_below(*entry, limit) : 0;
    if (count == 0) return std::nullopt;
    settle(*entry, count);
    if (entry->first_failure && *entry->first_failure < count) throw ostrel_core::Error(kPredefUnassigned);
    return *entry->resolved[count - 1];
  }

  // The statement that assigns `var` last, when one does and no predefined value answers first.
  std::optional<std::size_t> last_statement(const Var& var) {
    if (from_state(var) != nullptr) return std::nullopt;
    const Entry* entry = find(var);
    if (entry == nullptr || entry->matches.empty()) return std::nullopt;
    return entry->matches.back().statement;
  }

 private:
  struct Match {
    std::size_t statement;
    std::size_t value;
  };
  struct Entry {
    std::vector<Match> matches;
    std::vector<std::shared_ptr<const Rhs>> resolved;  // for the first `resolved.size()` matches
    std::optional<std::size_t> first_failure;          // the first match whose reference fails
  };

  const std::shared_ptr<const Rhs>* from_state(const Var& var) {
    if (state_.empty()) return nullptr;
    const auto it = state_.find(var);
    if (it == state_.end()) return nullptr;
    auto [cached, inserted] = state_copies_.try_emplace(var);
    if (inserted) cached->second = std::make_shared<const Rhs>(it->second);
    return &cached->second;
  }

  Entry* find(const Var& var) {
    const auto it = entries_.find(var);
    return it == entries_.end() ? nullptr : &it->second;
  }

  static std::size_t matches_below(const Entry& entry, std::size_t limit) {
    const auto it = std::lower_bound(entry.matches.begin(), entry.matches.end(), limit,
                                     [](const Match& m, std::size_t l) { return m.statement < l; });
    return static_cast<std::size_t>(it - entry.matches.begin());
  }

  // Resolves the first `count` matches of `target` (or up to its first failure), settling
  // the references they depend on first, with an explicit stack instead of recursion.
  void settle(Entry& target, std::size_t count) {
    std::vector<std::pair<Entry*, std::size_t>> pending{{&target, count}};
    while (!pending.empty()) {
      auto [entry, wanted] = pending.back();
      if (entry->first_failure || entry->resolved.size() >= wanted) {
        pending.pop_back();
        continue;
      }
      const Match match = entry->matches[entry->resolved.size()];
      const Rhs& candidate = statements_[match.statement].values[match.value];
      const Var* ref = candidate.get_if<Var>();
      if (ref == nullptr) {
        entry->resolved.push_back(std::make_shared<const Rhs>(candidate));
        continue;
      }
      if (const std::shared_ptr<const Rhs>* predefined = from_state(*ref)) {
        entry->resolved.push_back(*predefined);
        continue;
      }
      Entry* dependency = find(*ref);
      const std::size_t below = dependency ? matches_below(*dependency, match.statement) : 0;
      if (below == 0) {
        if (ref->is_predef()) {
          entry->first_failure = entry->resolved.size();
        } else {
          entry->resolved.push_back(std::make_shared<const Rhs>(Rhs{Val{StringVal{ref->name}}}));
        }
        continue;
      }
      if (dependency->first_failure && *dependency->first_failure < below) {
        entry->first_failure = entry->resolved.size();
        continue;
      }
      if (dependency->resolved.size() >= below) {
        entry->resolved.push_back(dependency->resolved[below - 1]);
        continue;
      }
      pending.emplace_back(dependency, below);
    }
  }

  const std::vector<Assignment>& statements_;
  const VariableMap& state_;
  std::unordered_map<Var, Entry> entries_;
  std::unordered_map<Var, std::shared_ptr<const Rhs>> state_copies_;
};

VariableHistory::VariableHistory(std::vector<Assignment> statements)
    : statements_(std::move(statements)), usage_(std::make_shared<UsageRecord>()) {
  for (const Assignment& s : statements_) usage_->declared.insert(s.vars.begin(), s.vars.end());
}

VariableHistory::~VariableHistory() { release(); }

VariableHistory::VariableHistory(VariableHistory&& other) noexcept
    : statements_(std::move(other.statements_)),
      ns_(std::move(other.ns_)),
      state_(std::move(other.state_)),
      usage_(std::move(other.usage_)),
      warn_on_drop_(std::exchange(other.warn_on_drop_, false)) {
  // The lookup refers to the other's members; it is rebuilt on demand.
  other.lookup_.reset();
}

VariableHistory& VariableHistory::operator=(VariableHistory&& other) noexcept {
  if (this != &other) {
    release();
    statements_ = std::move(other.statements_);
    ns_ = std::move(other.ns_);
    state_ = std::move(other.state_);
    usage_ = std::move(other.usage_);
    warn_on_drop_ = std::exchange(other.warn_on_drop_, false);
    lookup_.reset();
    other.lookup_.reset();
  }
  return *this;
}

void VariableHistory::release() noexcept {
  if (!warn_on_drop_ || !usage_) return;
  warn_on_drop_ = false;
  try {
    const UsageRecord& usage = *usage_;
    if (usage.declared.empty()) {
      if (usage.used.empty()) ostrel_core::log::warn("vimble", "File was parsed but never used.");
      return;
    }
    std::vector<std::pair<std::string, std::string>> unused;  // name, where it was set
    for (const Var& var : usage.declared) {
      if (!usage.used.contains(var)) unused.emplace_back(var.dotted(), "");
    }
    if (unused.empty()) return;
    // A misspelt key is found fastest by its line.
    std::unordered_map<std::string, const Origin*> origins;
    for (const Assignment& s : statements_) {
      for (const Var& var : s.vars) origins[var.with_namespace(ns_).dotted()] = &s.origin;
    }
    for (auto& [name, where] : unused) {
      const auto it = origins.find(name);
      if (it == origins.end() || it->second->line == 0) continue;
      const Origin& origin = *it->second;
      where = origin.file ? fmt::format(" Set at {}:{}.", *origin.file, origin.line)
                          : fmt::format(" Set on line {}.", origin.line);
    }
    std::sort(unused.begin(), unused.end());
    for (const auto& [name, where] : unused) {
      ostrel_core::log::warn("vimble", "Variable '{}' was never used.{}", ostrel_core::excerpt(name), where);
    }
  } catch (...) {
    // Releasing never fails; a report that cannot be written is dropped.
  }
}

VariableHistory VariableHistory::with_state(VariableMap state) && {
  for (const auto& [var, value] : state) usage_->declared.insert(var);
  state_ = std::move(state);
  lookup_.reset();
  return std::move(*this);
}

void VariableHistory::populate_cache() {
  for (const Assignment& s : statements_) {
    if (s.values.size() == 1) {
      for (const Var& var : s.vars) state_.insert_or_assign(var, s.values.front());
    } else {
      for (std::size_t k = 0; k < std::min(s.vars.size(), s.values.size()); ++k) state_.insert_or_assign(s.vars[k], s.values[k]);
    }
  }
  lookup_.reset();
}

VariableHistory::Lookup& VariableHistory::lookup() const {
  if (!lookup_) lookup_ = std::make_unique<Lookup>(statements_, state_);
  return *lookup_;
}

std::optional<Rhs> VariableHistory::evaluate_variable(const Var& var, std::optional<std::size_t> bound) const {
  return lookup().evaluate(var, bound);
}

void VariableHistory::record_used(Var var) const {
  if (!usage_) return;  // a moved-from history
  usage_->used.insert(std::move(var).add_namespace(ns_));
}

std::optional<Rhs> VariableHistory::resolve(std::string_view name) const {
  const Var var = Var::from_str(name);
  record_used(var);
  return evaluate_variable(var);
}

void VariableHistory::evaluate_stats_only(std::string_view name) const { record_used(Var::from_str(name)); }

std::optional<Origin> VariableHistory::origin_of(std::string_view name) const {
  const auto statement = lookup().last_statement(Var::from_str(name));
  if (!statement) return std::nullopt;
  return statements_[*statement].origin;
}

std::vector<Assignment> VariableHistory::view_statements(const std::vector<std::string>& ns) const {
  std::vector<Assignment> out;
  std::vector<const std::pair<const Var, Rhs>*> predefined;
  for (const auto& entry : state_) {
    if (inside(entry.first, ns)) predefined.push_back(&entry);
  }
  // A fixed order makes views repeatable.
  std::sort(predefined.begin(), predefined.end(), [](const auto* a, const auto* b) { return a->first.dotted() < b->first.dotted(); });
  for (const auto* entry : predefined) out.push_back(Assignment{{relative_to(entry->first, ns)}, {entry->second}});

  for (const Assignment& s : statements_) {
    Assignment kept;
    kept.origin = s.origin;
    for (std::size_t p = 0; p < s.vars.size(); ++p) {
      if (!inside(s.vars[p], ns)) continue;
      kept.vars.push_back(relative_to(s.vars[p], ns));
      if (s.values.size() != 1 && p < s.values.size()) kept.values.push_back(relative_value(s.values[p], ns));
    }
    if (kept.vars.empty()) continue;
    if (s.values.size() == 1) kept.values.push_back(relative_value(s.values.front(), ns));
    out.push_back(std::move(kept));
  }
  return out;
}

VariableHistory VariableHistory::filter_ns(const std::vector<std::string>& ns) const {
  VariableHistory view(view_statements(ns));
  view.ns_ = joined(ns_, ns);
  view.usage_ = usage_;
  view.warn_on_drop_ = false;
  return view;
}

std::vector<std::pair<Var, Rhs>> VariableHistory::resolve_ns(const std::vector<std::string>& ns) const {
  std::vector<std::pair<Var, Rhs>> out;
  for (const Assignment& s : view_statements(ns)) {
    for (const Var& var : s.vars) {
      // The view's variables are already relative to `ns`; the full name inside this history
      // puts `ns` back in front.
      const Var here = var.with_namespace(ns);
      record_used(here);
      std::optional<Rhs> value;
      try {
        value = evaluate_variable(here);
      } catch (const ostrel_core::Error&) {
        throw ostrel_core::BrokenInvariant("Should have failed in Pass 2");
      }
      if (value) out.emplace_back(var, std::move(*value));
    }
  }
  return out;
}

VariableUsage VariableHistory::usage_vars() const {
  VariableUsage result;
  if (!usage_) return result;
  for (const Var& var : usage_->declared) result.declared.push_back(var.dotted());
  for (const Var& var : usage_->used) result.used.push_back(var.dotted());
  std::sort(result.declared.begin(), result.declared.end());
  std::sort(result.used.begin(), result.used.end());
  return result;
}

}  // namespace vimble
