// The stamp judge alone: for each fault of a stream's stamps, what it accepts (compared with the
// clean stream) and what it tells. The synchroniser's fuzz tries these under every arrival order;
// this table names each rule once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovara/stamp_judge.hpp"
#include "tovara/stream_judges.hpp"

namespace tovara {
namespace {

constexpr double kStart = 1'700'000'000.0;
constexpr double kPeriod = 0.005;  // a 200 Hz IMU

struct Sample {
  double stamp;
  int id;  // the index in the clean stream; −1 for a sample the fault made up
};

std::vector<Sample> clean_stream(double seconds, double period = kPeriod, double from = kStart) {
  std::vector<Sample> out;
  const auto n = static_cast<int>(std::lround(seconds / period));
  for (int i = 0; i < n; ++i) out.push_back({from + i * period, i});
  return out;
}

struct Judged {
  std::vector<int> accepted;
  std::vector<StampStep> steps;
  std::vector<std::size_t> epochs;
  std::vector<JudgeEvent> events;
  std::size_t moves = 0;
};

Judged judge(const std::vector<Sample>& feed, StreamKind kind = StreamKind::Imu) {
  StampJudge<int> j(judge_settings(kind));
  Judged out;
  for (const Sample& s : feed) j.push(s.stamp, s.id, static_cast<std::uint64_t>(s.id + 1));
  for (const auto& a : j.accepted()) {
    out.accepted.push_back(a.item);
    out.steps.push_back(a.step);
    out.epochs.push_back(a.epoch);
  }
  out.events = j.take_events();
  out.moves = j.counts().moves;
  return out;
}

std::vector<int> ids_except(const std::vector<Sample>& clean, const std::vector<int>& lost) {
  std::vector<int> out;
  for (const Sample& s : clean) {
    if (std::find(lost.begin(), lost.end(), s.id) == lost.end()) out.push_back(s.id);
  }
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

std::size_t count_events(const Judged& j, JudgeEvent::Kind kind) {
  return static_cast<std::size_t>(
      std::count_if(j.events.begin(), j.events.end(), [&](const JudgeEvent& e) { return e.kind == kind; }));
}

// ---- faults the stream returns from: only the faulty samples are lost --------------------------

struct ReturnCase {
  std::string name;
  std::function<std::vector<Sample>(std::vector<Sample>)> fault;
  std::vector<int> lost;  // ids of the clean stream the judge must not accept
  friend void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.name; }
};

class StampJudgeReturns : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(StampJudgeReturns, AcceptsTheCleanStreamLessTheFaultySamples) {
  const std::vector<Sample> clean = clean_stream(20.0);
  const Judged j = judge(GetParam().fault(clean));
  EXPECT_EQ(j.accepted, ids_except(clean, GetParam().lost));
  // The stream is followed through the fault: its return is no move, and nothing of the fault
  // becomes a new time base.
  EXPECT_EQ(j.moves, 0u);
  EXPECT_TRUE(std::none_of(j.steps.begin(), j.steps.end(),
                           [](StampStep s) { return s == StampStep::EarlierBase || s == StampStep::LaterBase; }));
  EXPECT_TRUE(std::all_of(j.epochs.begin(), j.epochs.end(), [](std::size_t e) { return e == 0; }));
}

std::function<std::vector<Sample>(std::vector<Sample>)> restamp(int from, int count, double by) {
  return [=](std::vector<Sample> s) {
    for (int i = from; i < from + count; ++i) s[static_cast<std::size_t>(i)].stamp += by;
    return s;
  };
}

std::function<std::vector<Sample>(std::vector<Sample>)> resend(int after, int count) {
  return [=](std::vector<Sample> s) {
    const auto at = static_cast<std::ptrdiff_t>(after) + 1;
    std::vector<Sample> again(s.begin() + at - count, s.begin() + at);
    s.insert(s.begin() + at, again.begin(), again.end());
    return s;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StampJudgeReturns,
    ::testing::Values(
        ReturnCase{"FirstSampleFarAhead", restamp(0, 1, 1e6), {0}},
        ReturnCase{"FirstSampleHalfASecondAhead", restamp(0, 1, 0.5), {0}},
        ReturnCase{"FirstFiveSamplesABurstAhead", restamp(0, 5, 0.5), range(0, 5)},
        ReturnCase{"OneSampleHalfASecondAhead", restamp(600, 1, 0.5), {600}},
        ReturnCase{"OneSampleFarBack", restamp(600, 1, -1e5), {600}},
        ReturnCase{"BurstOf12Ahead", restamp(600, 12, 0.5), range(600, 612)},
        ReturnCase{"BurstOf40Ahead", restamp(600, 40, 0.5), range(600, 640)},
        ReturnCase{"BurstOf40Back", restamp(600, 40, -0.5), range(600, 640)},
        ReturnCase{"BurstOfThreeSecondsAhead", restamp(600, 600, 3.5), range(600, 1200)},
        ReturnCase{"BurstOfThreeSecondsBack", restamp(600, 600, -3.5), range(600, 1200)},
        ReturnCase{"LastHundredSentAgain", resend(600, 100), {}},
        ReturnCase{"OneSampleSentAgain", resend(600, 1), {}},
        ReturnCase{"TwoSamplesSwapped",
                   [](std::vector<Sample> s) {
                     std::swap(s[600], s[601]);
                     return s;
                   },
                   {600}}),
    [](const ::testing::TestParamInfo<ReturnCase>& info) { return info.param.name; });

// ---- faults the stream does not return from: the judge follows it ------------------------------

TEST(StampJudge, ARateThatDropsIsLearnedAndTheStreamGoesOn) {
  std::vector<Sample> feed = clean_stream(5.0);
  const double last = feed.back().stamp;
  for (int i = 1; i <= 50; ++i) feed.push_back({last + i * 0.2, 10000 + i});  // 200 Hz to 5 Hz
  StampJudge<int> j(judge_settings(StreamKind::Imu));
  for (const Sample& s : feed) j.push(s.stamp, s.id);
  EXPECT_EQ(j.accepted().size(), feed.size());
  EXPECT_EQ(j.counts().moves, 1u);  // the first slow step waits for its witnesses, once
  ASSERT_TRUE(j.period());
  EXPECT_NEAR(*j.period(), 0.2, 0.02);
}

TEST(StampJudge, AnOutageEndsInAGapOfTheSameTimeBase) {
  std::vector<Sample> feed = clean_stream(5.0);
  for (const Sample& s : clean_stream(5.0, kPeriod, feed.back().stamp + 3.0)) feed.push_back({s.stamp, 5000 + s.id});
  const Judged j = judge(feed);
  EXPECT_EQ(j.accepted.size(), feed.size());
  EXPECT_EQ(std::count(j.steps.begin(), j.steps.end(), StampStep::Gap), 1);
  EXPECT_EQ(j.epochs.back(), 0u);
}

struct JumpCase {
  std::string name;
  double jump;
  StampStep step;
  std::size_t epoch;
  friend void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }
};

class StampJudgeJumps : public ::testing::TestWithParam<JumpCase> {};

// A clock that jumps for good is taken, once the stream has outlasted the hold, without losing a
// sample; a jump back starts an epoch (stamps on the old and new base are never compared).
TEST_P(StampJudgeJumps, ANewTimeBaseIsTakenOnTheEvidenceAfterIt) {
  const JumpCase& c = GetParam();
  std::vector<Sample> feed = clean_stream(5.0);
  const double from = feed.back().stamp + kPeriod + c.jump;
  for (const Sample& s : clean_stream(15.0, kPeriod, from)) feed.push_back({s.stamp, 1000 + s.id});
  StampJudge<int> j(judge_settings(StreamKind::Imu));
  std::optional<std::size_t> accepted_after;  // samples after the jump pushed when it was taken
  for (std::size_t i = 0; i < feed.size(); ++i) {
    j.push(feed[i].stamp, feed[i].id);
    if (!accepted_after && j.accepted().size() > 1000) accepted_after = i + 1 - 1000;
  }
  ASSERT_EQ(j.accepted().size(), feed.size());
  EXPECT_EQ(j.accepted()[1000].step, c.step);
  EXPECT_EQ(j.epoch(), c.epoch);
  // The hold: the jump's size, at most ten seconds of the new stamps.
  const double hold = std::min(std::fabs(c.jump) - 0.1, 10.0);
  ASSERT_TRUE(accepted_after);
  EXPECT_NEAR(static_cast<double>(*accepted_after) * kPeriod, std::max(hold, 11 * kPeriod), 0.02);
}

INSTANTIATE_TEST_SUITE_P(Clocks, StampJudgeJumps,
                         ::testing::Values(JumpCase{"Ahead100s", 100.0, StampStep::LaterBase, 0},
                                           JumpCase{"Back1000s", -1000.0, StampStep::EarlierBase, 1},
                                           JumpCase{"Back30s", -30.0, StampStep::EarlierBase, 1}),
                         [](const ::testing::TestParamInfo<JumpCase>& info) { return info.param.name; });

// ---- stamps in a wrong unit -----------------------------------------------------------------------

TEST(StampJudge, StampsThatKeepDecreasingAreToldOnce) {
  std::vector<Sample> feed;
  for (int i = 0; i < 100; ++i) feed.push_back({kStart - i * kPeriod, i});
  const Judged j = judge(feed);
  ASSERT_EQ(count_events(j, JudgeEvent::Kind::Decreasing), 1u);
  const auto e = std::find_if(j.events.begin(), j.events.end(),
                              [](const JudgeEvent& x) { return x.kind == JudgeEvent::Kind::Decreasing; });
  EXPECT_NEAR(e->period, -kPeriod, 1e-6);
}

struct UnitCase {
  std::string name;
  StreamKind kind;
  double period;  // seconds between samples as the stamps read
  bool implausible;
  friend void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }
};

class StampJudgeUnits : public ::testing::TestWithParam<UnitCase> {};

TEST_P(StampJudgeUnits, APeriodNoSensorHasIsToldOnce) {
  const UnitCase& c = GetParam();
  // Near a small origin, so that a double holds the sub-microsecond steps.
  const Judged j = judge(clean_stream(c.period * 200, c.period, 1000.0), c.kind);
  EXPECT_EQ(count_events(j, JudgeEvent::Kind::Implausible), c.implausible ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Units, StampJudgeUnits,
    ::testing::Values(UnitCase{"Imu200HzInSeconds", StreamKind::Imu, 0.005, false},
                      UnitCase{"Imu200HzMillisecondsReadAsNanoseconds", StreamKind::Imu, 0.005e-6, true},
                      UnitCase{"Imu1kHzNanosecReadAsMilliseconds", StreamKind::Imu, 1e-6, true},
                      UnitCase{"Lidar10HzInSeconds", StreamKind::Clouds, 0.1, false},
                      UnitCase{"Lidar10HzNanosecInMilliseconds", StreamKind::Clouds, 0.1e-6, true}),
    [](const ::testing::TestParamInfo<UnitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tovara
