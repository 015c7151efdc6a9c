#include "ostrel_core/log_debouncer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ostrel_core/monotonic_clock.hpp"

namespace ostrel_core::log_debouncer {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Duration = MonotonicClock::Duration;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Declared first so that, when the whole binary runs in one process, it runs before any
// test that changes the default; those tests restore it.
TEST(DefaultDebounce, IsOneSecondUntilSet) { EXPECT_EQ(get_default_debounce_secs(), 1.0); }

// Restores the process-wide default after a test that changes it.
class DefaultDebounceTest : public ::testing::Test {
 protected:
  void TearDown() override { set_default_debounce_secs(1.0); }
};

TEST_F(DefaultDebounceTest, SetClampsAndReadsBack) {
  const std::pair<double, double> cases[] = {
      {0.25, 0.25},
      {-1.0, 0.0},
      {kNaN, 0.0},
      {-kInf, 0.0},
      {2.5e-10, 0.0},  // 0.25 ns: the fraction is dropped
      {1.9999999999, 1.999999999},
      {1e300, 18446744073.709551615},  // 2^64 − 1 ns
      {kInf, 18446744073.709551615},
      {3.0, 3.0},
  };
  for (const auto& [secs, expected] : cases) {
    set_default_debounce_secs(secs);
    EXPECT_EQ(get_default_debounce_secs(), expected) << secs;
  }
}

TEST_F(DefaultDebounceTest, QuestionsWithoutIntervalUseTheDefault) {
  set_default_debounce_secs(1e300);
  EXPECT_TRUE(should_log_once_default("default-window-test"));
  EXPECT_FALSE(should_log_once_default("default-window-test"));
  // The same key asked with an explicit interval shares the recorded time.
  EXPECT_FALSE(should_log_once("default-window-test", 3600.0));
}

TEST(IntervalToDuration, RoundsToTheNearestNanosecond) {
  const std::pair<double, std::int64_t> cases[] = {
      {1.0, 1'000'000'000},
      {0.25, 250'000'000},
      {0.1, 100'000'000},
      {1e-9, 1},
      {0.4e-9, 0},
      {0.6e-9, 1},
      {1.0 / 1024, 976'562},      // 976562.5 ns, a tie: to even
      {3.0 / 1024, 2'929'688},    // 2929687.5 ns, a tie: to even
      {1.2, 1'200'000'000},
      {5e-324, 0},
      {0.0, 0},
      {-0.0, 0},
      {-1.0, 0},
      {kNaN, 0},
      {-kInf, 0},
      {9e9, 9'000'000'000'000'000'000},
  };
  for (const auto& [secs, nanos] : cases) EXPECT_EQ(interval_to_duration(secs), nanoseconds(nanos)) << secs;
  for (double too_long : {9.3e9, 0x1p34, 0x1p64, 1e300, kInf}) {
    EXPECT_EQ(interval_to_duration(too_long), Duration::max()) << too_long;
  }
}

class DebounceTableTest : public ::testing::Test {
 protected:
  ManualClock clock;
  DebounceTable table{clock};
};

TEST_F(DebounceTableTest, IntervalRunsFromTheLastTimeLetThrough) {
  EXPECT_TRUE(table.should_log_once("odom_msg_too_late", 1.0));
  clock.advance(milliseconds(500));
  EXPECT_FALSE(table.should_log_once("odom_msg_too_late", 1.0));
  clock.advance(milliseconds(700));  // 1.2 s after the first
  EXPECT_TRUE(table.should_log_once("odom_msg_too_late", 1.0));
  clock.advance(milliseconds(1000));  // 2.2 s: exactly one interval after 1.2 s
  EXPECT_FALSE(table.should_log_once("odom_msg_too_late", 1.0));
  clock.advance(nanoseconds(1));
  EXPECT_TRUE(table.should_log_once("odom_msg_too_late", 1.0));
}

TEST_F(DebounceTableTest, ZeroIntervalPassesWheneverTimeHasPassed) {
  EXPECT_TRUE(table.should_log_once("k", 0.0));
  EXPECT_FALSE(table.should_log_once("k", 0.0));
  clock.advance(nanoseconds(1));
  EXPECT_TRUE(table.should_log_once("k", 0.0));
}

TEST_F(DebounceTableTest, KeysAreIndependentAndIntervalsShareOneRecordedTime) {
  EXPECT_TRUE(table.should_log_once("odom_msg_too_early", 10.0));
  EXPECT_TRUE(table.should_log_once("odom_msg_too_late", 10.0));
  clock.advance(milliseconds(300));
  EXPECT_FALSE(table.should_log_once("odom_msg_too_early", 10.0));
  EXPECT_TRUE(table.should_log_once("odom_msg_too_early", 0.2));
  // The short interval recorded a new time; the long one now runs from there.
  clock.advance(milliseconds(300));
  EXPECT_FALSE(table.should_log_once("odom_msg_too_early", 0.5));
  EXPECT_TRUE(table.should_log_once("odom_msg_too_late", 0.5));
}

TEST_F(DebounceTableTest, AClockThatReadsEarlierCountsAsNoTimePassed) {
  EXPECT_TRUE(table.should_log_once("k", 0.0));
  clock.set(clock.now() - milliseconds(5));
  EXPECT_FALSE(table.should_log_once("k", 0.0));
}

TEST_F(DebounceTableTest, UnrepresentableIntervalsNeverFail) {
  EXPECT_TRUE(table.should_log_once("k", kNaN));  // the first question needs no interval
  clock.advance(nanoseconds(1));
  EXPECT_TRUE(table.should_log_once("k", kNaN));   // NaN counts as zero
  clock.advance(nanoseconds(1));
  EXPECT_TRUE(table.should_log_once("k", -5.0));   // so does a negative interval
  clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(table.should_log_once("k", 1e300));  // too long ever to pass
  EXPECT_FALSE(table.should_log_once("k", kInf));
  EXPECT_TRUE(table.should_log_once("k", 60.0));
}

TEST(ProcessTable, ConcurrentQuestionsLetOneThreadThrough) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "concurrent-key-" + std::to_string(round);
    std::atomic<int> answered_true{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (should_log_once(key, 3600.0)) answered_true.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(answered_true.load(), 1) << key;
  }
}

TEST(ProcessTable, RemembersKeysAcrossQuestions) {
  EXPECT_TRUE(should_log_once("process-table-key", 3600.0));
  EXPECT_FALSE(should_log_once("process-table-key", 3600.0));
  EXPECT_TRUE(should_log_once("process-table-other-key", 3600.0));
}

}  // namespace
}  // namespace ostrel_core::log_debouncer
