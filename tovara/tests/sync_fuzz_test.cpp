#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fuzz/sync_fuzz.hpp"

// The synchroniser's oracle fuzz (tests/fuzz/sync_fuzz.hpp) on fixed seeds; `make fuzz` runs any
// number of them.
namespace tovara {
namespace {

TEST(SyncFuzz, FixedSeedsPassTheOracle) {
  std::uint64_t failed = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    const fuzz::CaseOutcome outcome = fuzz::run_case(seed);
    if (!outcome.passed) {
      ADD_FAILURE() << outcome.description << "\n  " << outcome.failure;
      if (++failed == 5) break;
    }
  }
}

// Seeds whose drives hold the faults that broke the synchroniser before it judged every stamp,
// each with the words of its description that name the fault: should the generator change, a
// seed that no longer draws its fault fails here instead of passing without it.
struct Regression {
  std::uint64_t seed;
  const char* fault;
};

TEST(SyncFuzz, RegressionSeedsStillDrawTheirFaultAndPass) {
  const Regression regressions[] = {
      {1, "the first 3 IMU samples"},          // a first sample reached the merge unjudged
      {17, "imu burst of 573"},                // a burst longer than its witnesses
      {36, "samples sent again"},              // a buffer re-sent, read as a clock jump
      {14, "imu rate / 120"},                  // a rate that drops, every later sample a glitch
      {11, "odometry glitch +187.604 s"},      // an odometry stamp taken unjudged
      {61, "cloud glitch +118.084 s"},         // a cloud's end trusted before it was judged
      {35, "IMU 7.59 s late"},                 // the IMU late by most of the lead: no give-up
      {153, "lidar pause of 4.02 s"},          // a let-go that changed what a scan took
      {5, "batches of"},                       // odometry with a backlog read as a lead
      {28, "times too small"},                 // stamps in a wrong unit: bounded by count
      {74, "every clock jumps -132.7 s"},      // a new time base taken on the evidence after it
      {20, "imu outage of 6.20 s"},            // an outage held until the IMU's return is judged
  };
  for (const Regression& r : regressions) {
    const fuzz::CaseOutcome outcome = fuzz::run_case(r.seed);
    EXPECT_NE(outcome.description.find(r.fault), std::string::npos) << outcome.description;
    EXPECT_TRUE(outcome.passed) << outcome.description << "\n  " << outcome.failure;
  }
}

}  // namespace
}  // namespace tovara
