#include "imu_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front_end_support.hpp"

// The IMU stream as the sync worker reads it: glitches skipped, new time bases told.
namespace tovara {
namespace {

using namespace ostrel_core;
using namespace tovara::testing;
using Event = ImuStream::Event;

// What the stream hands out for the queued stamps, one call after the other without waiting,
// written as "100.1" for a sample, "break 500" for a break, "nothing" and "closed".
std::vector<std::string> read_all(const std::vector<double>& stamps, bool close) {
  auto [sender, receiver] = channel<ImuMessage>();
  for (const double t : stamps) sender.send(imu_at(t));
  if (close) sender.close();
  ImuStream stream(std::move(receiver));
  std::vector<std::string> out;
  while (true) {
    const ImuStream::Next next = stream.next(std::chrono::milliseconds::zero(), false);
    switch (next.event) {
      case Event::Sample: out.push_back(fmt::format("{}", next.sample->stamp())); break;
      case Event::Break: out.push_back(fmt::format("break {}", next.sample->stamp())); break;
      case Event::Nothing: out.push_back("nothing"); return out;
      case Event::Closed: out.push_back("closed"); return out;
    }
  }
}

struct StreamCase {
  const char* name;
  std::vector<double> stamps;
  bool close;
  std::vector<std::string> expected;
};

class ImuStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ImuStreamTest, HandsOutTheStreamInOrder) {
  const StreamCase& c = GetParam();
  log::Capture capture;
  EXPECT_EQ(read_all(c.stamps, c.close), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImuStreamTest,
    ::testing::Values(
        StreamCase{"in_order", {100.0, 100.005, 100.01}, true, {"100", "100.005", "100.01", "closed"}},
        // Jitter and steps within a second are the stream's own.
        StreamCase{"small_steps_either_way", {100.0, 99.5, 100.4, 101.3}, false,
                   {"100", "99.5", "100.4", "101.3", "nothing"}},
        // One stamp far off, either way: the next one returns to the stream, so it is skipped.
        StreamCase{"glitch_ahead", {100.0, 1e6, 100.005}, false, {"100", "100.005", "nothing"}},
        StreamCase{"glitch_behind", {100.0, 5.0, 100.005}, false, {"100", "100.005", "nothing"}},
        StreamCase{"two_glitches_in_a_row", {100.0, 1e6, 2e6, 100.005}, false, {"100", "100.005", "nothing"}},
        // The next one follows the far stamp: the stream has moved there.
        StreamCase{"new_time_base_ahead", {100.0, 600.0, 600.005}, false, {"100", "break 600", "600.005", "nothing"}},
        StreamCase{"new_time_base_behind", {100.0, 20.0, 20.005}, false, {"100", "break 20", "20.005", "nothing"}},
        StreamCase{"end_of_an_outage", {100.0, 102.0, 102.005}, false, {"100", "break 102", "102.005", "nothing"}},
        // Nothing after it yet: it waits to be judged, and is not handed out.
        StreamCase{"far_sample_waits_for_the_next", {100.0, 600.0}, false, {"100", "nothing"}},
        StreamCase{"far_sample_last_before_closing", {100.0, 600.0}, true, {"100", "closed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImuStream, APutBackSampleOrBreakIsHandedOutFirstAsItWas) {
  auto [sender, receiver] = channel<ImuMessage>();
  ImuStream stream(std::move(receiver));
  for (const double t : {100.0, 100.005, 700.0, 700.005}) sender.send(imu_at(t));
  const auto next = [&] { return stream.next(std::chrono::milliseconds::zero(), false); };
  const ImuStream::Next first = next();
  const ImuStream::Next second = next();
  const ImuStream::Next jump = next();
  ASSERT_EQ(jump.event, Event::Break);
  stream.put_back(jump);
  stream.put_back({*first.sample, *second.sample});
  EXPECT_EQ(next().sample->stamp(), 100.0);
  EXPECT_EQ(next().sample->stamp(), 100.005);
  const ImuStream::Next again = next();
  EXPECT_EQ(again.event, Event::Break);
  EXPECT_EQ(again.sample->stamp(), 700.0);
  EXPECT_EQ(next().sample->stamp(), 700.005);
  EXPECT_EQ(stream.latest(), 700.005);
}

}  // namespace
}  // namespace tovara
