/*
 * Tests per-section runtime statistics driven by a hand-moved ManualClock, so every duration is
 * exact. Sections are started and stopped by name; elapsed time is charged to each running
 * section, and a stop turns its accumulated time into one measurement that updates the count, mean
 * and m2, the ten-entry history and its moving average, and, for the section named total, the
 * histogram. Merge, reset, clear and copy are checked for what they keep.
 */
#include "ostrel_core/runtime_evaluator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel_core/error.hpp"
#include "ostrel_core/monotonic_clock.hpp"

namespace ostrel_core::timing {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// clock is declared before evaluator so it is built first; advancing it is the only way time
// passes.
class RuntimeEvaluatorTest : public ::testing::Test {
 protected:
  // One complete measurement of `name` lasting exactly `length`.
  void measure(RuntimeEvaluator& evaluator, std::string_view name, Duration length) {
    evaluator.start(name);
    clock.advance(length);
    evaluator.stop(name);
  }
  void measure(std::string_view name, Duration length) { measure(evaluator, name, length); }

  const EvaluationFormular& section(std::string_view name) const {
    const EvaluationFormular* found = evaluator.find(name);
    EXPECT_NE(found, nullptr) << name;
    return *found;
  }

  ManualClock clock;
  RuntimeEvaluator evaluator = RuntimeEvaluator::create(clock);
};

// 5000 µs enters the mean and history as 5000.0; the moving average is the window's sum over ten,
// 5000 / 10 = 500, and the maximum stays zero.
TEST_F(RuntimeEvaluatorTest, FirstStopSetsEveryStatisticButTheMaximum) {
  measure("deskew", microseconds(5000));
  const EvaluationFormular& s = section("deskew");
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.last_duration, milliseconds(5));
  EXPECT_EQ(s.total_duration, milliseconds(5));
  EXPECT_EQ(s.moving_average, 500.0);
  EXPECT_EQ(s.mean, 5000.0);
  EXPECT_EQ(s.m2, 0.0);
  EXPECT_EQ(s.max_duration, Duration::zero());
  EXPECT_EQ(s.history.to_vector(), std::vector<double>{5000.0});
}

// mean = (9000 + 3000) / 2 = 6000 µs and m2 = 3000² + 3000² = 18,000,000; the maximum sees only
// the second measurement, 3 ms.
TEST_F(RuntimeEvaluatorTest, WelfordAndMaximumSkipTheFirstMeasurement) {
  measure("deskew", milliseconds(9));
  measure("deskew", milliseconds(3));
  const EvaluationFormular& s = section("deskew");
  EXPECT_EQ(s.max_duration, milliseconds(3));
  EXPECT_EQ(s.mean, 6000.0);
  EXPECT_EQ(s.m2, 18'000'000.0);
  EXPECT_EQ(s.total_duration, milliseconds(12));
  EXPECT_EQ(s.last_duration, milliseconds(3));

  measure("deskew", milliseconds(6));
  EXPECT_EQ(section("deskew").max_duration, milliseconds(6));
  EXPECT_EQ(section("deskew").m2, 18'000'000.0);  // 6000 is the mean: no deviation added
}

// 1,999,999 ns give 1999 µs: truncated, not rounded to 2000.
TEST_F(RuntimeEvaluatorTest, MeasurementsAreWholeMicroseconds) {
  measure("deskew", nanoseconds(1'999'999));
  const EvaluationFormular& s = section("deskew");
  EXPECT_EQ(s.mean, 1999.0);
  EXPECT_EQ(s.last_duration, nanoseconds(1'999'999));  // durations keep their nanoseconds
}

// history lists the expected window contents, oldest first.
struct WindowCase {
  const char* label;
  std::vector<std::int64_t> measurements_us;
  double moving_average;
  std::vector<double> history;
};

class MovingWindowTest : public RuntimeEvaluatorTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(MovingWindowTest, AverageIsTheSumOfTheLatestTenOverTen) {
  for (std::int64_t us : GetParam().measurements_us) measure("stage", microseconds(us));
  const EvaluationFormular& s = section("stage");
  EXPECT_DOUBLE_EQ(s.moving_average, GetParam().moving_average);
  EXPECT_EQ(s.history.to_vector(), GetParam().history);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MovingWindowTest,
    ::testing::Values(
        // Before the window fills, the average is the sum over 10, not the mean.
        WindowCase{"ThreeStops", {1000, 2000, 3000}, 600.0, {1000, 2000, 3000}},
        WindowCase{"TenEqual", std::vector<std::int64_t>(10, 800), 800.0, std::vector<double>(10, 800.0)},
        WindowCase{"ElevenEqual", std::vector<std::int64_t>(11, 800), 800.0, std::vector<double>(10, 800.0)},
        WindowCase{"ElevenEqualInexactTenth", std::vector<std::int64_t>(11, 1234), 1234.0,
                   std::vector<double>(10, 1234.0)},
        // The oldest measurements leave the window: 3..12 ms remain, sum 75 ms.
        WindowCase{"TwelveRising",
                   {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000},
                   7500.0,
                   {3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000}}),
    [](const auto& info) { return std::string(info.param.label); });

// Each interval is charged to every section running at the time: the outer one gets 1 + 2 + 1 = 4
// ms, the nested one only its 2 ms.
TEST_F(RuntimeEvaluatorTest, NestedSectionsAreChargedTheSameIntervals) {
  evaluator.start("ekf_correct");
  clock.advance(milliseconds(1));
  evaluator.start("ekf_correct/it");
  clock.advance(milliseconds(2));
  evaluator.stop("ekf_correct/it");
  clock.advance(milliseconds(1));
  evaluator.stop("ekf_correct");
  EXPECT_EQ(section("ekf_correct").last_duration, milliseconds(4));
  EXPECT_EQ(section("ekf_correct/it").last_duration, milliseconds(2));
  // Sections keep their order of creation.
  ASSERT_EQ(evaluator.evaluations().size(), 2u);
  EXPECT_EQ(evaluator.evaluations()[0].name, "ekf_correct");
  EXPECT_EQ(evaluator.evaluations()[1].name, "ekf_correct/it");
}

// The second start drops the 5 ms accumulated and restarts, so only 2 ms count and no second
// section appears.
TEST_F(RuntimeEvaluatorTest, StartingARunningSectionDiscardsItsTime) {
  evaluator.start("imu_pre");
  clock.advance(milliseconds(5));
  evaluator.start("imu_pre");
  clock.advance(milliseconds(2));
  evaluator.stop("imu_pre");
  EXPECT_EQ(section("imu_pre").last_duration, milliseconds(2));
  EXPECT_EQ(evaluator.evaluations().size(), 1u);
}

// The 7 ms gap is charged to nobody; a keeps its last 1 ms accumulated after stopping, and a new
// start begins from zero, giving 3 ms rather than 4.
TEST_F(RuntimeEvaluatorTest, StoppedSectionsAreNotCharged) {
  measure("a", milliseconds(1));
  clock.advance(milliseconds(7));
  measure("b", milliseconds(1));
  EXPECT_EQ(section("a").accumulated, milliseconds(1));
  evaluator.start("a");
  clock.advance(milliseconds(3));
  evaluator.stop("a");
  EXPECT_EQ(section("a").last_duration, milliseconds(3));
}

// The clock moves +2 ms then −10 ms, a net −8 ms, which charges zero rather than a negative span.
TEST_F(RuntimeEvaluatorTest, AClockThatReadsEarlierChargesNothing) {
  evaluator.start("a");
  clock.advance(milliseconds(2));
  clock.set(clock.now() - milliseconds(10));
  evaluator.stop("a");
  EXPECT_EQ(section("a").last_duration, Duration::zero());
}

TEST_F(RuntimeEvaluatorTest, UnknownNamesAreErrorsThatChargeNothing) {
  evaluator.start("a");
  clock.advance(milliseconds(1));
  try {
    evaluator.stop("missing");
    FAIL() << "stop of an unknown section succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Evaluation not found");
  }
  EXPECT_THROW(evaluator.reset("missing"), Error);
  clock.advance(milliseconds(1));
  evaluator.stop("a");
  // The interval before the failed stop is charged once, not twice.
  EXPECT_EQ(section("a").last_duration, milliseconds(2));
  EXPECT_EQ(evaluator.find("missing"), nullptr);
}

// reset leaves the checkpoint unchanged and drops the 9 ms accumulated; count and last_duration
// still describe the earlier 4 ms measurement.
TEST_F(RuntimeEvaluatorTest, ResetStopsWithoutMeasuring) {
  measure("a", milliseconds(4));
  evaluator.start("a");
  clock.advance(milliseconds(9));
  const TimePoint checkpoint = evaluator.checkpoint();
  evaluator.reset("a");
  EXPECT_EQ(evaluator.checkpoint(), checkpoint);
  const EvaluationFormular& s = section("a");
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.last_duration, milliseconds(4));
  // reset charged nothing, and the section is no longer charged.
  clock.advance(milliseconds(1));
  measure("b", milliseconds(1));
  EXPECT_EQ(section("a").accumulated, Duration::zero());
}

struct BucketCase {
  std::int64_t nanos;
  std::size_t bucket;
};

// Buckets are 10 µs wide: 9,999 ns goes to 0, 10,000 ns to 1, 89,999 ns to 8, and everything from
// 90,000 ns up, an hour included, to bucket 9. Only the exact name total is binned, not totals or
// total/x.
TEST_F(RuntimeEvaluatorTest, TotalMeasurementsFillTheHistogram) {
  const BucketCase cases[] = {
      {25'000, 2}, {250'000, 9}, {9'999, 0}, {0, 0}, {10'000, 1}, {89'999, 8}, {90'000, 9}, {100'000, 9},
      {3'600'000'000'000, 9},
  };
  for (const BucketCase& c : cases) {
    std::vector<std::uint64_t> expected = evaluator.histogram();
    ASSERT_EQ(expected.size(), RuntimeEvaluator::kHistogramBuckets);
    expected[c.bucket] += 1;
    measure("total", nanoseconds(c.nanos));
    EXPECT_EQ(evaluator.histogram(), expected) << c.nanos << " ns";
  }
  // Other sections are not binned.
  const std::vector<std::uint64_t> before = evaluator.histogram();
  measure("totals", microseconds(25));
  measure("total/x", microseconds(25));
  EXPECT_EQ(evaluator.histogram(), before);
}

// Only create gives kHistogramBuckets buckets; a clock-built or default evaluator has none yet
// still records total, with 250 µs read back as 0.25 ms.
TEST_F(RuntimeEvaluatorTest, DefaultConstructedEvaluatorHasNoBucketsAndStillStopsTotal) {
  RuntimeEvaluator plain(clock);
  EXPECT_TRUE(plain.histogram().empty());
  measure(plain, "total", microseconds(250));
  EXPECT_TRUE(plain.histogram().empty());
  EXPECT_EQ(plain.get_last_total_time_ms(), 0.25);
  EXPECT_TRUE(RuntimeEvaluator().histogram().empty());
  EXPECT_EQ(RuntimeEvaluator::create().histogram().size(), RuntimeEvaluator::kHistogramBuckets);
}

// other's deskew holds 5 ms accumulated. Merging charges the running section its 1 ms first, then
// adds the 5 ms, leaving count and mean alone; stopping 2 ms later measures 1 + 5 + 2 = 8 ms.
TEST_F(RuntimeEvaluatorTest, MergeIntoRunningSectionAddsOnlyTheOthersAccumulatedTime) {
  RuntimeEvaluator other = RuntimeEvaluator::create(clock);
  measure(other, "deskew", milliseconds(3));
  measure(other, "deskew", milliseconds(5));

  measure("deskew", milliseconds(20));
  evaluator.start("deskew");
  clock.advance(milliseconds(1));
  evaluator.merge(other);
  const EvaluationFormular& s = section("deskew");
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.accumulated, milliseconds(1 + 5));  // charged first, then the other's accumulated
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.mean, 20000.0);
  clock.advance(milliseconds(2));
  evaluator.stop("deskew");
  EXPECT_EQ(section("deskew").last_duration, milliseconds(8));
}

// A stopped section takes other's statistics in place of its own 20 ms measurement: count 2, total
// 3 + 5 = 8 ms, moving average 8000 / 10 = 800. imu_pre stays second and filter_downsample is
// appended third.
TEST_F(RuntimeEvaluatorTest, MergeIntoStoppedSectionTakesTheOthersStatistics) {
  RuntimeEvaluator other = RuntimeEvaluator::create(clock);
  measure(other, "deskew", milliseconds(3));
  measure(other, "deskew", milliseconds(5));
  other.start("filter_downsample");
  clock.advance(milliseconds(2));
  other.render();  // charges the running section

  measure("deskew", milliseconds(20));
  evaluator.start("imu_pre");
  evaluator.merge(other);

  const EvaluationFormular& s = section("deskew");
  const EvaluationFormular& o = *other.find("deskew");
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.accumulated, milliseconds(5));
  EXPECT_EQ(s.last_duration, milliseconds(5));
  EXPECT_EQ(s.max_duration, o.max_duration);
  EXPECT_EQ(s.total_duration, milliseconds(8));
  EXPECT_EQ(s.history.to_vector(), o.history.to_vector());
  EXPECT_EQ(s.moving_average, 800.0);
  EXPECT_EQ(s.mean, o.mean);
  EXPECT_EQ(s.m2, o.m2);

  // Absent sections are appended as copies, running flag included, after the existing ones.
  ASSERT_EQ(evaluator.evaluations().size(), 3u);
  EXPECT_EQ(evaluator.evaluations()[2].name, "filter_downsample");
  EXPECT_TRUE(evaluator.evaluations()[2].running);
  EXPECT_EQ(evaluator.evaluations()[2].accumulated, milliseconds(2));
  // The merged copy is independent of its source.
  other.stop("filter_downsample");
  EXPECT_TRUE(section("filter_downsample").running);
}

// The 25 µs stays counted in bucket 2, but the total section is gone, so stopping it throws.
TEST_F(RuntimeEvaluatorTest, ClearRemovesSectionsButKeepsTheHistogram) {
  measure("total", microseconds(25));
  evaluator.clear();
  EXPECT_TRUE(evaluator.evaluations().empty());
  EXPECT_EQ(evaluator.histogram()[2], 1u);
  EXPECT_THROW(evaluator.stop("total"), Error);
}

// Nothing counts until a total stop completes; 1500 µs is read back as 1.5 ms.
TEST_F(RuntimeEvaluatorTest, LastTotalTime) {
  EXPECT_EQ(evaluator.get_last_total_time_ms(), std::nullopt);
  evaluator.start("total");
  clock.advance(milliseconds(3));
  EXPECT_EQ(evaluator.get_last_total_time_ms(), std::nullopt);
  evaluator.stop("total");
  measure("total", microseconds(1500));
  EXPECT_EQ(evaluator.get_last_total_time_ms(), 1.5);
  evaluator.start("total");  // running again: the latest completed measurement still counts
  EXPECT_EQ(evaluator.get_last_total_time_ms(), 1.5);
}

// Sums moving averages in ms: ekf_correct's 20,000 / 10 = 2000 µs gives 2.0, the slashed name is
// skipped, and map_update, never stopped, adds nothing; deskew later adds 10,000 / 10 = 1000 µs =
// 1.0.
TEST_F(RuntimeEvaluatorTest, SumOfTopLevelTimesSkipsNestedAndUnmeasuredSections) {
  EXPECT_EQ(evaluator.get_sum_of_top_level_times_ms(), 0.0);
  measure("ekf_correct", microseconds(20'000));  // moving average 2000
  measure("ekf_correct/it", microseconds(5'000));
  evaluator.start("map_update");
  clock.advance(milliseconds(50));
  EXPECT_EQ(evaluator.get_sum_of_top_level_times_ms(), 2.0);
  // A running section that was measured before takes part with its current average.
  measure("deskew", microseconds(10'000));
  evaluator.start("deskew");
  EXPECT_EQ(evaluator.get_sum_of_top_level_times_ms(), 3.0);
}

// Stopping b and measuring a in the copy leave the original's b running and its a at count 1.
TEST_F(RuntimeEvaluatorTest, CopiesAreIndependent) {
  measure("a", milliseconds(1));
  evaluator.start("b");
  RuntimeEvaluator copy = evaluator;
  clock.advance(milliseconds(2));
  copy.stop("b");
  measure(copy, "a", milliseconds(4));
  EXPECT_TRUE(section("b").running);
  EXPECT_EQ(section("a").count, 1u);
  EXPECT_EQ(copy.find("a")->count, 2u);
  EXPECT_EQ(copy.find("b")->last_duration, milliseconds(2));
}

}  // namespace
}  // namespace ostrel_core::timing
