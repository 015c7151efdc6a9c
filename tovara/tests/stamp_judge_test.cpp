// The stamp judge alone: for each fault of a stream's stamps, what it accepts (compared with the
// clean stream), how it says the stream moved, and what it tells. The synchroniser's fuzz tries
// these under every arrival order; this table names each rule once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovara/stamp_judge.hpp"
#include "sync/stream_judges.hpp"

namespace tovara {
namespace {

constexpr StampNs kSecond = 1'000'000'000;
constexpr StampNs kStart = 1'700'000'000 * kSecond;
constexpr StampNs kPeriod = 5'000'000;  // a 200 Hz IMU

StampNs ns(double seconds) { return std::llround(seconds * 1e9); }

struct Sample {
  StampNs stamp;
  int id;  // the index in the clean stream (its reading); −1 for a sample the fault made up
};

std::vector<Sample> clean_stream(double seconds, StampNs period = kPeriod, StampNs from = kStart, int first_id = 0) {
  std::vector<Sample> out;
  const auto n = static_cast<int>(std::llround(seconds * 1e9 / static_cast<double>(period)));
  for (int i = 0; i < n; ++i) out.push_back({from + i * period, first_id + i});
  return out;
}

struct Judged {
  std::vector<int> accepted;
  std::vector<StampStep> steps;
  std::vector<JudgeEvent> events;
  std::size_t moves = 0;
  // For each sample pushed, how many had been accepted after it.
  std::vector<std::size_t> accepted_after;
};

Judged judge(const std::vector<Sample>& feed, StreamKind kind = StreamKind::Imu) {
  StampJudge j(judge_settings(kind));
  Judged out;
  std::uint64_t id = 1;
  for (const Sample& s : feed) {
    // The reading: equal for a sample sent again, apart for every other.
    const std::uint64_t print = s.id >= 0 ? static_cast<std::uint64_t>(s.id) : 0xF00D0000u + id;
    j.push(s.stamp, print, id++);
    for (const StampVerdict& v : j.take_verdicts()) {
      if (v.kind != StampVerdict::Kind::Accepted) continue;
      out.accepted.push_back(feed[v.id - 1].id);
      out.steps.push_back(v.step);
    }
    out.accepted_after.push_back(out.accepted.size());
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

using Fault = std::function<std::vector<Sample>(std::vector<Sample>)>;

Fault restamp(int from, int count, double by) {
  return [=](std::vector<Sample> s) {
    for (int i = from; i < from + count; ++i) s[static_cast<std::size_t>(i)].stamp += ns(by);
    return s;
  };
}

Fault resend(int after, int count) {
  return [=](std::vector<Sample> s) {
    const auto at = static_cast<std::ptrdiff_t>(after) + 1;
    std::vector<Sample> again(s.begin() + at - count, s.begin() + at);
    s.insert(s.begin() + at, again.begin(), again.end());
    return s;
  };
}

// ---- faults within the hold, which the stream returns from: only the faulty samples are lost -----

struct ReturnCase {
  std::string name;
  Fault fault;
  std::vector<int> lost;  // ids of the clean stream the judge must not accept
  friend void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.name; }
};

class StampJudgeReturns : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(StampJudgeReturns, AcceptsTheCleanStreamLessTheFaultySamples) {
  const std::vector<Sample> clean = clean_stream(20.0);
  const Judged j = judge(GetParam().fault(clean));
  EXPECT_EQ(j.accepted, ids_except(clean, GetParam().lost));
  // The stream is followed through the fault: nothing of it is a move.
  EXPECT_EQ(j.moves, 0u);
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
        // Twenty samples span 95 ms of their stamps: within the 0.1 s hold.
        ReturnCase{"BurstOf20AheadJustWithinTheHold", restamp(600, 20, 0.5), range(600, 620)},
        ReturnCase{"BurstOf20BackJustWithinTheHold", restamp(600, 20, -3.0), range(600, 620)},
        ReturnCase{"LastHundredSentAgain", resend(600, 100), {}},
        ReturnCase{"OneSampleSentAgain", resend(600, 1), {}},
        ReturnCase{"TwoSamplesSwapped",
                   [](std::vector<Sample> s) {
                     std::swap(s[600], s[601]);
                     return s;
                   },
                   {600}},
        // Samples sent again take nobody's place: the return window does not grow by them, so a
        // lone sample a second ahead after a buffer sent again is a glitch, not the stream.
        ReturnCase{"ASecondSentAgainThenOneSampleASecondAhead",
                   [](std::vector<Sample> s) {
                     s = resend(600, 200)(s);
                     s.insert(s.begin() + 801, Sample{s[800].stamp + ns(1.0), -1});
                     return s;
                   },
                   {}},
        // A sample behind the latest that repeats nothing is no old news: alone, it is a glitch.
        ReturnCase{"ASampleRestampedIntoThePastWithANewReading",
                   [](std::vector<Sample> s) {
                     s.insert(s.begin() + 601, Sample{s[590].stamp, -1});
                     return s;
                   },
                   {}}),
    [](const ::testing::TestParamInfo<ReturnCase>& info) { return info.param.name; });

// ---- how a skipped sample stands to the stream, which its warning says ------------------------------

struct StandsCase {
  std::string name;
  Fault fault;
  JudgeEvent::Stands stands;  // of the first sample skipped
  friend void PrintTo(const StandsCase& c, std::ostream* os) { *os << c.name; }
};

class StampJudgeSkips : public ::testing::TestWithParam<StandsCase> {};

TEST_P(StampJudgeSkips, SayHowTheSkippedSampleStandsToTheStream) {
  const Judged j = judge(GetParam().fault(clean_stream(20.0)));
  const auto skipped = std::find_if(j.events.begin(), j.events.end(),
                                    [](const JudgeEvent& e) { return e.kind == JudgeEvent::Kind::Skipped; });
  ASSERT_NE(skipped, j.events.end());
  EXPECT_EQ(skipped->stands, GetParam().stands);
}

// A sample inserted after the 600th, stamped `by` from it, with a reading of its own.
Fault insert_after_600(double by) {
  return [=](std::vector<Sample> s) {
    s.insert(s.begin() + 601, Sample{s[600].stamp + ns(by), -1});
    return s;
  };
}

// From the start, every sample's stamp given to the sample after it too (the readings apart).
std::vector<Sample> stamps_in_pairs(std::vector<Sample> s) {
  for (std::size_t i = 1; i < s.size(); i += 2) s[i].stamp = s[i - 1].stamp;
  return s;
}

// From the start, the samples swapped in pairs.
std::vector<Sample> swapped_in_pairs(std::vector<Sample> s) {
  for (std::size_t i = 1; i < s.size(); i += 2) std::swap(s[i - 1], s[i]);
  return s;
}

// The stream's step bound is 20 periods of 5 ms: 0.1 s.
INSTANTIATE_TEST_SUITE_P(
    Faults, StampJudgeSkips,
    ::testing::Values(StandsCase{"AheadOfTheStream", restamp(600, 1, 0.5), JudgeEvent::Stands::Apart},
                      StandsCase{"FarBehindTheStream", restamp(600, 1, -3.0), JudgeEvent::Stands::Apart},
                      StandsCase{"TheStampOfTheSampleBefore", insert_after_600(0.0), JudgeEvent::Stands::SameStamp},
                      StandsCase{"TwoSamplesSwapped",
                                 [](std::vector<Sample> s) {
                                   std::swap(s[600], s[601]);
                                   return s;
                                 },
                                 JudgeEvent::Stands::OutOfOrder},
                      StandsCase{"BehindByExactlyAStep", insert_after_600(-0.1), JudgeEvent::Stands::OutOfOrder},
                      StandsCase{"BehindByAStepAndANanosecond", insert_after_600(-0.1 - 1e-9), JudgeEvent::Stands::Apart},
                      StandsCase{"StampsInPairsFromTheStart", stamps_in_pairs, JudgeEvent::Stands::SameStamp},
                      StandsCase{"SwappedInPairsFromTheStart", swapped_in_pairs, JudgeEvent::Stands::OutOfOrder},
                      StandsCase{"AGarbageFirstStamp", restamp(0, 1, 1e6), JudgeEvent::Stands::Apart}),
    [](const ::testing::TestParamInfo<StandsCase>& info) { return info.param.name; });

// ---- a burst longer than the hold is taken for a move, and the stream's return is a Return ------

struct BurstCase {
  std::string name;
  int samples;
  double by;
  StampStep out;  // the move the burst is taken for
  friend void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }
};

class StampJudgeBursts : public ::testing::TestWithParam<BurstCase> {};

TEST_P(StampJudgeBursts, TakesTheBurstThenTheReturnWithoutLosingASample) {
  const BurstCase& c = GetParam();
  const std::vector<Sample> clean = clean_stream(20.0);
  const Judged j = judge(restamp(600, c.samples, c.by)(clean));
  // Every sample is accepted: what the burst's stamps say is the merge's to weigh.
  EXPECT_EQ(j.accepted, ids_except(clean, {}));
  EXPECT_EQ(j.moves, 2u);
  ASSERT_GT(j.steps.size(), 600u + static_cast<std::size_t>(c.samples));
  EXPECT_EQ(j.steps[600], c.out);
  EXPECT_EQ(j.steps[600 + static_cast<std::size_t>(c.samples)], StampStep::Return);
  // The burst is taken once its stamps span the hold: 0.1 s of a 200 Hz stream, 21 samples.
  EXPECT_EQ(j.accepted_after[600 + 19], 600u);
  EXPECT_EQ(j.accepted_after[600 + 20], 621u);
}

INSTANTIATE_TEST_SUITE_P(Bursts, StampJudgeBursts,
                         ::testing::Values(BurstCase{"Of21HalfASecondAhead", 21, 0.5, StampStep::Gap},
                                           BurstCase{"Of40HalfASecondAhead", 40, 0.5, StampStep::Gap},
                                           BurstCase{"Of40HalfASecondBack", 40, -0.5, StampStep::Back},
                                           BurstCase{"Of100ThreeSecondsAhead", 100, 3.0, StampStep::Gap},
                                           BurstCase{"Of100ThreeSecondsBack", 100, -3.0, StampStep::Back},
                                           BurstCase{"Of100FarAhead", 100, 50.0, StampStep::Far},
                                           BurstCase{"Of100FarBack", 100, -5000.0, StampStep::Back}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) { return info.param.name; });

// ---- moves the stream does not return from: the judge follows it within the hold ----------------

TEST(StampJudge, ARateThatDropsIsLearnedAndTheStreamGoesOn) {
  std::vector<Sample> feed = clean_stream(5.0);
  const StampNs last = feed.back().stamp;
  for (int i = 1; i <= 50; ++i) feed.push_back({last + i * ns(0.2), 10000 + i});  // 200 Hz to 5 Hz
  StampJudge j(judge_settings(StreamKind::Imu));
  for (std::size_t i = 0; i < feed.size(); ++i) j.push(feed[i].stamp, static_cast<std::uint64_t>(feed[i].id), i);
  EXPECT_EQ(j.counts().accepted, feed.size());
  EXPECT_EQ(j.counts().moves, 1u);  // the first slow step waits for its witnesses, once
  ASSERT_TRUE(j.period());
  EXPECT_NEAR(*j.period(), 0.2, 0.02);
}

TEST(StampJudge, ARateThatRisesIsFollowedAtOnce) {
  std::vector<Sample> feed = clean_stream(5.0, 10'000'000);  // 100 Hz
  for (const Sample& s : clean_stream(5.0, 2'500'000, feed.back().stamp + 2'500'000, 5000)) feed.push_back(s);  // 400 Hz
  const Judged j = judge(feed);
  EXPECT_EQ(j.accepted.size(), feed.size());
  EXPECT_EQ(j.moves, 0u);
}

struct OutageCase {
  std::string name;
  bool sent_twice;
  friend void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }
};

class StampJudgeOutages : public ::testing::TestWithParam<OutageCase> {};

// Every sample sent twice (a driver that repeats its buffers) changes nothing: repeats widen no
// window, so the samples after the outage are the stream's, not a glitch.
TEST_P(StampJudgeOutages, EndInAGapWithoutLosingASample) {
  std::vector<Sample> clean = clean_stream(5.0);
  for (const Sample& s : clean_stream(5.0, kPeriod, clean.back().stamp + ns(2.0), 5000)) clean.push_back(s);
  std::vector<Sample> feed;
  for (const Sample& s : clean) {
    feed.push_back(s);
    if (GetParam().sent_twice) feed.push_back(s);
  }
  const Judged j = judge(feed);
  EXPECT_EQ(j.accepted, ids_except(clean, {}));
  EXPECT_EQ(std::count(j.steps.begin(), j.steps.end(), StampStep::Gap), 1);
  EXPECT_EQ(j.moves, 1u);
}

INSTANTIATE_TEST_SUITE_P(Outages, StampJudgeOutages,
                         ::testing::Values(OutageCase{"OfTwoSeconds", false}, OutageCase{"OfTwoSecondsEverySampleSentTwice", true}),
                         [](const ::testing::TestParamInfo<OutageCase>& info) { return info.param.name; });

struct JumpCase {
  std::string name;
  double jump;
  StampStep step;
  double move;  // the size the judge gives the move
  friend void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }
};

class StampJudgeJumps : public ::testing::TestWithParam<JumpCase> {};

// A clock that steps for good is taken once the samples after the step span the hold, whatever
// the size of the step, without losing a sample.
TEST_P(StampJudgeJumps, AStepOfTheClockIsTakenWithinTheHold) {
  const JumpCase& c = GetParam();
  std::vector<Sample> feed = clean_stream(5.0);
  const StampNs from = feed.back().stamp + kPeriod + ns(c.jump);
  for (const Sample& s : clean_stream(15.0, kPeriod, from, 1000)) feed.push_back(s);
  StampJudge j(judge_settings(StreamKind::Imu));
  std::vector<StampVerdict> verdicts;
  std::optional<std::size_t> taken_after;  // samples after the step pushed when it was taken
  for (std::size_t i = 0; i < feed.size(); ++i) {
    j.push(feed[i].stamp, static_cast<std::uint64_t>(feed[i].id), i);
    for (const StampVerdict& v : j.take_verdicts()) verdicts.push_back(v);
    if (!taken_after && verdicts.size() > 1000) taken_after = i + 1 - 1000;
  }
  ASSERT_EQ(verdicts.size(), feed.size());
  EXPECT_EQ(verdicts[1000].step, c.step);
  EXPECT_NEAR(verdicts[1000].move, c.move, 1e-6);
  ASSERT_TRUE(taken_after);
  EXPECT_EQ(*taken_after, 21u);
}

INSTANTIATE_TEST_SUITE_P(Clocks, StampJudgeJumps,
                         ::testing::Values(JumpCase{"Ahead100s", 100.0, StampStep::Far, 100.005},
                                           JumpCase{"Ahead3s", 3.0, StampStep::Gap, 3.005},
                                           JumpCase{"Back2s", -2.0, StampStep::Back, 2.0},
                                           JumpCase{"BackHalfASecond", -0.5, StampStep::Back, 0.5},
                                           JumpCase{"Back1000s", -1000.0, StampStep::Back, 1000.0}),
                         [](const ::testing::TestParamInfo<JumpCase>& info) { return info.param.name; });

// Samples sent again right after the clock stepped far ahead are still known for repeats: they
// are remembered for the stream's own time, which a step of its clock does not advance.
TEST(StampJudge, SamplesSentAgainRightAfterAFarStepAreRepeats) {
  std::vector<Sample> feed = clean_stream(5.0);
  const std::vector<Sample> before = feed;
  for (const Sample& s : clean_stream(1.0, kPeriod, feed.back().stamp + ns(100.0), 1000)) feed.push_back(s);
  feed.insert(feed.begin() + static_cast<std::ptrdiff_t>(before.size()) + 30, before.end() - 40, before.end());
  const Judged j = judge(feed);
  std::vector<int> once;
  for (const Sample& s : feed) {
    if (std::find(once.begin(), once.end(), s.id) == once.end()) once.push_back(s.id);
  }
  EXPECT_EQ(j.accepted, once);
  EXPECT_EQ(j.moves, 1u);
}

// A stream that comes back near where it was long after a move has not returned from a burst: the
// move stands.
TEST(StampJudge, AReturnComesWhileTheDetourIsYoung) {
  std::vector<Sample> feed = clean_stream(5.0);
  for (const Sample& s : clean_stream(11.0, kPeriod, feed.back().stamp - ns(2.0), 1000)) feed.push_back(s);
  // Forward again by as much as the stream has run since: where it would be, had the first move
  // been a burst, but 11 s later.
  for (const Sample& s : clean_stream(1.0, kPeriod, feed.back().stamp + ns(2.0), 5000)) feed.push_back(s);
  const Judged j = judge(feed);
  EXPECT_EQ(j.accepted.size(), feed.size());
  EXPECT_EQ(std::count(j.steps.begin(), j.steps.end(), StampStep::Return), 0);
  EXPECT_EQ(std::count(j.steps.begin(), j.steps.end(), StampStep::Gap), 1);
}

// Another stream's stamps may vouch for a stream's first samples: its start is taken at once.
TEST(StampJudge, AStartWitnessedByAnotherStreamIsTakenAtOnce) {
  StampJudge j(judge_settings(StreamKind::Odometry));
  j.push(kStart + ns(5.0), 1, 1);
  j.push(kStart + ns(5.02), 2, 2);
  EXPECT_FALSE(j.started());
  EXPECT_FALSE(j.start_within(kStart, kStart + ns(4.9)));
  EXPECT_TRUE(j.start_within(kStart, kStart + ns(5.01)));
  ASSERT_TRUE(j.latest());
  EXPECT_EQ(*j.latest(), kStart + ns(5.02));
  EXPECT_EQ(j.take_verdicts().size(), 2u);
}

// A stream started on one sample (odometry whose first stamp the IMU's witnessed) has no period
// yet: a run after it that is not a glitch is taken without losing a sample, and a step back is
// measured from the latest, with no period to add.
struct UnknownPeriodCase {
  std::string name;
  std::vector<double> after;  // stamps after the one sample, from it
  StampStep step;             // of the first after it
  double move;                // the size the judge gives that step
  friend void PrintTo(const UnknownPeriodCase& c, std::ostream* os) { *os << c.name; }
};

class StampJudgeUnknownPeriod : public ::testing::TestWithParam<UnknownPeriodCase> {};

TEST_P(StampJudgeUnknownPeriod, TakesTheStreamAfterItsOneSample) {
  const UnknownPeriodCase& c = GetParam();
  StampJudge j(judge_settings(StreamKind::Odometry));
  j.push(kStart, 0, 0);
  ASSERT_TRUE(j.start_within(kStart, kStart));
  ASSERT_FALSE(j.period());
  std::vector<StampVerdict> verdicts;
  for (std::size_t i = 0; i < c.after.size(); ++i) j.push(kStart + ns(c.after[i]), i + 1, i + 1);
  for (const StampVerdict& v : j.take_verdicts()) {
    if (v.kind == StampVerdict::Kind::Accepted) verdicts.push_back(v);
  }
  ASSERT_EQ(verdicts.size(), c.after.size() + 1);
  EXPECT_EQ(verdicts[1].step, c.step);
  EXPECT_NEAR(verdicts[1].move, c.move, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Odometry, StampJudgeUnknownPeriod,
    ::testing::Values(
        // 10 Hz after 2.1 s: beyond the step bound before the period is known.
        UnknownPeriodCase{"GapThenTenHertz", {2.1, 2.2, 2.3, 2.4, 2.5, 2.6}, StampStep::Gap, 2.1},
        UnknownPeriodCase{"GapThenOneHertz", {1.5, 2.5, 3.5, 4.5}, StampStep::Gap, 1.5},
        // 25 Hz from 0.15 s back: a small step of the clock.
        UnknownPeriodCase{"BackThenTwentyFiveHertz", {-0.15, -0.11, -0.07, -0.03, 0.01, 0.05}, StampStep::Back, 0.15},
        UnknownPeriodCase{"InStream", {0.1, 0.2, 0.3}, StampStep::InStream, 0.0}),
    [](const ::testing::TestParamInfo<UnknownPeriodCase>& info) { return info.param.name; });

// ---- stamps in a wrong unit -----------------------------------------------------------------------

TEST(StampJudge, StampsThatKeepDecreasingAreToldOnce) {
  std::vector<Sample> feed;
  for (int i = 0; i < 100; ++i) feed.push_back({kStart - i * kPeriod, i});
  const Judged j = judge(feed);
  ASSERT_EQ(count_events(j, JudgeEvent::Kind::Decreasing), 1u);
  const auto e = std::find_if(j.events.begin(), j.events.end(),
                              [](const JudgeEvent& x) { return x.kind == JudgeEvent::Kind::Decreasing; });
  EXPECT_NEAR(e->period, -0.005, 1e-9);
}

struct UnitCase {
  std::string name;
  StreamKind kind;
  StampNs period;  // nanoseconds between samples as the stamps read
  bool implausible;
  friend void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }
};

class StampJudgeUnits : public ::testing::TestWithParam<UnitCase> {};

// Told with every sample taken once the witnesses have judged the stream, for as long as it lasts
// (the voice rate-limits the lines).
TEST_P(StampJudgeUnits, APeriodNoSensorHasIsToldWhileItLasts) {
  const UnitCase& c = GetParam();
  const Judged j = judge(clean_stream(static_cast<double>(c.period) * 200e-9, c.period), c.kind);
  const std::size_t told = count_events(j, JudgeEvent::Kind::Implausible);
  if (c.implausible) {
    EXPECT_GE(told, 150u);
    EXPECT_LE(told, 200u);
  } else {
    EXPECT_EQ(told, 0u);
  }
  // Each is taken all the same: the witnesses alone judge stamps that cannot measure a hold.
  EXPECT_EQ(j.accepted.size(), 200u);
}

INSTANTIATE_TEST_SUITE_P(
    Units, StampJudgeUnits,
    ::testing::Values(UnitCase{"Imu200HzInSeconds", StreamKind::Imu, 5'000'000, false},
                      UnitCase{"Imu200HzMillisecondsReadAsNanoseconds", StreamKind::Imu, 5, true},
                      UnitCase{"Imu1kHzNanosecReadAsMilliseconds", StreamKind::Imu, 1000, true},
                      UnitCase{"Lidar10HzInSeconds", StreamKind::Clouds, 100'000'000, false},
                      UnitCase{"Lidar10HzNanosecInMilliseconds", StreamKind::Clouds, 100, true}),
    [](const ::testing::TestParamInfo<UnitCase>& info) { return info.param.name; });

// An IMU whose `nanosec` holds milliseconds steps by 5 ns within each second and by nearly a
// second between them: told, and every sample taken, each second's first after its witnesses.
TEST(StampJudge, NanosecInMillisecondsIsToldAndTaken) {
  std::vector<Sample> feed;
  for (int second = 0; second < 5; ++second) {
    for (int ms = 0; ms < 1000; ms += 5) feed.push_back({kStart + second * kSecond + ms, second * 1000 + ms});
  }
  const Judged j = judge(feed);
  EXPECT_EQ(j.accepted.size(), feed.size());
  // Within every second, not only the first.
  std::set<long> seconds_told;
  for (const JudgeEvent& e : j.events) {
    if (e.kind == JudgeEvent::Kind::Implausible) seconds_told.insert(std::lround(std::floor(e.stamp - static_cast<double>(kStart / kSecond))));
  }
  EXPECT_EQ(seconds_told.size(), 5u);
  EXPECT_EQ(std::count(j.steps.begin(), j.steps.end(), StampStep::Gap), 4);
}

}  // namespace
}  // namespace tovara
