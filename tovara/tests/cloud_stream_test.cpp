#include "cloud_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "front_end_support.hpp"
#include "sync_bounds.hpp"
#include "sync_test_clouds.hpp"

// The clouds judged by their header stamps against the lidar's period.
namespace tovara {
namespace {

using namespace ostrel_core;
using namespace tovara::testing;

constexpr double kP = 0.125;  // the lidar's period, exact in binary
constexpr double kH = 100.0;

const char* step_name(CloudStep step) {
  switch (step) {
    case CloudStep::Continues: return "";
    case CloudStep::AfterGap: return "gap ";
    case CloudStep::EarlierBase: return "back ";
    case CloudStep::LaterBase: return "ahead ";
  }
  return "?";
}

// The header stamps taken after four clouds one period apart from kH (which teach the
// period), written "100.5" or with the step: "gap 103", "back 20", "ahead 2000".
std::vector<std::string> taken(const std::vector<double>& stamps, bool take_waiting = false) {
  CloudStream stream;
  std::uint64_t id = 1;
  for (int i = 0; i < 4; ++i) stream.push(scan_cloud(kH + i * kP, 0.0, kP, id++));
  for (const double h : stamps) stream.push(scan_cloud(h, 0.0, kP, id++));
  if (take_waiting) stream.take_waiting();
  std::vector<std::string> out;
  std::size_t i = 0;
  for (const JudgedCloud& cloud : stream.taken()) {
    if (i++ < 4) continue;
    out.push_back(fmt::format("{}{}", step_name(cloud.step), header_stamp(cloud.cloud)));
  }
  return out;
}

constexpr double kNext = kH + 4 * kP;  // the stamp after the first four

struct CloudCase {
  const char* name;
  std::vector<double> stamps;
  std::vector<std::string> expected;
  bool take_waiting = false;
};

class CloudStreamTest : public ::testing::TestWithParam<CloudCase> {};

TEST_P(CloudStreamTest, TakesTheStreamAndDropsBadStamps) {
  const CloudCase& c = GetParam();
  log::Capture capture;
  EXPECT_EQ(taken(c.stamps, c.take_waiting), c.expected);
}

std::string text(double t) { return fmt::format("{}", t); }

INSTANTIATE_TEST_SUITE_P(
    Cases, CloudStreamTest,
    ::testing::Values(
        CloudCase{"in_order", {kNext, kNext + kP}, {text(kNext), text(kNext + kP)}},
        // Half and one and a half periods after the last one still agree.
        CloudCase{"step_of_exactly_half_a_period", {kNext - kP + kCloudStepLow * kP}, {text(kNext - kP + kCloudStepLow * kP)}},
        CloudCase{"step_of_exactly_one_and_a_half_periods", {kNext - kP + kCloudStepHigh * kP},
                  {text(kNext - kP + kCloudStepHigh * kP)}},
        CloudCase{"step_just_below_half_a_period_waits", {kNext - kP + kCloudStepLow * kP - 1.0 / 1024.0}, {}},
        CloudCase{"step_just_beyond_one_and_a_half_periods_waits", {kNext - kP + kCloudStepHigh * kP + 1.0 / 1024.0}, {}},
        // A stamp off by any amount, replacing a real scan's or added to the stream: its scan
        // only is dropped.
        CloudCase{"replaced_stamp_ahead", {kNext + 0.5, kNext + kP}, {text(kNext + kP)}},
        CloudCase{"replaced_stamp_far_ahead", {kNext + 1e6, kNext + kP}, {text(kNext + kP)}},
        CloudCase{"replaced_stamp_behind", {kNext - 2.0, kNext + kP}, {text(kNext + kP)}},
        CloudCase{"extra_stamp_ahead", {kNext + 10.0, kNext}, {text(kNext)}},
        CloudCase{"repeated_stamp", {kNext - kP, kNext}, {text(kNext)}},
        // The glitch window ends one period after the scan the glitch replaced.
        CloudCase{"next_at_the_end_of_the_glitch_window", {kNext + 0.5, kNext - kP + (kCloudStepHigh + 1.0) * kP},
                  {text(kNext - kP + (kCloudStepHigh + 1.0) * kP)}},
        // A frozen stamp: each cloud is dropped once the next arrives, one waits.
        CloudCase{"frozen_stamps", {kNext - kP, kNext - kP, kNext - kP, kNext - kP}, {}},
        // A stamp the next cloud follows: the stream has moved there.
        CloudCase{"dropped_scans", {kNext + 2 * kP, kNext + 3 * kP}, {"gap " + text(kNext + 2 * kP), text(kNext + 3 * kP)}},
        CloudCase{"pause_of_three_seconds", {kNext + 3.0, kNext + 3.0 + kP}, {"gap " + text(kNext + 3.0), text(kNext + 3.0 + kP)}},
        CloudCase{"new_time_base_behind", {20.0, 20.0 + kP}, {"back 20", text(20.0 + kP)}},
        CloudCase{"new_time_base_ahead", {2000.0, 2000.0 + kP}, {"ahead 2000", text(2000.0 + kP)}},
        // The lidar halves its rate: a period of twice the length is learnt at once.
        CloudCase{"rate_halved", {kNext + kP, kNext + 3 * kP, kNext + 5 * kP},
                  {"gap " + text(kNext + kP), text(kNext + 3 * kP), text(kNext + 5 * kP)}},
        // Nothing after a waiting cloud: it waits, unless it must be taken as it stands.
        CloudCase{"waiting_cloud_waits", {kNext + 3.0}, {}},
        CloudCase{"waiting_cloud_taken_as_it_stands", {kNext + 3.0}, {"gap " + text(kNext + 3.0)}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CloudStream, ADroppedScanIsToldWithItsStampAndItsNeighbours) {
  log_debouncer::set_default_debounce_secs(0.0);
  log::Capture capture;
  CloudStream stream;
  stream.push(scan_cloud(kH, 0.0, kP, 1));
  stream.push(scan_cloud(kH + kP, 0.0, kP, 2));
  stream.push(scan_cloud(kH + 2 * kP + 0.5, 0.0, kP, 3));
  EXPECT_EQ(stream.waiting_count(), 3u);
  stream.push(scan_cloud(kH + 3 * kP, 0.0, kP, 4));
  const auto warnings = capture.records(log::Level::Warn, "tovara");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "Pointcloud of scan 3 dropped: its stamp 100.750 s lies 0.625 s after that of the scan before it, not about "
            "one period (0.125 s) (scan 2, 100.125 s), and the scan after it (scan 4, 100.375 s) does not follow it (1 "
            "such since the last line)");
  log_debouncer::set_default_debounce_secs(1.0);
}

}  // namespace
}  // namespace tovara
