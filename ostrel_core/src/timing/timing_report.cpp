/*
 * Builds the text report of RuntimeEvaluator::render from the evaluator's sections. Each stopped
 * section with at least one measurement becomes a Row. The rows are ordered as a tree by
 * path_precedes, which uses branch impacts gathered in an ImpactTable. They are then printed as an
 * aligned table: a header, a dashed rule, a total line over the top-level rows, and one line per
 * row indented by depth. A histogram of bars follows when a section named "total" exists. Value
 * cells print unsigned integers as value_cell_text spells them, with the thousands and the last
 * three digits coloured apart.
 */
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel_core/numeric.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "timing/report_format.hpp"

namespace ostrel_core::timing {
namespace report {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBrightMagenta = "\x1b[95m";
constexpr std::string_view kBrightGreen = "\x1b[92m";
constexpr std::string_view kCyan = "\x1b[36m";

constexpr std::size_t kMinTaskWidth = 10;
constexpr std::size_t kMaxTaskWidth = 24;
constexpr std::size_t kMinValueWidth = 8;

// Yields the uint64 maximum instead of wrapping when b exceeds the room left above a; for example,
// max − 1 plus 5 gives max rather than 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Depth is the number of slashes, so "a/b/c" has depth 2 and a name without a slash is top-level;
// a leading or doubled slash counts too.
std::size_t depth_of(std::string_view name) { return static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')); }

// A name without a slash is returned whole; a trailing slash yields an empty component.
std::string_view last_component_of(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// One stopped, measured section with the quantities the report prints. The name views the
// evaluator's own section, which render does not modify while the report is built.
struct Row {
  std::string_view name;
  double window = 0.0;
  double moving_average = 0.0;
  // count × moving_average, the weight used both for sibling order and for the relative impact
  // column.
  double impact = 0.0;
  // Zero for a section measured once, so a single measurement never divides by zero.
  double variance = 0.0;
  std::uint64_t impact_us = 0;
  std::uint64_t moving_us = 0;
  std::uint64_t average_us = 0;
  std::uint64_t std_us = 0;
  std::size_t depth = 0;
  std::string_view last_component;
};

// Requires section.count != 0, because the average below divides by it; render only calls this for
// such sections.
Row make_row(const EvaluationFormular& section) {
  Row row;
  row.name = section.name;
  row.window = section.window;
  row.moving_average = section.moving_average;
  // For example, 30 stops at a moving average of 2'500 give an impact of 75'000.
  row.impact = static_cast<double>(section.count) * section.moving_average;
  row.impact_us = saturating_cast<std::uint64_t>(row.impact);
  row.moving_us = saturating_cast<std::uint64_t>(section.moving_average);
  const auto total_nanos = static_cast<std::uint64_t>(section.total_duration.count());
  // Integer division truncates twice: 7'500'999 ns over 3 counts gives 2'500'333 ns, then 2'500.
  row.average_us = total_nanos / section.count / 1000u;
  row.variance = section.count > 1 ? section.m2 / static_cast<double>(section.count - 1) : 0.0;
  row.std_us = saturating_cast<std::uint64_t>(std::sqrt(row.variance));
  row.depth = depth_of(section.name);
  row.last_component = last_component_of(section.name);
  return row;
}

void append_spaces(std::string& out, std::size_t count) { out.append(count, ' '); }

// Text wider than width is kept whole, not cut, so the columns after it shift right.
void append_left_aligned(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  if (text.size() < width) append_spaces(out, width - text.size());
}

// Centred in `width`: the smaller half of the padding before the text.
void append_centred(std::string& out, std::string_view text, std::size_t width, std::string_view colour = {}) {
  // For example, "std_dev" (7 characters) in width 12 gives a pad of 5: 2 spaces before and 3
  // after. The colour codes sit inside the padding and take no columns in the count.
  const std::size_t pad = text.size() < width ? width - text.size() : 0;
  append_spaces(out, pad / 2);
  if (colour.empty()) {
    out += text;
  } else {
    out += colour;
    out += text;
    out += kReset;
  }
  append_spaces(out, pad - pad / 2);
}

void append_right_aligned_padding(std::string& out, std::size_t text_length, std::size_t width) {
  if (text_length < width) append_spaces(out, width - text_length);
}

// Thousands in cyan and the last three digits in bright green, so that milliseconds and
// microseconds read apart at a glance.
void append_value_cell(std::string& out, std::uint64_t micros, std::size_t width) {
  // Padding is measured on the uncoloured text, since the colour codes take no columns: 12'345 is
  // 6 characters, so width 12 gets 6 spaces.
  append_right_aligned_padding(out, value_cell_text(micros).size(), width);
  if (micros < 1000) {
    fmt::format_to(std::back_inserter(out), "{}{}{}", kBrightGreen, micros, kReset);
  } else {
    // For 12045 this prints 12 in cyan, an uncoloured apostrophe, then 045 in green; {:03} keeps
    // the leading zeros of the low part.
    fmt::format_to(std::back_inserter(out), "{}{}{}'{}{:03}{}", kCyan, micros / 1000, kReset, kBrightGreen,
                   micros % 1000, kReset);
  }
}

// Same text and alignment as a value cell, but the whole number is in bright magenta.
void append_summary_cell(std::string& out, std::uint64_t micros, std::size_t width) {
  const std::string text = value_cell_text(micros);
  append_right_aligned_padding(out, text.size(), width);
  out += kBrightMagenta;
  out += text;
  out += kReset;
}

}  // namespace

// 999 gives "999", 1000 gives "1'000", and 12045 gives "12'045".
std::string value_cell_text(std::uint64_t micros) {
  if (micros < 1000) return fmt::format("{}", micros);
  return fmt::format("{}'{:03}", micros / 1000, micros % 1000);
}

// Two decimals with the leading zeros stripped and an x appended: 0.5 gives ".50x", 1.0 gives
// "1.00x" and 0.0 gives ".00x". The '.' always stops the erase.
std::string impact_cell_text(double relative) {
  std::string text = fmt::format("{:.2f}", relative);
  text.erase(0, text.find_first_not_of('0'));
  text += 'x';
  return text;
}

// Compares the two paths component by component. At the first component that differs, the row
// whose branch has the larger impact goes first. If one path ends while all compared components
// are equal, that shorter path (the parent) goes first; identical paths are false both ways. For
// example, with sections "a" at 5 and "b" at 9, "b" precedes "a/x" because the branch "a" weighs
// 5.
bool path_precedes(std::string_view a_name, double a_impact, std::string_view b_name, double b_impact,
                   const ImpactTable& impacts) {
  // Walk both paths component by component (empty components count) without splitting them.
  std::size_t a_begin = 0;
  std::size_t b_begin = 0;
  while (true) {
    const std::size_t a_slash = a_name.find('/', a_begin);
    const std::size_t b_slash = b_name.find('/', b_begin);
    const std::size_t a_end = a_slash == std::string_view::npos ? a_name.size() : a_slash;
    const std::size_t b_end = b_slash == std::string_view::npos ? b_name.size() : b_slash;
    if (a_name.substr(a_begin, a_end - a_begin) != b_name.substr(b_begin, b_end - b_begin)) {
      // The branch of each row is its path up to and including the first differing component.
      const double* a_branch = impacts.find(a_name.substr(0, a_end));
      const double* b_branch = impacts.find(b_name.substr(0, b_end));
      // A branch prefix that is not itself a section (for example "a" when only "a/b" was
      // measured) falls back to the row's own impact.
      const double a_value = a_branch != nullptr ? *a_branch : a_impact;
      const double b_value = b_branch != nullptr ? *b_branch : b_impact;
      return a_value > b_value;
    }
    const bool a_done = a_slash == std::string_view::npos;
    const bool b_done = b_slash == std::string_view::npos;
    // Equal up to the shorter path: the section precedes the sections below it.
    if (a_done || b_done) return a_done && !b_done;
    a_begin = a_slash + 1;
    b_begin = b_slash + 1;
  }
}

}  // namespace report

std::string RuntimeEvaluator::render() {
  using namespace report;
  // The current time is charged before any section is read, so the rows include it.
  charge(clock_->now());

  // Sections never measured (reset before their first stop) have no average: no row.
  std::vector<Row> rows;
  rows.reserve(evaluations_.size());
  for (const auto& section : evaluations_) {
    // Running sections are left out too; the count check also guards make_row's division.
    if (!section.running && section.count != 0) rows.push_back(make_row(section));
  }

  // The header shows the first row's window, for example "avg(-20)" for 20.0; it shows 10 when
  // there are no rows.
  const std::uint64_t window = rows.empty() ? 10 : saturating_cast<std::uint64_t>(rows.front().window);
  const std::string moving_header = fmt::format("avg(-{})", window);
  const std::string_view headers[] = {"impact (rel)", moving_header, "avg(*)", "std_dev"};

  // Starting at 1.0 keeps the divisor at least 1, so tiny or zero impacts never blow up the
  // relative column.
  double max_impact = 1.0;
  ImpactTable impacts;
  for (const Row& row : rows) {
    if (row.impact > max_impact) max_impact = row.impact;  // NaN never compares greater
    impacts.add(row.name, row.impact);
  }

  // Parents come before their children, and siblings are ordered by the impact of their branch,
  // highest first.
  stable_insertion_sort(rows, [&impacts](const Row& a, const Row& b) {
    return path_precedes(a.name, a.impact, b.name, b.impact, impacts);
  });

  // Each name is indented 2 per level and then shows its last component; the widest one sets the
  // column, clamped to 10..24. Longer names overflow rather than being cut.
  std::size_t task_width = 4;
  for (const Row& row : rows) task_width = std::max(task_width, 2 * row.depth + row.last_component.size());
  task_width = std::clamp(task_width, kMinTaskWidth, kMaxTaskWidth);
  // "impact (rel)" is 12 characters, so every value column is at least 12 wide.
  std::size_t value_width = kMinValueWidth;
  for (std::string_view header : headers) value_width = std::max(value_width, header.size());

  std::string out = "\n";

  append_left_aligned(out, "task", task_width);
  for (std::string_view header : headers) {
    out += " | ";
    append_centred(out, header, value_width);
  }
  out += '\n';

  out.append(task_width, '-');
  // Four dashed rules, one for each entry of headers.
  for (int i = 0; i < 4; ++i) {
    out += " | ";
    out.append(value_width, '-');
  }
  out += '\n';

  // Only depth-0 rows are summed, with saturating adds. The total's spread is the square root of
  // the summed variances, not a sum of standard deviations.
  std::uint64_t moving_sum = 0;
  std::uint64_t average_sum = 0;
  double variance_sum = 0.0;
  for (const Row& row : rows) {
    if (row.depth != 0) continue;
    moving_sum = saturating_add(moving_sum, row.moving_us);
    average_sum = saturating_add(average_sum, row.average_us);
    variance_sum += row.variance;
  }
  append_left_aligned(out, "total", task_width);
  out += " | ";
  // The total line has no impact value, only a centred "-".
  append_centred(out, "-", value_width, kBrightMagenta);
  out += " | ";
  append_summary_cell(out, moving_sum, value_width);
  out += " | ";
  append_summary_cell(out, average_sum, value_width);
  out += " | ";
  append_summary_cell(out, saturating_cast<std::uint64_t>(std::sqrt(variance_sum)), value_width);
  out += '\n';

  for (const Row& row : rows) {
    // The name length is measured from out, so the indentation counts toward the column width.
    const std::size_t name_start = out.size();
    append_spaces(out, 2 * row.depth);
    out += row.last_component;
    const std::size_t name_length = out.size() - name_start;
    if (name_length < task_width) append_spaces(out, task_width - name_length);
    out += " | ";

    // Uses the truncated impact_us. For impacts of 75'000 and 30'000 the cells read "1.00x" and
    // ".40x".
    double relative = static_cast<double>(row.impact_us) / max_impact;
    // The negated test also catches NaN, which compares false with everything; both NaN and
    // negatives print as ".00x".
    if (!(relative >= 0.0)) relative = 0.0;
    const std::string impact_text = impact_cell_text(relative);
    append_right_aligned_padding(out, impact_text.size(), value_width);
    out += impact_text;
    out += " | ";
    append_value_cell(out, row.moving_us, value_width);
    out += " | ";
    append_value_cell(out, row.average_us, value_width);
    out += " | ";
    append_value_cell(out, row.std_us, value_width);
    out += '\n';
  }

  const auto total = std::find_if(evaluations_.begin(), evaluations_.end(),
                                  [](const EvaluationFormular& s) { return s.name == "total"; });
  // Bars are drawn only when a section named "total" exists and the histogram has buckets.
  if (total != evaluations_.end() && !histogram_.empty()) {
    // A bucket holding the whole reference gets ceil(scale) '=' signs. With a task width of 10 and
    // value width of 12, scale is 63, and a bucket with half the count gets ceil(31.5) = 32.
    const double scale = static_cast<double>(task_width + 4 * value_width + 5);
    // Bars are shares of the section's count. After clear() the buckets may hold counts
    // of an earlier "total" while the new one has none; the buckets' own sum is then the
    // only meaningful reference, and keeps every bar within the table's width.
    std::uint64_t reference = total->count;
    if (reference == 0) {
      for (std::uint64_t h : histogram_) reference = saturating_add(reference, h);
    }
    const std::size_t last = histogram_.size() - 1;
    for (std::size_t i = 0; i < histogram_.size(); ++i) {
      // Bucket i is labelled from 10·i to 10·(i+1), and the last bucket is open-ended. With three
      // buckets the labels are " 0-10", "10-20" and "20-  ".
      fmt::format_to(std::back_inserter(out), "{:>2}-", 10 * i);
      if (i < last) {
        fmt::format_to(std::back_inserter(out), "{:>2}", 10 * (i + 1));
      } else {
        out += "  ";
      }
      out += ": ";
      const double bar = std::ceil(static_cast<double>(histogram_[i]) * scale / static_cast<double>(reference));
      out.append(saturating_cast<std::size_t>(bar), '=');
      out += '\n';
    }
  }

  // The checkpoint is taken after rendering, so the time spent building the report follows it.
  checkpoint_ = clock_->now();
  return out;
}

}  // namespace ostrel_core::timing
