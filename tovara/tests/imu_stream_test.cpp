#include "imu_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "front_end_support.hpp"
#include "sync_bounds.hpp"

// The IMU stream judged by its stamps: glitches skipped, new time bases taken.
namespace tovara {
namespace {

using namespace ostrel_core;
using namespace tovara::testing;

// A period of 1/256 s: every stamp and every step below is exact in binary.
constexpr double kP = 1.0 / 256.0;
constexpr double kT = 100.0;
// The step bound once the period is known.
constexpr double kBound = kImuStepPeriods * kP;

// `n` samples one period apart from `from` on.
std::vector<double> run(double from, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(from + i * kP);
  return out;
}

std::vector<double> operator+(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the stream takes of the stamps pushed in order, written "100.5" for a sample and
// "back 20" for the first sample of an earlier time base; only the samples after the first
// eight are written (those teach it the period).
std::vector<std::string> taken(const std::vector<double>& stamps) {
  ImuStream stream;
  for (const double t : stamps) stream.push(imu_at(t));
  std::vector<std::string> out;
  std::size_t i = 0;
  for (const ImuEntry& entry : stream.taken()) {
    if (i++ < 8) continue;
    out.push_back(fmt::format("{}{}", entry.opens_earlier_base ? "back " : "", entry.sample.stamp()));
  }
  return out;
}

std::vector<std::string> written(const std::vector<double>& stamps) {
  std::vector<std::string> out;
  for (const double t : stamps) out.push_back(fmt::format("{}", t));
  return out;
}

struct StreamCase {
  const char* name;
  std::vector<double> after;     // stamps pushed after eight samples from kT on
  std::vector<double> expected;  // stamps taken after those eight
  std::vector<std::string> expected_text = {};  // when markers matter
};

class ImuStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ImuStreamTest, TakesTheStreamAndSkipsGlitches) {
  const StreamCase& c = GetParam();
  log::Capture capture;
  const std::vector<double> stamps = run(kT, 8) + c.after;
  EXPECT_EQ(taken(stamps), c.expected_text.empty() ? written(c.expected) : c.expected_text);
}

constexpr double kNext = kT + 8 * kP;  // the stamp after the first eight

INSTANTIATE_TEST_SUITE_P(
    Cases, ImuStreamTest,
    ::testing::Values(
        StreamCase{"in_order", run(kNext, 3), run(kNext, 3)},
        // Steps up to the bound either way are the stream's own.
        StreamCase{"step_of_exactly_the_bound", {kNext - kP + kBound, kNext + kBound},
                   {kNext - kP + kBound, kNext + kBound}},
        StreamCase{"step_back_of_exactly_the_bound", {kNext - kP - kBound}, {kNext - kP - kBound}},
        // One period further is a jump, judged by what follows: here a glitch.
        StreamCase{"step_just_beyond_the_bound_then_back", {kNext + kBound, kNext}, {kNext}},
        StreamCase{"glitch_half_a_second_ahead", {kNext + 0.5, kNext}, {kNext}},
        StreamCase{"glitch_far_behind", {5.0, kNext}, {kNext}},
        StreamCase{"two_far_glitches_in_a_row", {1e6, 2e6, kNext}, {kNext}},
        // A burst of glitches that follow one another is skipped whole once the stream goes
        // on; the stream has moved on meanwhile by a period per sample.
        StreamCase{"burst_of_nine_glitches", run(kNext + 0.5, 9) + run(kNext + 9 * kP, 2),
                   run(kNext + 9 * kP, 2)},
        // Ten samples that follow the jump witness a new time base: all of them are taken.
        StreamCase{"jump_with_ten_witnesses", run(kNext + 0.5, 11), run(kNext + 0.5, 11)},
        StreamCase{"jump_with_nine_witnesses_waits", run(kNext + 0.5, 10), {}},
        StreamCase{"new_time_base_behind", run(20.0, 11), {},
                   {"back 20", "20.00390625", "20.0078125", "20.01171875", "20.015625", "20.01953125", "20.0234375",
                    "20.02734375", "20.03125", "20.03515625", "20.0390625"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImuStream, StepBoundFollowsThePeriodWithAFloor) {
  ImuStream unknown;
  EXPECT_EQ(unknown.step_bound(), kImuStepUnknownPeriod);
  ImuStream slow;
  for (const double t : run(kT, 4)) slow.push(imu_at(t));
  EXPECT_EQ(slow.step_bound(), kBound);
  // 1 kHz: twenty periods are below the floor.
  ImuStream fast;
  for (int i = 0; i < 4; ++i) fast.push(imu_at(kT + i / 1024.0));
  EXPECT_EQ(fast.step_bound(), kImuStepFloor);
}

TEST(ImuStream, ASampleThatJumpsIsNotTakenWhileItWaitsForItsWitnesses) {
  ImuStream stream;
  for (const double t : run(kT, 8)) stream.push(imu_at(t));
  stream.push(imu_at(kNext + 0.5));
  EXPECT_TRUE(stream.judging());
  EXPECT_EQ(stream.latest(), kNext - kP);
  EXPECT_EQ(stream.taken().size(), 8u);
  stream.push(imu_at(kNext));
  EXPECT_FALSE(stream.judging());
  EXPECT_EQ(stream.latest(), kNext);
}

TEST(ImuStream, SkippedGlitchesAreToldWithTheirStamp) {
  log_debouncer::set_default_debounce_secs(0.0);
  log::Capture capture;
  taken(run(kT, 8) + std::vector<double>{kNext + 0.5, kNext});
  const auto warnings = capture.records(log::Level::Warn, "tovara");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("IMU msg stamped 100.531 s skipped: it lies +0.504 s from the sample before it"))
      << warnings[0].message;
  log_debouncer::set_default_debounce_secs(1.0);
}

}  // namespace
}  // namespace tovara
