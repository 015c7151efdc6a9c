#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Pieces of the timing report, kept apart from the evaluator so they can be tested alone.
namespace ostrel_core::timing::report {

// Microseconds with an apostrophe before the last three digits: 999 → "999",
// 12045 → "12'045", 1234567 → "1234'567" (only one apostrophe is ever inserted).
std::string value_cell_text(std::uint64_t micros);

// The relative impact: two decimals, leading zeros removed, "x" appended (0.46 → ".46x").
std::string impact_cell_text(double relative);

// Impact of each measured section, looked up by full name.
class ImpactTable {
 public:
  void add(std::string_view name, double impact) { entries_.emplace_back(name, impact); }
  const double* find(std::string_view name) const {
    for (const auto& [entry_name, impact] : entries_) {
      if (entry_name == name) return &impact;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string_view, double>> entries_;
};

// Tree order of section paths: a section precedes the sections below it, and branches
// that share a parent are ordered by the impact of the branch's top section, largest first.
// Where that top section was not measured, each row's own impact stands in for it, which
// can make the relation cyclic; sort with stable_insertion_sort, which stays safe then.
bool path_precedes(std::string_view a_name, double a_impact, std::string_view b_name, double b_impact,
                   const ImpactTable& impacts);

// A stable sort that needs nothing of `precedes` beyond being callable: with a strict weak
// ordering it gives the stable sorted order; with an inconsistent one it still ends,
// within bounds, with every element kept. Quadratic, for the few rows of a report.
template <typename T, typename Precedes>
void stable_insertion_sort(std::vector<T>& items, Precedes precedes) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    T item = std::move(items[i]);
    std::size_t j = i;
    while (j > 0 && precedes(item, items[j - 1])) {
      items[j] = std::move(items[j - 1]);
      --j;
    }
    items[j] = std::move(item);
  }
}

}  // namespace ostrel_core::timing::report
