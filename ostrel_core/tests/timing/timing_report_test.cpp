/*
 * These tests check the text table and histogram that RuntimeEvaluator::render builds from timed
 * sections, and the report helpers it uses for cell text and row order. Sections are timed against
 * a ManualClock that the tests advance by hand, so every duration is exact. Most tests remove the
 * colour escapes first and then compare rows or line counts. The ordering tests call
 * report::path_precedes and report::stable_insertion_sort directly, on an ImpactTable filled with
 * the impacts of the sections.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ostrel_core/monotonic_clock.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "timing/report_format.hpp"

namespace ostrel_core::timing {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// ANSI escape sequences, spelled out so the coloured expectations can be compared byte for byte
// with what render emits.
#define RESET "\x1b[0m"
#define MAGENTA "\x1b[95m"
#define GREEN "\x1b[92m"
#define CYAN "\x1b[36m"

// Drops each escape sequence from the ESC byte through its closing 'm', keeping every other
// character.
std::string strip_colour(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      // The loop's ++i then moves past the 'm'.
      i = text.find('m', i);
      continue;
    }
    out += text[i];
  }
  return out;
}

// Splits text at each '\n'. A last piece with no newline after it is not returned, and it fails
// the expectation below.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // Each pass takes the text from begin up to the next newline, then moves begin just past that
  // newline.
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(text.substr(begin, end - begin));
  }
  EXPECT_EQ(begin, text.size()) << "every line ends with a newline";
  return lines;
}

// Each test gets a fresh ManualClock and an evaluator made by create on it. Only that evaluator
// keeps the histogram buckets; the ones built directly in EmptyEvaluator and NoHistogram do not.
class TimingReportTest : public ::testing::Test {
 protected:
  // Gives the section exactly `micros` of clock time, because the clock moves only between start
  // and stop.
  void measure(std::string_view name, std::int64_t micros) {
    evaluator.start(name);
    clock.advance(microseconds(micros));
    evaluator.stop(name);
  }

  // The plain lines after the blank line, header, separator and summary row.
  std::vector<std::string> row_lines() {
    // Colour is removed first, so the row text can be compared directly.
    std::vector<std::string> lines = lines_of(strip_colour(evaluator.render()));
    EXPECT_GE(lines.size(), 4u);
    // If fewer than four lines come back, the expectation above fails before this range is formed.
    return {lines.begin() + 4, lines.end()};
  }

  ManualClock clock;
  // Declared after clock, so the clock already exists when the evaluator is built on it.
  RuntimeEvaluator evaluator = RuntimeEvaluator::create(clock);
};

class WorkedExampleTest : public TimingReportTest {
 protected:
  // Two rounds of the same three sections, started in this order. Per round, total is ekf_correct
  // + map_update: 15'000 then 17'000. The nested ekf_correct/it is not added.
  void SetUp() override {
    measure("ekf_correct", 12'000);
    measure("ekf_correct/it", 5'000);
    measure("map_update", 3'000);
    measure("ekf_correct", 14'000);
    measure("ekf_correct/it", 7'000);
    measure("map_update", 3'000);
  }
};

// avg(-10) is the sum over a window of ten divided by ten: 26'000 / 10 = 2'600. avg(*) is the
// plain mean. std_dev of 12'000 and 14'000 is 1'414, the n−1 form. Impact is relative to the top
// row: 1'200 / 2'600 = .46x and 600 / 2'600 = .23x. The name column is as wide as "ekf_correct".
TEST_F(WorkedExampleTest, PlainText) {
  EXPECT_EQ(strip_colour(evaluator.render()),
            "\n"
            "task        | impact (rel) |   avg(-10)   |    avg(*)    |   std_dev   \n"
            "----------- | ------------ | ------------ | ------------ | ------------\n"
            "total       |      -       |        3'200 |       16'000 |        1'414\n"
            "ekf_correct |        1.00x |        2'600 |       13'000 |        1'414\n"
            "  it        |         .46x |        1'200 |        6'000 |        1'414\n"
            "map_update  |         .23x |          600 |        3'000 |            0\n");
}

// The total row is all magenta. Other rows show the part before the apostrophe in cyan and the
// last three digits in green. The apostrophe and the impact column stay uncoloured.
TEST_F(WorkedExampleTest, ColouredText) {
  EXPECT_EQ(evaluator.render(),
            "\n"
            "task        | impact (rel) |   avg(-10)   |    avg(*)    |   std_dev   \n"
            "----------- | ------------ | ------------ | ------------ | ------------\n"
            "total       |      " MAGENTA "-" RESET "       |        " MAGENTA "3'200" RESET " |       " MAGENTA
            "16'000" RESET " |        " MAGENTA "1'414" RESET "\n"
            "ekf_correct |        1.00x |        " CYAN "2" RESET "'" GREEN "600" RESET " |       " CYAN "13" RESET
            "'" GREEN "000" RESET " |        " CYAN "1" RESET "'" GREEN "414" RESET "\n"
            "  it        |         .46x |        " CYAN "1" RESET "'" GREEN "200" RESET " |        " CYAN "6" RESET
            "'" GREEN "000" RESET " |        " CYAN "1" RESET "'" GREEN "414" RESET "\n"
            "map_update  |         .23x |          " GREEN "600" RESET " |        " CYAN "3" RESET "'" GREEN
            "000" RESET " |            " GREEN "0" RESET "\n");
}

// Rendering does not reorder the stored sections: evaluations() keeps the order in which they were
// first started.
TEST_F(WorkedExampleTest, RenderingLeavesTheSectionsAsTheyWere) {
  const std::string first = evaluator.render();
  EXPECT_EQ(evaluator.render(), first);
  ASSERT_EQ(evaluator.evaluations().size(), 3u);
  EXPECT_EQ(evaluator.evaluations()[1].name, "ekf_correct/it");
}

TEST_F(TimingReportTest, EmptyEvaluator) {
  // With no sections, only the total row is drawn, filled with zeros. The name column keeps a
  // minimum width of 10.
  EXPECT_EQ(strip_colour(RuntimeEvaluator(clock).render()),
            "\n"
            "task       | impact (rel) |   avg(-10)   |    avg(*)    |   std_dev   \n"
            "---------- | ------------ | ------------ | ------------ | ------------\n"
            "total      |      -       |            0 |            0 |            0\n");
}

// Only the last three digits are split off, so 1234567 gives 1234'567 rather than 1'234'567.
TEST(ValueCellText, GroupsTheLastThreeDigitsOnly) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},           {999, "999"},           {1000, "1'000"},
      {12045, "12'045"},  {1234567, "1234'567"},  {UINT64_MAX, "18446744073709551'615"},
  };
  for (const auto& [micros, text] : cases) EXPECT_EQ(report::value_cell_text(micros), text) << micros;
}

// Two decimals without a leading zero, so 0.999 rounds up to 1.00x.
TEST(ImpactCellText, DropsLeadingZeros) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.00x"}, {0.4615, ".46x"}, {0.1, ".10x"}, {0.0, ".00x"}, {0.004, ".00x"}, {0.999, "1.00x"},
  };
  for (const auto& [relative, text] : cases) EXPECT_EQ(report::impact_cell_text(relative), text) << relative;
}

// Each value cell is right-aligned in 12 characters: 9 spaces + "999", 7 spaces + "1'000", 4
// spaces + "1234'567".
TEST_F(TimingReportTest, DigitGroupingInTheTable) {
  measure("a", 9'990);        // moving average 999
  measure("b", 10'000);       // 1000
  measure("c", 12'345'670);   // 1234567
  const std::string text = evaluator.render();
  EXPECT_NE(text.find("         " GREEN "999" RESET " | "), std::string::npos);
  EXPECT_NE(text.find("       " CYAN "1" RESET "'" GREEN "000" RESET " | "), std::string::npos);
  EXPECT_NE(text.find("    " CYAN "1234" RESET "'" GREEN "567" RESET " | "), std::string::npos);
}

// A section that is still running has no row yet.
TEST_F(TimingReportTest, RunningSectionHasNoRowButIsCharged) {
  measure("map_update", 3'000);
  evaluator.start("deskew");
  clock.advance(milliseconds(1));
  const std::vector<std::string> rows = row_lines();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, 10), "map_update");
  // Rendering in the middle does not stop the timer: last_duration covers both milliseconds.
  clock.advance(milliseconds(1));
  evaluator.stop("deskew");
  EXPECT_EQ(evaluator.find("deskew")->last_duration, milliseconds(2));
}

// Starting and then resetting leaves the section with no measurement, so it gets no row.
TEST_F(TimingReportTest, SectionWithoutMeasurementHasNoRow) {
  evaluator.start("imu_pre");
  evaluator.reset("imu_pre");
  measure("deskew", 1'000);
  const std::vector<std::string> rows = row_lines();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, 6), "deskew");
}

// "ekf_correct/it" has no parent section. It is indented like a child, but it is placed by its own
// impact of 3000, between 5000 and 1000.
TEST_F(TimingReportTest, RowWithoutParentIsOrderedByItsOwnImpact) {
  measure("deskew", 10'000);            // impact 1000
  measure("ekf_correct/it", 30'000);    // 3000, no section "ekf_correct"
  measure("map_update", 50'000);        // 5000
  const std::vector<std::string> rows = row_lines();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].substr(0, 13), "map_update | ");
  EXPECT_EQ(rows[1].substr(0, 13), "  it       | ");
  EXPECT_EQ(rows[2].substr(0, 13), "deskew     | ");
}

// Top sections come in order of impact, b (5000) before a (1000). Each is followed depth-first by
// its children, largest first: big (800) before small (100), and deep under big.
TEST_F(TimingReportTest, BranchesFollowTheirParentsByImpact) {
  measure("a", 10'000);
  measure("a/small", 1'000);
  measure("b", 50'000);
  measure("a/big", 8'000);
  measure("b/x", 2'000);
  measure("a/big/deep", 1'000);
  std::vector<std::string> names;
  // Cuts each row at the first space after its indentation, leaving the indented name.
  for (const std::string& row : row_lines()) names.push_back(row.substr(0, row.find(' ', row.find_first_not_of(' '))));
  EXPECT_EQ(names, (std::vector<std::string>{"b", "  x", "a", "  big", "    deep", "  small"}));
}

// The name column stops growing at 24 characters. A longer name pushes only its own row to the
// right.
TEST_F(TimingReportTest, LongNamesWidenOnlyTheirOwnRow) {
  const std::string long_name = "a_section_name_longer_than_24";
  measure(long_name, 2'000);
  measure("x", 1'000);
  const std::vector<std::string> lines = lines_of(strip_colour(evaluator.render()));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1].find(" | "), 24u);
  EXPECT_EQ(lines[4], long_name + " |        1.00x |          200 |        2'000 |            0");
  EXPECT_EQ(lines[5], "x" + std::string(23, ' ') + " |         .50x |          100 |        1'000 |            0");
}

// 1000 and 100 give 1.00x and .10x.
TEST_F(TimingReportTest, RelativeImpacts) {
  measure("a", 10'000);  // impact 1000
  measure("b", 1'000);   // impact 100
  std::vector<std::string> rows = row_lines();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("|        1.00x |"), std::string::npos);
  EXPECT_NE(rows[1].find("|         .10x |"), std::string::npos);

  evaluator.clear();
  // Impacts of 0.5 and 0.3 would give 1.00x and .60x as a ratio. Both rows are expected to show
  // .00x instead.
  measure("c", 5);  // impact 0.5: below one microsecond everywhere
  measure("d", 3);
  rows = row_lines();
  ASSERT_EQ(rows.size(), 2u);
  for (const std::string& row : rows) EXPECT_NE(row.find("|         .00x |"), std::string::npos) << row;
}

// Four measurements of 250 all fall in the last bucket. The "total" section has a row of its own,
// which makes six table lines.
TEST_F(TimingReportTest, HistogramBarOfAFullBucketSpansTheTable) {
  measure("ekf_correct", 1'000);
  for (int i = 0; i < 4; ++i) measure("total", 250);
  const std::vector<std::string> lines = lines_of(strip_colour(evaluator.render()));
  // The bar scale here is 11 + 4 × 12 + 5 = 64, so the full bucket draws 64 '='.
  ASSERT_EQ(lines.size(), 6u + 10u);
  const std::vector<std::string> histogram(lines.end() - 10, lines.end());
  EXPECT_EQ(histogram, (std::vector<std::string>{" 0-10: ", "10-20: ", "20-30: ", "30-40: ", "40-50: ", "50-60: ",
                                                 "60-70: ", "70-80: ", "80-90: ", "90-  : " + std::string(64, '=')}));
}

// Measurements of 5, 25 and 26 land in buckets 0-10, 20-30 and 20-30. The bars are one third and
// two thirds of 64, rounded up.
TEST_F(TimingReportTest, HistogramBarsAreSharesOfTheCount) {
  measure("ekf_correct", 1'000);
  measure("total", 5);
  measure("total", 25);
  measure("total", 26);
  const std::vector<std::string> lines = lines_of(evaluator.render());
  ASSERT_EQ(lines.size(), 6u + 10u);
  EXPECT_EQ(lines[6], " 0-10: " + std::string(22, '='));  // ceil(64 / 3)
  EXPECT_EQ(lines[7], "10-20: ");
  EXPECT_EQ(lines[8], "20-30: " + std::string(43, '='));  // ceil(128 / 3)
}

// "total" is running but has no measurement: no row, yet all ten bucket lines are drawn, each with
// no bar.
TEST_F(TimingReportTest, RunningTotalNeverStoppedShowsEmptyBars) {
  evaluator.start("total");
  const std::vector<std::string> lines = lines_of(evaluator.render());
  ASSERT_EQ(lines.size(), 4u + 10u);
  EXPECT_EQ(lines[4], " 0-10: ");
  EXPECT_EQ(lines[13], "90-  : ");
}

// clear empties the count, but the four bucket entries remain.
TEST_F(TimingReportTest, HistogramAfterClearStaysWithinTheTable) {
  measure("total", 25);
  measure("total", 25);
  measure("total", 95);
  measure("total", 95);
  evaluator.clear();
  evaluator.start("total");  // count 0 while the buckets hold 4
  const std::vector<std::string> lines = lines_of(evaluator.render());
  ASSERT_EQ(lines.size(), 4u + 10u);
  // scale = 10 + 4 × 12 + 5 = 63; each bucket holds half of the recorded measurements.
  EXPECT_EQ(lines[6], "20-30: " + std::string(32, '='));
  // Two of four at scale 63 is 31.5, rounded up to 32.
  EXPECT_EQ(lines[13], "90-  : " + std::string(32, '='));
}

// There is no histogram from an evaluator without buckets, nor one whose sections do not include
// one named exactly "total".
TEST_F(TimingReportTest, NoHistogramWithoutBucketsOrWithoutTotal) {
  RuntimeEvaluator plain(clock);
  plain.start("total");
  clock.advance(microseconds(250));
  plain.stop("total");
  // Blank line, header, separator, summary row and the "total" row.
  EXPECT_EQ(lines_of(plain.render()).size(), 5u);

  measure("totals", 250);
  // "totals" is not "total", so no histogram follows its row.
  EXPECT_EQ(lines_of(evaluator.render()).size(), 5u);
}

// "p" is not a section, so "p/s/1" stands against "q" with its own impact while "p/s"
// precedes it as its parent: p/s/1 < q < p/s < p/s/1.
TEST_F(TimingReportTest, CyclicOrderingRendersEveryRowOnce) {
  // The three sections are measured in each of the six orders in which they can be started.
  std::vector<std::pair<std::string, std::int64_t>> sections = {{"p/s", 10}, {"p/s/1", 90}, {"q", 50}};
  std::sort(sections.begin(), sections.end());
  do {
    evaluator.clear();
    for (const auto& [name, micros] : sections) measure(name, micros);
    std::vector<std::string> rows = row_lines();
    ASSERT_EQ(rows.size(), 3u);
    for (std::string& row : rows) row = row.substr(0, row.find(" | "));
    std::sort(rows.begin(), rows.end());
    // Names are the padded 10-character cells, sorted so that only the set of rows is checked, not
    // their order.
    EXPECT_EQ(rows, (std::vector<std::string>{"    1     ", "  s       ", "q         "}));
  } while (std::next_permutation(sections.begin(), sections.end()));
}

// With every intermediate path measured and distinct impacts, the ordering is consistent:
// the safe sort must then agree with a standard stable sort.
TEST(PathOrdering, InsertionSortAgreesWithStableSortOnConsistentTrees) {
  // A fixed seed makes every trial repeat the same way.
  std::mt19937 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<std::string> names;
    std::vector<std::string> frontier = {""};
    // Each new name extends a root or an earlier name by one letter from a to d, so every
    // intermediate path is also measured.
    while (names.size() < 12) {
      const std::string parent = frontier[random() % frontier.size()];
      const std::string name = (parent.empty() ? "" : parent + "/") + static_cast<char>('a' + random() % 4);
      // The same child letter may be drawn twice; the repeat is skipped.
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      names.push_back(name);
      frontier.push_back(name);
    }
    struct Item {
      std::string name;
      double impact;
    };
    std::vector<Item> items;
    report::ImpactTable impacts;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The i / 100 fraction keeps impacts distinct even when the random parts are equal.
      items.push_back({names[i], static_cast<double>(random() % 100000) + static_cast<double>(i) / 100.0});
    }
    std::shuffle(items.begin(), items.end(), random);
    for (const Item& item : items) impacts.add(item.name, item.impact);
    auto precedes = [&impacts](const Item& a, const Item& b) {
      return report::path_precedes(a.name, a.impact, b.name, b.impact, impacts);
    };
    std::vector<Item> expected = items;
    std::stable_sort(expected.begin(), expected.end(), precedes);
    std::vector<Item> actual = items;
    // Run on the same shuffled input as the stable sort, so ties and equal keys start out
    // identical.
    report::stable_insertion_sort(actual, precedes);
    for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(actual[i].name, expected[i].name) << trial;
  }
}

TEST(PathOrdering, ComponentsIncludingEmptyOnes) {
  report::ImpactTable impacts;
  impacts.add("a", 5.0);
  impacts.add("b", 9.0);
  // A section precedes the sections below it; equal names are equal.
  EXPECT_TRUE(report::path_precedes("a", 5.0, "a/x", 1.0, impacts));
  EXPECT_FALSE(report::path_precedes("a/x", 1.0, "a", 5.0, impacts));
  EXPECT_FALSE(report::path_precedes("a", 5.0, "a", 5.0, impacts));
  // "a/" has an empty second component and is below "a".
  EXPECT_TRUE(report::path_precedes("a", 5.0, "a/", 1.0, impacts));
  // Branches are ordered by their top section's impact, not the row's own.
  EXPECT_TRUE(report::path_precedes("b/y", 0.0, "a/x", 100.0, impacts));
  // NaN compares equal both ways.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With a NaN impact neither name precedes the other.
  EXPECT_FALSE(report::path_precedes("c", nan, "d", 1.0, impacts));
  EXPECT_FALSE(report::path_precedes("d", 1.0, "c", nan, impacts));
}

}  // namespace
}  // namespace ostrel_core::timing
