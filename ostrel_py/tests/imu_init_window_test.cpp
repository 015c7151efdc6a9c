#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imu_init_window.hpp"
#include "ostrel_core/log.hpp"

namespace ostrel_py {
namespace {

using ostrel_core::ImuMessage;

// A period of 1/128 s: every stamp below is exact in binary.
constexpr double kPeriod = 1.0 / 128.0;
constexpr double kStart = 100.0;
constexpr double kWindow = 0.5;

ImuMessage sample_at(double seconds) {
  ImuMessage m;
  m.stamp_sec = static_cast<std::int32_t>(std::floor(seconds));
  m.stamp_nanosec = static_cast<std::uint32_t>(std::llround((seconds - std::floor(seconds)) * 1e9));
  return m;
}

std::vector<double> stamps(const std::vector<ImuMessage>& batch) {
  std::vector<double> out;
  for (const auto& m : batch) out.push_back(m.stamp());
  return out;
}

// `n` stamps one period apart from `from` on.
std::vector<double> run(double from, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(from + i * kPeriod);
  return out;
}

// What the window made of a stream: the batches handed over (each refused when `refuse` says so,
// the window then reopened; an accepted one closes it, its judge's held samples forwarded), and
// every sample forwarded, in order.
struct Outcome {
  std::vector<std::vector<double>> handovers;
  std::vector<double> forwarded;
};

Outcome offer_all(const std::vector<double>& stream, double length = kWindow,
                  const std::function<bool(std::size_t)>& refuse = nullptr) {
  ostrel_core::log::Capture quiet;
  ImuInitWindow window;
  Outcome out;
  for (const double t : stream) {
    ImuWindowStep step = offer_imu_sample(window, sample_at(t), length);
    if (step.handover && !step.handover->empty()) {
      out.handovers.push_back(stamps(*step.handover));
      if (refuse && refuse(out.handovers.size())) {
        reopen_imu_window(window);
      } else {
        for (ImuMessage& held : close_imu_window(window)) step.forward.push_back(std::move(held));
      }
    }
    for (const double f : stamps(step.forward)) out.forwarded.push_back(f);
  }
  return out;
}

// The clean stream: the window's samples are handed over once, and every later sample is
// forwarded once, in order, starting with the first at or after the window's end.
TEST(ImuInitWindow, HandsTheFirstSecondsOverOnceAndForwardsTheRestInOrder) {
  const std::vector<double> stream = run(kStart, 200);
  const Outcome out = offer_all(stream);
  ASSERT_EQ(out.handovers.size(), 1u);
  EXPECT_EQ(out.handovers[0], run(kStart, 64));
  EXPECT_EQ(out.forwarded, std::vector<double>(stream.begin() + 64, stream.end()));
}

struct FaultCase {
  const char* name;
  std::function<std::vector<double>(std::vector<double>)> fault;
};

class ImuInitWindowFaultTest : public ::testing::TestWithParam<FaultCase> {};

// A bad stamp never opens, restarts or closes the window, nor lands in its batch: the batch is
// the clean stream's, and what goes on to the front end is the clean stream's from there on
// (a glitch still being judged when the window closes goes on too, for the front end to judge).
TEST_P(ImuInitWindowFaultTest, HandsOverTheCleanBatch) {
  const std::vector<double> clean = run(kStart, 200);
  const Outcome out = offer_all(GetParam().fault(clean));
  ASSERT_EQ(out.handovers.size(), 1u);
  EXPECT_EQ(out.handovers[0], run(kStart, 64));
  std::vector<double> later;
  for (const double t : out.forwarded) {
    if (t >= kStart + kWindow && t <= clean.back()) later.push_back(t);
  }
  EXPECT_EQ(later, std::vector<double>(clean.begin() + 64, clean.end()));
}

std::vector<double> insert(std::vector<double> s, std::size_t at, const std::vector<double>& extra) {
  s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImuInitWindowFaultTest,
    ::testing::Values(
        // A driver's garbage stamp at start-up.
        FaultCase{"first_stamp_far_ahead", [](auto s) { return insert(s, 0, {kStart + 1e6}); }},
        FaultCase{"first_stamp_far_back", [](auto s) { return insert(s, 0, {kStart - 1e6}); }},
        // Inside the window: it must not close it.
        FaultCase{"stamp_half_a_second_ahead", [](auto s) { return insert(s, 10, {kStart + 10 * kPeriod + 0.5}); }},
        // Twelve samples span 86 ms: within the judge's hold of 0.1 s, a glitch.
        FaultCase{"burst_of_twelve_ahead", [](auto s) { return insert(s, 10, run(kStart + 10 * kPeriod + 0.5, 12)); }},
        // Before the first stamp: it must not restart it.
        FaultCase{"stamp_before_the_first", [](auto s) { return insert(s, 10, {kStart - 0.3}); }},
        FaultCase{"samples_sent_again", [](auto s) { return insert(s, 30, run(kStart + 10 * kPeriod, 20)); }},
        // Right where the window ends, still being judged when it closes.
        FaultCase{"glitch_at_the_window_end", [](auto s) { return insert(s, 65, {kStart + 3.0}); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A burst longer than the judge's hold is taken for a move: among the first samples, before the
// clean ones have started the stream, it starts it; the clean samples after it are a move back,
// which restarts the window there. The batch is clean all the same, a few samples later.
TEST(ImuInitWindow, ALongerBurstAmongTheFirstSamplesLeavesTheBatchClean) {
  const Outcome out = offer_all(insert(run(kStart, 200), 10, run(kStart + 10 * kPeriod + 0.5, 20)));
  ASSERT_EQ(out.handovers.size(), 1u);
  EXPECT_EQ(out.handovers[0], run(kStart + 10 * kPeriod, 64));
}

TEST(ImuInitWindow, NonPositiveLengthHandsTheFirstAcceptedSampleOverAndForwardsIt) {
  for (const double length : {0.0, -1.0}) {
    SCOPED_TRACE(length);
    const Outcome out = offer_all(insert(run(kStart, 40), 0, {kStart + 1e6}), length);
    ASSERT_EQ(out.handovers.size(), 1u);
    EXPECT_EQ(out.handovers[0], std::vector<double>{kStart});
    EXPECT_EQ(out.forwarded, run(kStart, 40));
  }
}

// After a refused batch the window collects again from the sample that closed it, and hands the
// samples over when their own window has passed. Nothing of a refused window reaches the front
// end, whose stream starts with the sample that closed the accepted one.
TEST(ImuInitWindow, ReopenedAfterARefusedBatchItCollectsFromTheSampleThatClosedIt) {
  for (const std::size_t refused : {1u, 2u}) {
    SCOPED_TRACE(refused);
    const Outcome out =
        offer_all(run(kStart, 400), kWindow, [refused](std::size_t handovers) { return handovers <= refused; });
    ASSERT_EQ(out.handovers.size(), refused + 1);
    for (std::size_t k = 0; k <= refused; ++k) {
      EXPECT_EQ(out.handovers[k], run(kStart + static_cast<double>(64 * k) * kPeriod, 64));
    }
    const int first_forwarded = static_cast<int>(64 * (refused + 1));
    EXPECT_EQ(out.forwarded, run(kStart + first_forwarded * kPeriod, 400 - first_forwarded));
  }
}

// The IMU's clock jumps back far, for good, while the window collects: once the jump is judged
// the window restarts on the new time base.
TEST(ImuInitWindow, AJudgedJumpBackRestartsTheWindow) {
  std::vector<double> jumped = run(kStart, 32);
  const std::vector<double> new_base = run(kStart - 50.0, 1400);  // more than ten seconds
  jumped.insert(jumped.end(), new_base.begin(), new_base.end());
  const Outcome out = offer_all(jumped);
  ASSERT_EQ(out.handovers.size(), 1u);
  EXPECT_EQ(out.handovers[0], run(kStart - 50.0, 64));
}

// Stamps in a wrong unit (milliseconds given as nanoseconds: 200 Hz reads as 200 kHz) must not
// hold samples without end: the window closes once it holds what the fastest IMU gives in it.
TEST(ImuInitWindow, StampsInAWrongUnitDoNotHoldSamplesWithoutEnd) {
  std::vector<double> stream;
  for (int i = 0; i < 6000; ++i) stream.push_back(kStart + i * 5e-6);
  const Outcome out = offer_all(stream);
  ASSERT_EQ(out.handovers.size(), 1u);
  EXPECT_LE(out.handovers[0].size(), static_cast<std::size_t>(kWindow * 1e4) + 1);
  EXPECT_FALSE(out.forwarded.empty());
}

}  // namespace
}  // namespace ostrel_py
