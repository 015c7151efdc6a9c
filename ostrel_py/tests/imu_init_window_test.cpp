#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "imu_init_window.hpp"

namespace ostrel_py {
namespace {

using ostrel_core::ImuMessage;

ImuMessage sample_at(double seconds) {
  ImuMessage m;
  m.stamp_sec = static_cast<std::int32_t>(seconds);
  m.stamp_nanosec = static_cast<std::uint32_t>((seconds - m.stamp_sec) * 1e9 + 0.5);
  m.angular_velocity = {seconds, 0.0, 0.0};  // tags the sample
  return m;
}

std::vector<double> stamps(const std::vector<ImuMessage>& batch) {
  std::vector<double> out;
  for (const auto& m : batch) out.push_back(m.stamp());
  return out;
}

TEST(ImuInitWindow, HoldsBackTheWindowAndHandsItOverWithTheFirstLaterSample) {
  ImuInitWindow window;
  for (double t : {100.0, 100.125, 100.25, 100.375}) {
    const ImuWindowStep step = offer_imu_sample(window, sample_at(t), 0.5);
    EXPECT_FALSE(step.forward) << t;
    EXPECT_FALSE(step.handover) << t;
  }
  const ImuWindowStep closing = offer_imu_sample(window, sample_at(100.5), 0.5);
  ASSERT_TRUE(closing.handover);
  EXPECT_EQ(stamps(*closing.handover), (std::vector<double>{100.0, 100.125, 100.25, 100.375}));
  ASSERT_TRUE(closing.forward);
  EXPECT_DOUBLE_EQ(closing.forward->stamp(), 100.5);
  EXPECT_FALSE(window.batch);

  // Closed for good: later samples, also ones inside the old window, are forwarded alone.
  for (double t : {100.625, 100.1, 99.0}) {
    const ImuWindowStep step = offer_imu_sample(window, sample_at(t), 0.5);
    EXPECT_FALSE(step.handover) << t;
    ASSERT_TRUE(step.forward) << t;
    EXPECT_DOUBLE_EQ(step.forward->stamp(), t);
  }
  EXPECT_FALSE(window.batch);
}

TEST(ImuInitWindow, NonPositiveLengthHandsTheFirstSampleOverAndForwardsIt) {
  for (double length : {0.0, -1.0}) {
    ImuInitWindow window;
    const ImuWindowStep first = offer_imu_sample(window, sample_at(7.0), length);
    ASSERT_TRUE(first.handover) << length;
    EXPECT_EQ(stamps(*first.handover), std::vector<double>{7.0});
    ASSERT_TRUE(first.forward);
    EXPECT_DOUBLE_EQ(first.forward->stamp(), 7.0);

    const ImuWindowStep second = offer_imu_sample(window, sample_at(6.0), length);
    EXPECT_FALSE(second.handover) << length;
    EXPECT_TRUE(second.forward);
  }
}

TEST(ImuInitWindow, AnEarlierSampleRestartsTheWindowAndDropsWhatWasHeld) {
  ImuInitWindow window;
  offer_imu_sample(window, sample_at(10.0), 0.5);
  offer_imu_sample(window, sample_at(10.25), 0.5);
  const ImuWindowStep restart = offer_imu_sample(window, sample_at(9.75), 0.5);
  EXPECT_FALSE(restart.forward);
  EXPECT_FALSE(restart.handover);
  EXPECT_DOUBLE_EQ(*window.first_stamp, 9.75);

  // 10.2 is within 0.5 s of the new start: held. 10.25 closes the restarted window.
  EXPECT_FALSE(offer_imu_sample(window, sample_at(10.2), 0.5).forward);
  const ImuWindowStep closing = offer_imu_sample(window, sample_at(10.25), 0.5);
  ASSERT_TRUE(closing.handover);
  EXPECT_EQ(stamps(*closing.handover), (std::vector<double>{9.75, 10.2}));
}

TEST(ImuInitWindow, OutOfOrderSamplesInsideTheWindowKeepArrivalOrder) {
  ImuInitWindow window;
  for (double t : {1.0, 1.3, 1.1, 1.2}) offer_imu_sample(window, sample_at(t), 0.5);
  const ImuWindowStep closing = offer_imu_sample(window, sample_at(1.5), 0.5);
  ASSERT_TRUE(closing.handover);
  EXPECT_EQ(stamps(*closing.handover), (std::vector<double>{1.0, 1.3, 1.1, 1.2}));
}

TEST(ImuInitWindow, SampleAtExactlyTheWindowEndIsNotPartOfTheBatch) {
  ImuInitWindow window;
  offer_imu_sample(window, sample_at(2.0), 0.25);
  const ImuWindowStep closing = offer_imu_sample(window, sample_at(2.25), 0.25);
  ASSERT_TRUE(closing.handover);
  EXPECT_EQ(stamps(*closing.handover), std::vector<double>{2.0});
  ASSERT_TRUE(closing.forward);
}

TEST(ImuInitWindow, NanosecondsBeyondOneSecondCountInTheStamp) {
  ImuInitWindow window;
  ImuMessage start;
  start.stamp_sec = 3;
  start.stamp_nanosec = 0;
  offer_imu_sample(window, start, 0.5);
  ImuMessage late;
  late.stamp_sec = 2;
  late.stamp_nanosec = 1'600'000'000;  // 3.6 s
  const ImuWindowStep closing = offer_imu_sample(window, late, 0.5);
  EXPECT_TRUE(closing.handover);
  EXPECT_TRUE(closing.forward);
}

TEST(ImuInitWindow, ReopenedAfterARefusedBatchItCollectsTheSamplesThatFollow) {
  struct Case {
    double length;
    std::vector<double> held;  // offered after the reopening, each held back
    double closing;
    std::vector<double> handed_over;
  };
  const Case cases[] = {
      {0.5, {100.625, 100.75, 101.0}, 101.125, {100.625, 100.75, 101.0}},
      {0.0, {}, 100.625, {100.625}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ImuInitWindow window;
    bool handed_over = false;
    for (double t : {100.0, 100.5}) handed_over |= offer_imu_sample(window, sample_at(t), c.length).handover.has_value();
    ASSERT_TRUE(handed_over);
    reopen_imu_window(window);

    for (double t : c.held) {
      const ImuWindowStep step = offer_imu_sample(window, sample_at(t), c.length);
      EXPECT_FALSE(step.forward) << t;
      EXPECT_FALSE(step.handover) << t;
    }
    const ImuWindowStep closing = offer_imu_sample(window, sample_at(c.closing), c.length);
    ASSERT_TRUE(closing.handover);
    EXPECT_EQ(stamps(*closing.handover), c.handed_over);
    ASSERT_TRUE(closing.forward);
    EXPECT_DOUBLE_EQ(closing.forward->stamp(), c.closing);
  }
}

}  // namespace
}  // namespace ostrel_py
