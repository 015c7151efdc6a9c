#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cloud_fixture.hpp"
#include "front_end_support.hpp"
#include "ostrel_core/odometry_readings.hpp"
#include "tovara/tovara.hpp"

// Wheel odometry at the intake: what no vehicle can read never reaches the sync worker, and
// the warning says so with a count; every other sample reaches the span it belongs to.
namespace tovara {
namespace {

using namespace ostrel_core;
using namespace tovara::testing;
using log::Level;

constexpr double kH = 100.0;

TEST(OdometryIntake, SamplesNoVehicleCanReadAreSkippedWithACountedWarning) {
  PreprocessingParameters settings;
  settings.initial_scan_accumulate = 0;
  settings.lidar_vendor = LidarVendor::Ouster;
  settings.downsample.voxel_size = 0.5f;
  settings.ahrs_method = MadgwickSetting::Disable;
  // Every occurrence gets its line, so that each line counts one sample.
  settings.warning_debounce = 0.0;

  ScriptedDeskew deskew;
  log::Capture capture;
  auto [ready_tx, ready_rx] = channel<ReadyToken>();
  std::optional<Tovara> front_end(Tovara::create(settings, std::move(ready_rx), deskew.callback()));
  Receiver<ProcessedCloud> frames = *front_end->take_frame_receiver();

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::array<double, 3> linear;
    std::array<double, 3> angular;
    bool queued;
  };
  const Case cases[] = {
      {"a walking pace", {1.2, 0.0, 0.0}, {0.0, 0.0, 0.3}, true},
      {"the speed bound itself", {kMaxOdometrySpeed, 0.0, 0.0}, {0.0, 0.0, 0.0}, true},
      {"50 m/s", {50.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, true},  // a vehicle can; the filter's gate judges it
      {"beyond the speed bound", {0.0, -2.0 * kMaxOdometrySpeed, 0.0}, {0.0, 0.0, 0.0}, false},
      {"1e6 m/s", {1e6, 0.0, 0.0}, {0.0, 0.0, 0.0}, false},
      {"1e300 m/s", {1e300, 0.0, 0.0}, {0.0, 0.0, 0.0}, false},
      {"NaN speed", {nan, 0.0, 0.0}, {0.0, 0.0, 0.0}, false},
      {"NaN turn rate only", {1.0, 0.0, 0.0}, {0.0, 0.0, nan}, false},
      {"a turn rate beyond any vehicle", {1.0, 0.0, 0.0}, {0.0, 0.0, 1e4}, false},
  };
  std::vector<long long> expected;
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    OdometryMessage sample = odom_at(kH + 0.01 * static_cast<double>(i + 1));
    sample.linear_velocity = cases[i].linear;
    sample.angular_velocity = cases[i].angular;
    front_end->add_odom(sample);
    if (cases[i].queued) {
      expected.push_back(us(sample.stamp()));
    } else {
      ++skipped;
    }
  }
  for (const ImuMessage& sample : imu_lead_in(kH)) front_end->add_imu(sample);
  front_end->add_imu(imu_at(kH + 0.0625));
  front_end->add_imu(imu_at(kH + 0.25));
  // Odometry runs once three samples follow its first, each within twenty of its periods (the
  // three queued above and this one); then the scan waits for the odometry sample after its span
  // too.
  front_end->add_odom(odom_at(kH + 0.1875));
  PointCloudMessage cloud = ouster_message({{1.0f, 0.0f, 0.0f, 100.0f, 0u}, {2.0f, 0.0f, 0.0f, 100.0f, 125000000u}});
  cloud.stamp_sec = 100;
  cloud.stamp_nanosec = 0;
  front_end->add_pointcloud(cloud);
  // The next scan confirms the first one's stamp.
  cloud.stamp_nanosec = 125000000;
  front_end->add_pointcloud(cloud);
  ready_tx.send(ReadyToken{});
  ASSERT_TRUE(next_within(frames).has_value());

  const std::vector<DeskewCall> calls = deskew.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(stamps_us(calls[0].odometry), expected);

  const std::vector<log::Record> warnings = capture.records(Level::Warn, "tovara");
  std::size_t lines = 0;
  for (const log::Record& record : warnings) {
    if (!record.message.starts_with("Odom msg with")) continue;
    ++lines;
    EXPECT_NE(record.message.find("skipped: stamped 100."), std::string::npos) << record.message;
    EXPECT_NE(record.message.find("(1 such since the last line)"), std::string::npos) << record.message;
  }
  EXPECT_EQ(lines, skipped);
  EXPECT_EQ(count_records(capture, Level::Warn, "Odom msg with non-finite readings, skipped"), 2u);
  EXPECT_EQ(count_records(capture, Level::Warn, "Odom msg with readings beyond any vehicle, skipped"), 4u);

  front_end.reset();
  EXPECT_TRUE(closes_within(frames));
}

}  // namespace
}  // namespace tovara
