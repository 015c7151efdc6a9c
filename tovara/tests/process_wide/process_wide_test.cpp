#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "front_end_support.hpp"
#include "tovara/tovara.hpp"

// Front-end behaviour that rests on process-wide state. Each case here is the only one in this
// executable that touches its piece of that state, so it knows the state's whole history.
namespace tovara {
namespace {

using namespace ostrel_core;
using namespace tovara::testing;
using log::Level;

struct Handle {
  explicit Handle(PreprocessingParameters settings) {
    auto [ready_tx, ready_rx] = channel<ReadyToken>();
    ready.emplace(std::move(ready_tx));
    front_end.emplace(Tovara::create(settings, std::move(ready_rx), deskew.callback()));
    frames.emplace(std::move(*front_end->take_frame_receiver()));
  }
  ~Handle() {
    front_end.reset();
    ready.reset();
    EXPECT_TRUE(closes_within(*frames));
  }

  ScriptedDeskew deskew;
  std::optional<Sender<ReadyToken>> ready;
  std::optional<Tovara> front_end;
  std::optional<Receiver<ProcessedCloud>> frames;
};

PointCloudMessage cloud_at(double h, std::uint32_t last_ns) {
  PointCloudMessage message =
      ouster_message({{1.0f, 0.0f, 0.0f, 100.0f, 0u}, {2.0f, 0.0f, 0.0f, 100.0f, last_ns}});
  message.stamp_sec = whole_seconds(h);
  message.stamp_nanosec = nanoseconds(h);
  return message;
}

TEST(ScanCounter, StartsAtOneAndIsSharedByEveryFrontEndOfTheProcess) {
  PreprocessingParameters settings;
  settings.initial_scan_accumulate = 10;
  Handle a(settings);
  Handle b(settings);
  EXPECT_EQ(a.front_end->add_pointcloud(cloud_at(1.0, 1000)), 1u);
  EXPECT_EQ(b.front_end->add_pointcloud(cloud_at(1.0, 1000)), 2u);
  EXPECT_EQ(a.front_end->add_pointcloud(cloud_at(2.0, 1000)), 3u);
  EXPECT_EQ(next_within(*a.frames)->scan_id, 1u);
  EXPECT_EQ(next_within(*b.frames)->scan_id, 2u);
  EXPECT_EQ(next_within(*a.frames)->scan_id, 3u);
}

TEST(OdometryWarnings, AreRateLimitedByKeyWithTheConfiguredWindow) {
  log::Capture capture;
  PreprocessingParameters settings;
  settings.initial_scan_accumulate = 0;
  settings.ahrs_method = MadgwickSetting::Disable;
  settings.warning_debounce = 3600.0;
  Handle handle(settings);
  Tovara& tovara = *handle.front_end;

  // The first scan goes out before any odometry has come: nothing waits for a stream that has
  // not started.
  for (const ImuMessage& sample : imu_lead_in(100.0)) tovara.add_imu(sample);
  tovara.add_imu(imu_at(100.0625));
  tovara.add_imu(imu_at(100.25));
  tovara.add_pointcloud(cloud_at(100.0, 125000000u));    // span [100, 100.125]
  tovara.add_pointcloud(cloud_at(100.125, 250000000u));  // span [100.125, 100.375]
  handle.ready->send(ReadyToken{});
  ASSERT_TRUE(next_within(*handle.frames).has_value());

  // Then odometry starts, late: its first five samples belong to the first span (the one at
  // 100.125 s, where it ends, too: the second span continues from there and does not take it
  // again), which has gone: too early for the second, one warning in the window. Two single stamps far ahead that
  // the stream returns from are glitches: one warning in the window, under a key of its own.
  for (double t : {100.0, 100.03125, 100.0625, 100.09375, 111.0, 100.125, 112.0, 100.15625, 100.5}) {
    tovara.add_odom(odom_at(t));
  }
  tovara.add_imu(imu_at(100.4375));
  handle.ready->send(ReadyToken{});
  ASSERT_TRUE(next_within(*handle.frames).has_value());

  EXPECT_EQ(count_records(capture, Level::Warn, "Odom msg too early, skipped."), 1u);
  EXPECT_EQ(count_records(capture, Level::Warn, "Odom msg stamped 111.000 s skipped"), 1u);
  EXPECT_EQ(count_records(capture, Level::Warn, "Odom msg stamped"), 1u);
  const auto calls = handle.deskew.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].odometry.empty());
  EXPECT_EQ(stamps_us(calls[1].odometry), (std::vector<long long>{us(100.15625)}));
}

}  // namespace
}  // namespace tovara
