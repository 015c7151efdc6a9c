/*
 * Checks the cloud step, which decodes a lidar message, drops points by coordinate, range, box and
 * time, keys the survivors to voxels and keeps one real point per key. It also checks the pieces
 * that step is built from: the voxel key hash, the cell rounding and the medoid choice.
 * `sequential_reference` rebuilds the expected output in a plain single-threaded way: filter,
 * hash, stable sort by key, pick the medoid with first-wins ties, restore cloud order, then stable
 * sort by time. The parallel result must equal it point for point, and must be the same on every
 * run and with any reused `CloudScratch`.
 */
#include "tovara/downsample.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <tuple>

#include "cloud_fixture.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "tovara/cloud_reader.hpp"
#include "tovara/point_filter.hpp"
#include "tovara/voxel_medoid.hpp"

namespace tovara {
namespace {

using namespace ostrel_core;
using testing::OusterRecord;
using testing::ouster_message;

// Used to feed non-finite coordinates and times, and as the starting best distance in the
// reference medoid search.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Default parameters with only the voxel size and the bypass flag changed. The bypass flag decides
// whether `full_resolution_points` is filled (see the checks that compare its presence with
// `bypass`).
PreprocessingParameters settings_with(float voxel_size, bool bypass) {
  PreprocessingParameters settings;
  settings.downsample.voxel_size = voxel_size;
  settings.downsample.bypass_output_downsample = bypass;
  return settings;
}

// Compares all five fields with exact float equality, so results must match bit for bit. A NaN
// field would never compare equal.
auto as_tuple(const PointXYZIT& p) { return std::tuple{p.x, p.y, p.z, p.intensity, p.timestamp}; }

// ---------------------------------------------------------------------------------------
// Voxel keys.

struct KeyCase {
  PointXYZIT point;
  float voxel_size;
  // The expected hash. It is compared as it stands, not derived here.
  std::int32_t key;
};

class VoxelKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(VoxelKey, HashesTheRoundedCells) {
  const KeyCase& c = GetParam();
  // On failure the coordinates are printed, so the failing case can be found among the instances.
  EXPECT_EQ(hash(c.point, c.voxel_size), c.key) << c.point.x << "," << c.point.y << "," << c.point.z;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VoxelKey,
    ::testing::Values(KeyCase{{1, 1, 1}, 1.0f, 91356}, KeyCase{{0.5f, 0.5f, 0.5f}, 1.0f, 91356},
                      KeyCase{{-0.5f, -0.5f, -0.5f}, 1.0f, -91356}, KeyCase{{0.49f, 0, 0}, 1.0f, 0},
                      KeyCase{{0, 0, 0}, 1.0f, 0}, KeyCase{{-1, 0, 0}, 1.0f, -104182},
                      KeyCase{{1, -1.5f, 2.5f}, 0.5f, 97374},  // cells (2, −3, 5)
                      // Saturated cells: 2^31 − 1 and −2^31.
                      KeyCase{{1e30f, 0, 0}, 1.0f, 41734}, KeyCase{{-1e30f, 0, 0}, 1.0f, -29035},
                      // Voxel size 0: every cell is 0, 2^31 − 1 or −2^31.
                      KeyCase{{0.001f, 0, 0}, 0.0f, 41734}, KeyCase{{-0.001f, 0, 0}, 0.0f, -29035},
                      KeyCase{{0, 0, 0}, 0.0f, 0},
                      // A NaN coordinate gives the cell 0.
                      KeyCase{{kNaN, 0, 0}, 1.0f, 0}));

// The cells round half away from zero exactly as std::round does, then saturate.
TEST(VoxelKeyCells, RoundLikeTheLibrary) {
  // The reference is `std::round` followed by the saturating cast. `voxel_cell` at voxel size 1
  // must match it for every value, including NaN and infinities.
  const auto reference = [](float v) { return saturating_cast<std::int32_t>(std::round(v)); };
  // Hand-picked edges. 0.49999997 is the float below one half, where floor(v + 0.5) would wrongly
  // give 1. Values near 2^23 have no fractional bits, and values near ±2^31 sit at the int32
  // limits. The list also covers infinities, NaN, signed zero and the smallest denormal.
  std::vector<float> values{0.5f, -0.5f, 0.49999997f, -0.49999997f, 1.5f, 2.5f, -2.5f, 8388607.5f, -8388607.5f,
                            8388608.0f, -8388609.0f, 2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f,
                            1e30f, -1e30f, kInf, -kInf, kNaN, 0.0f, -0.0f, 1e-45f};
  // A fixed seed keeps the values, and any failure, reproducible.
  std::mt19937 rng(9);
  // Random bit patterns cover every exponent, including NaNs and infinities.
  for (int i = 0; i < 200000; ++i) values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  std::uniform_real_distribution<float> near(-100.0f, 100.0f);
  // Values rounded to the nearest half put many exact .5 ties in the common range.
  for (int i = 0; i < 200000; ++i) values.push_back(std::round(near(rng) * 2.0f) / 2.0f);  // many exact halves
  // ASSERT stops at the first mismatch and prints the value, so 400,000 values cannot flood the
  // output.
  for (const float v : values) ASSERT_EQ(detail::voxel_cell(v, 1.0f), reference(v)) << v;
}

// ---------------------------------------------------------------------------------------
// Medoids.

KeyedPoint keyed(float x, float y, float z, float t, int tag) {
  // The key is 0 for every point, so all points form one run. The tag goes into intensity so the
  // test can tell which point was chosen.
  return {0, {x, y, z, static_cast<float>(tag), t}};
}

// The centroid is (0.1, 0, 0), which is run[1] exactly, so it wins with all of its own fields. A
// run of one point returns that point.
TEST(Medoid, PicksTheRealPointNearestTheCentroid) {
  const std::vector<KeyedPoint> run{keyed(0, 0, 0, 0.3f, 0), keyed(0.1f, 0, 0, 0.1f, 1), keyed(0.2f, 0, 0, 0.2f, 2)};
  const PointXYZIT medoid = find_medoid_in_slice(run);
  EXPECT_EQ(as_tuple(medoid), as_tuple(run[1].point));  // its own intensity and time
  EXPECT_EQ(as_tuple(find_medoid_in_slice(std::span(run).first(1))), as_tuple(run[0].point));
}

// Both points lie 0.2 from the centroid (0.2, 0, 0). The tie goes to position 0 whichever point
// stands there.
TEST(Medoid, TiesGoToTheFirstPointOfTheRun) {
  const std::vector<KeyedPoint> forward{keyed(0, 0, 0, 0.1f, 0), keyed(0.4f, 0, 0, 0.1f, 1)};
  const std::vector<KeyedPoint> backward{forward[1], forward[0]};
  EXPECT_EQ(medoid_position(forward), 0u);
  EXPECT_EQ(medoid_position(backward), 0u);
}

// If x is summed in run order, 3e38 + 3e38 overflows to infinity and stays infinite after adding
// −3e38. Every distance is then infinite rather than NaN, so all points tie and position 0 wins.
TEST(Medoid, OverflowingSumsCompareAsInfinity) {
  const std::vector<KeyedPoint> run{keyed(3e38f, 0, 0, 0.1f, 0), keyed(3e38f, 1, 0, 0.1f, 1), keyed(-3e38f, 0, 0, 0.1f, 2)};
  EXPECT_EQ(medoid_position(run), 0u);
}

// ---------------------------------------------------------------------------------------
// The cloud step.

TEST(FilterAndDownsample, KeepsTheMiddlePointOfAVoxel) {
  // Records are x, y, z, intensity, time in ns. All three points fall in the voxel of cell (0, 0,
  // 0) at 1 m. The centroid x of 0.1 selects the middle point.
  const auto message = ouster_message({{0, 0, 0, 10, 300}, {0.1f, 0, 0, 20, 200}, {0.2f, 0, 0, 30, 100}});
  const auto cloud = filter_and_downsample<OusterPoint>(message, settings_with(1.0f, false));
  ASSERT_TRUE(cloud.has_value());
  ASSERT_EQ(cloud->points.size(), 1u);
  // The intensity is expected as (20/255)·255 because the decoder scales by 1/255 and the cloud
  // step scales back. The float rounding of that round trip must be matched. A time of 200 ns
  // becomes 200e-9 s.
  EXPECT_EQ(as_tuple(cloud->points[0]), as_tuple(PointXYZIT{0.1f, 0, 0, (20.0f / 255.0f) * 255.0f, 200e-9f}));
  EXPECT_FALSE(cloud->full_resolution_points.has_value());
}

// Both points lie 0.2 m from the centroid. Whichever stands first in the message must win in both
// orders. The 20 repeats look for a result that depends on how the parallel work is split or
// scheduled.
TEST(FilterAndDownsample, TiesGoToTheEarlierPointOfTheCloud) {
  for (const bool reversed : {false, true}) {
    std::vector<OusterRecord> records{{0, 0, 0, 1, 100}, {0.4f, 0, 0, 2, 100}};
    if (reversed) std::swap(records[0], records[1]);
    for (int run = 0; run < 20; ++run) {
      const auto cloud = filter_and_downsample<OusterPoint>(ouster_message(records), settings_with(1.0f, false));
      ASSERT_TRUE(cloud.has_value());
      ASSERT_EQ(cloud->points.size(), 1u);
      EXPECT_EQ(cloud->points[0].x, records[0].x);
    }
  }
}

// Two different cells share one key, so their points count as one voxel. Three points yield two.
TEST(FilterAndDownsample, CollidingKeysShareOneMedoid) {
  // Cells (0, 0, 0) and (146734, 0, 0) hash to the same key.
  ASSERT_EQ(hash({146734.0f, 0, 0}, 1.0f), hash({0, 0, 0}, 1.0f));
  const auto cloud = filter_and_downsample<OusterPoint>(
      ouster_message({{0, 0, 0, 1, 100}, {146734.0f, 0, 0, 1, 200}, {5, 5, 5, 1, 300}}), settings_with(1.0f, false));
  ASSERT_TRUE(cloud.has_value());
  EXPECT_EQ(cloud->points.size(), 2u);
}

// At voxel size 0, the expected count is the number of distinct keys, taken over all records.
TEST(FilterAndDownsample, VoxelSizeZeroLeavesAtMost27Points) {
  std::vector<OusterRecord> records;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> coordinate(-10, 10);
  for (std::uint32_t i = 0; i < 5000; ++i) records.push_back({coordinate(rng), coordinate(rng), coordinate(rng), 1, i + 1});
  // Random coordinates are never exactly 0, so the origin is added to make cell (0, 0, 0) appear.
  records.push_back({0, 0, 0, 1, 1});
  const auto cloud = filter_and_downsample<OusterPoint>(ouster_message(records), settings_with(0.0f, false));
  ASSERT_TRUE(cloud.has_value());
  // Cells are 0, 2^31 − 1 or −2^31; several of the 27 combinations even share a key.
  std::set<std::int32_t> keys;
  for (const auto& r : records) keys.insert(hash({r.x, r.y, r.z}, 0.0f));
  EXPECT_LE(keys.size(), 27u);
  EXPECT_EQ(cloud->points.size(), keys.size());
}

// A cloud that should give no result, and the minimum range that filters it.
struct NothingCase {
  const char* name;
  std::vector<OusterRecord> records;
  float min_range;
};

class FilterAndDownsampleNothing : public ::testing::TestWithParam<NothingCase> {};

TEST_P(FilterAndDownsampleNothing, YieldsNothing) {
  // The bypass is on, so the full-resolution path must also give nothing. The cases cover an empty
  // message, every point nearer than a 10 m minimum, and every time equal to 0.
  PreprocessingParameters settings = settings_with(0.5f, true);
  settings.filter.distance_range.min = GetParam().min_range;
  EXPECT_FALSE(filter_and_downsample<OusterPoint>(ouster_message(GetParam().records), settings).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterAndDownsampleNothing,
                         ::testing::Values(NothingCase{"EmptyCloud", {}, 0.0f},
                                           NothingCase{"EveryPointFiltered", {{1, 0, 0, 1, 5}, {2, 0, 0, 1, 6}}, 10.0f},
                                           NothingCase{"EveryTimeZero", {{1, 0, 0, 1, 0}, {20, 0, 0, 1, 0}}, 0.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FilterAndDownsample, YieldsNothingWhenTheLastTimeIsNegative) {
  // The last time is −0.0, so no point lies after the stamp.
  const auto message =
      testing::pack<VelodynePoint>({{1, 0, 0, 10, -0.2f}, {5, 0, 0, 10, -0.1f}, {9, 0, 0, 10, -0.0f}});
  EXPECT_FALSE(filter_and_downsample<VelodynePoint>(message, settings_with(1.0f, false)).has_value());
}

// One corrupted time must not stretch the scan's time span to infinity.
TEST(FilterAndDownsample, DropsPointsWhoseTimeIsNotFinite) {
  // The infinite times are dropped. The first and last times come from the finite ones, 0.05 and
  // 0.1, with or without the full-resolution copy.
  const auto message = testing::pack<VelodynePoint>(
      {{1, 0, 0, 10, 0.05f}, {5, 0, 0, 10, kInf}, {9, 0, 0, 10, 0.1f}, {13, 0, 0, 10, -kInf}});
  for (const bool bypass : {false, true}) {
    const auto cloud = filter_and_downsample<VelodynePoint>(message, settings_with(1.0f, bypass));
    ASSERT_TRUE(cloud.has_value());
    EXPECT_EQ(cloud->points.size(), 2u);
    EXPECT_EQ(cloud->first_time, static_cast<double>(0.05f));
    EXPECT_EQ(cloud->last_time, static_cast<double>(0.1f));
    if (bypass) {
      EXPECT_EQ(cloud->full_resolution_points->size(), 2u);
    }
  }
}

// What the cloud step tells its caller about the points it drops, counted over every part of
// the parallel pass; it logs nothing itself (the filtering thread does, per front end).
TEST(FilterAndDownsampleNotes, CountPointsDroppedForTheirTimes) {
  // The 50 m point is cropped by range before its time is looked at, so only the other three
  // non-finite times are counted.
  auto settings = settings_with(1.0f, false);
  settings.filter.distance_range = {0.0f, 20.0f};
  // The point 50 m away lies outside the range, whatever its time: it is no time drop.
  const auto message = testing::pack<VelodynePoint>(
      {{1, 0, 0, 10, 0.05f}, {5, 0, 0, 10, kInf}, {9, 0, 0, 10, kNaN}, {13, 0, 0, 10, -kInf}, {50, 0, 0, 10, kInf}});
  // Captures the log so the test can check that no warning is written.
  log::Capture capture;
  for (const bool bypass : {false, true}) {
    settings.downsample.bypass_output_downsample = bypass;
    CloudScratch scratch;
    CloudNotes notes;
    ASSERT_TRUE(filter_and_downsample<VelodynePoint>(message, settings, scratch, &notes).has_value());
    EXPECT_EQ(notes.time_drops.not_finite, 3u) << "bypass " << bypass;
    EXPECT_EQ(notes.drop, CloudDrop::None);
    // `points` counts every input point, kept or dropped.
    EXPECT_EQ(notes.points, 5u);
  }
  std::vector<VelodynePoint> spread;
  // 5000 points, half with infinite times, enough to be split among parallel parts. The count of
  // 2500 shows the parts' counts are added together.
  for (int i = 0; i < 5000; ++i) spread.push_back({static_cast<float>(i % 10), 0, 0, 10, i % 2 ? kInf : 0.01f});
  CloudScratch scratch;
  CloudNotes notes;
  ASSERT_TRUE(filter_and_downsample<VelodynePoint>(testing::pack(spread), settings, scratch, &notes).has_value());
  EXPECT_EQ(notes.time_drops.not_finite, 2500u);
  EXPECT_TRUE(capture.records(log::Level::Warn, "tovara").empty());
}

// Why a cloud yields nothing: which filter removed its points.
struct EmptyCloudCase {
  const char* name;
  std::vector<VelodynePoint> points;
  CloudDrop drop;
  CropDrops crop;
  std::size_t time_drops;
};

class EmptyCloudTest : public ::testing::TestWithParam<EmptyCloudCase> {};

TEST_P(EmptyCloudTest, TellsWhyItYieldsNothing) {
  const EmptyCloudCase& c = GetParam();
  // The range is 0.5 to 20 m and the box top is 5 m. The cases show which counter explains an
  // empty cloud: NaN coordinates, range (origin, 30 m), box (z of 9), non-finite times, times of 5
  // to 6 s beyond any scan, and all times 0.
  auto settings = settings_with(1.0f, false);
  settings.filter.distance_range = {0.5f, 20.0f};
  settings.filter.box_max = {100.0f, 100.0f, 5.0f};
  CloudScratch scratch;
  CloudNotes notes;
  EXPECT_FALSE(filter_and_downsample<VelodynePoint>(testing::pack(c.points), settings, scratch, &notes).has_value());
  EXPECT_EQ(notes.drop, c.drop);
  EXPECT_EQ(notes.crop_drops.not_finite, c.crop.not_finite);
  EXPECT_EQ(notes.crop_drops.range, c.crop.range);
  EXPECT_EQ(notes.crop_drops.box, c.crop.box);
  // Both kinds of time drop are summed, so a case need not say which counter took it.
  EXPECT_EQ(notes.time_drops.not_finite + notes.time_drops.beyond_scan, c.time_drops);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, EmptyCloudTest,
    ::testing::Values(
        EmptyCloudCase{"all_nan", {{kNaN, kNaN, kNaN, 10, 0.05f}, {kNaN, 0, 0, 10, 0.06f}}, CloudDrop::NoPointPassed,
                       CropDrops{.not_finite = 2}, 0},
        EmptyCloudCase{"all_at_the_origin", {{0, 0, 0, 10, 0.05f}, {0, 0, 0, 10, 0.06f}}, CloudDrop::NoPointPassed,
                       CropDrops{.range = 2}, 0},
        EmptyCloudCase{"above_the_box_or_too_far", {{1, 0, 9, 10, 0.05f}, {30, 0, 0, 10, 0.06f}}, CloudDrop::NoPointPassed,
                       CropDrops{.range = 1, .box = 1}, 0},
        EmptyCloudCase{"times_not_finite", {{1, 0, 0, 10, kNaN}, {2, 0, 0, 10, kInf}}, CloudDrop::NoPointPassed,
                       CropDrops{}, 2},
        EmptyCloudCase{"times_beyond_any_scan", {{1, 0, 0, 10, 5.0f}, {2, 0, 0, 10, 6.0f}}, CloudDrop::TimesBeyondScan,
                       CropDrops{}, 2},
        EmptyCloudCase{"times_all_zero", {{1, 0, 0, 10, 0.0f}, {2, 0, 0, 10, 0.0f}}, CloudDrop::NoTimeSpan, CropDrops{},
                       0}),
    [](const auto& info) { return std::string(info.param.name); });

// A cloud whose downsampled points span no time is told with what its own points show, before
// the downsampling kept one point per voxel.
struct NoTimeSpanCase {
  const char* name;
  std::vector<VelodynePoint> points;
  CloudDrop drop;
  const char* told;
};

class NoTimeSpanTest : public ::testing::TestWithParam<NoTimeSpanCase> {};

TEST_P(NoTimeSpanTest, TellsWhatThePointsShow) {
  // Each case runs with and without the bypass. Only a substring of the reason is checked.
  const NoTimeSpanCase& c = GetParam();
  for (const bool bypass : {false, true}) {
    auto settings = settings_with(1.0f, bypass);
    // The vendor is set because the reason names the vendor's time field, `time`.
    settings.lidar_vendor = LidarVendor::Velodyne;
    CloudScratch scratch;
    CloudNotes notes;
    EXPECT_FALSE(filter_and_downsample<VelodynePoint>(testing::pack(c.points), settings, scratch, &notes));
    EXPECT_EQ(notes.drop, c.drop);
    EXPECT_THAT(notes.dropped_because, ::testing::HasSubstr(c.told));
  }
}

// In "times_before_the_stamp_but_one", x of 9 and 9.1 share a cell. Their distances to the
// centroid 9.05 tie, so the earlier point, with time 0, stays. In "one_voxel", the centroid is
// near (5.03, 5.03, 5), which is nearest (5, 5, 5), at time 0.
INSTANTIATE_TEST_SUITE_P(
    Causes, NoTimeSpanTest,
    ::testing::Values(
        // A blocked sensor: every beam without a return, at good times.
        NoTimeSpanCase{"no_returns", {{0, 0, 0, 10, 0.0f}, {0, 0, 0, 10, 0.05f}, {0, 0, 0, 10, 0.1f}},
                       CloudDrop::NoReturns,
                       "all of its 3 points lie at (0, 0, 0): the scan has no returns (is the sensor blocked?), and the "
                       "one point left of them after downsampling spans no time (the points' times lie from 0 to 0.1 s "
                       "after its header stamp)"},
        // Stamped at the scan's end.
        NoTimeSpanCase{"times_before_the_stamp", {{1, 0, 0, 10, -0.1f}, {5, 0, 0, 10, -0.05f}, {9, 0, 0, 10, 0.0f}},
                       CloudDrop::TimesBeforeStamp,
                       "the times of its 3 points lie from -0.1 to 0 s after its header stamp, none after it, so no "
                       "time span follows the stamp to deskew and to find its IMU samples in: is the header stamp the "
                       "scan's end? The front end takes the header stamp as the scan's start, and each point's time "
                       "from the field `time`"},
        // The one point after the stamp shares its voxel with an earlier one, which stays.
        NoTimeSpanCase{"times_before_the_stamp_but_one",
                       {{1, 0, 0, 10, -0.1f}, {5, 0, 0, 10, -0.05f}, {9, 0, 0, 10, 0.0f}, {9.1f, 0, 0, 10, 0.01f}},
                       CloudDrop::TimesBeforeStamp,
                       "the times of its 4 points lie from -0.1 to 0.01 s after its header stamp, only 1 after it, so "
                       "no time span follows the stamp"},
        // All in one voxel, whose medoid has the time 0.
        NoTimeSpanCase{"one_voxel", {{5, 5, 5, 10, 0.0f}, {5.1f, 5, 5, 10, 0.05f}, {5, 5.1f, 5, 10, 0.1f}},
                       CloudDrop::NoTimeSpan,
                       "its 3 points, whose times span 0.1 s (from 0 to 0.1 s after its header stamp), lie in 1 voxel "
                       "of 1 m, and the point left of them after downsampling span no time"},
        NoTimeSpanCase{"times_all_zero", {{1, 0, 0, 10, 0.0f}, {5, 0, 0, 10, 0.0f}}, CloudDrop::NoTimeSpan,
                       "the times of its 2 points span 0 s (from 0 to 0 s after its header stamp), so it has no time "
                       "span"}),
    [](const auto& info) { return std::string(info.param.name); });

// The Mid-360's times before the header stamp are kept at 0, and counted, so that a scan
// stamped at its end is told so.
TEST(FilterAndDownsampleNotes, CountTimesRaisedToTheStamp) {
  // Mid-360 point times are absolute, in ns. The header holds the same stamp split into whole
  // seconds and 0.5 s.
  constexpr double kStamp = 1700000000.5;
  PointCloudMessage message = testing::pack<LivoxMid360Point>({{1, 0, 0, 10, (kStamp - 0.08) * 1e9},
                                                               {5, 0, 0, 10, (kStamp - 0.02) * 1e9},
                                                               {9, 0, 0, 10, (kStamp + 0.05) * 1e9}});
  message.stamp_sec = 1700000000;
  message.stamp_nanosec = 500000000;
  auto settings = settings_with(1.0f, false);
  settings.lidar_vendor = LidarVendor::LivoxMid360;
  CloudScratch scratch;
  CloudNotes notes;
  const auto cloud = filter_and_downsample<LivoxMid360Point>(message, settings, scratch, &notes);
  ASSERT_TRUE(cloud.has_value());
  EXPECT_EQ(cloud->first_time, 0.0);
  EXPECT_EQ(notes.time_drops.raised_to_stamp, 2u);
  // Times 0.08 and 0.02 s before the stamp are raised to 0 and counted. The earliest is kept,
  // within float rounding of the absolute times.
  EXPECT_NEAR(notes.time_drops.earliest_raised, -0.08, 1e-6);
  EXPECT_EQ(notes.drop, CloudDrop::None);
}

TEST(FilterAndDownsample, CopiesTheHeaderAndTheTimeSpan) {
  // The times are not in order. The first and last times must be the minimum, −0.2, and the
  // maximum, 0.3, not the first and last points.
  auto message = testing::pack<VelodynePoint>({{9, 0, 0, 10, 0.3f}, {1, 0, 0, 10, -0.2f}, {5, 0, 0, 10, 0.1f}});
  message.frame_id = "os_sensor";
  // A negative second with nanoseconds near one second is copied unchanged, not normalised.
  message.stamp_sec = -3;
  message.stamp_nanosec = 999999999;
  const auto cloud = filter_and_downsample<VelodynePoint>(message, settings_with(1.0f, false));
  ASSERT_TRUE(cloud.has_value());
  EXPECT_EQ(cloud->frame_id, "os_sensor");
  EXPECT_EQ(cloud->stamp_sec, -3);
  EXPECT_EQ(cloud->stamp_nanosec, 999999999u);
  EXPECT_EQ(cloud->first_time, static_cast<double>(-0.2f));
  EXPECT_EQ(cloud->last_time, static_cast<double>(0.3f));
}

// ---------------------------------------------------------------------------------------
// A large random cloud against a plain sequential reference.

struct Reference {
  // Expected points after downsampling, in output order.
  std::vector<PointXYZIT> downsampled;
  // Expected filtered points in time order, used when the bypass is on.
  std::vector<PointXYZIT> full;
};

Reference sequential_reference(const std::vector<OusterRecord>& records, const PreprocessingParameters& settings) {
  struct Item {
    std::int32_t key;
    PointXYZIT point;
    std::size_t index;
  };
  std::vector<Item> kept;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const OusterRecord& r = records[i];
    // Normalises the way the decoder does: intensity divided by 255 and time from ns to s.
    // Intensity is scaled back by 255 after filtering.
    const PointXYZIT normalised{r.x, r.y, r.z, r.intensity / 255.0f, static_cast<float>(r.t * 1e-9)};
    if (auto p = point_passes_filters(settings, normalised)) {
      p->intensity *= 255.0f;
      // The input index is kept to restore cloud order after the key sort.
      kept.push_back({hash(*p, settings.downsample.voxel_size), *p, i});
    }
  }
  const auto by_time = [](const PointXYZIT& a, const PointXYZIT& b) { return a.timestamp < b.timestamp; };
  Reference reference;
  for (const auto& item : kept) reference.full.push_back(item.point);
  // The stable sort keeps cloud order among equal times, which the columns of 64 equal times rely
  // on.
  std::stable_sort(reference.full.begin(), reference.full.end(), by_time);

  // The stable sort keeps each key's run in cloud order, so a first-wins tie picks the earliest
  // point.
  std::stable_sort(kept.begin(), kept.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  std::vector<Item> medoids;
  for (std::size_t begin = 0; begin < kept.size();) {
    std::size_t end = begin;
    // Sums are float, in run order, so the centroid rounds as a sequential sum would.
    float sx = 0, sy = 0, sz = 0;
    while (end < kept.size() && kept[end].key == kept[begin].key) {
      sx += kept[end].point.x;
      sy += kept[end].point.y;
      sz += kept[end].point.z;
      ++end;
    }
    const float m = static_cast<float>(end - begin);
    const float cx = sx / m, cy = sy / m, cz = sz / m;
    std::size_t best = begin;
    float best_distance = kInf;
    for (std::size_t i = begin; i < end; ++i) {
      const PointXYZIT& p = kept[i].point;
      // The terms are grouped as (x + y) + z so the distance's rounding is fixed.
      const float d = ((p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy)) + (p.z - cz) * (p.z - cz);
      // Strict less-than keeps the earliest point on ties. The first index is always taken, so a
      // run whose distances are all NaN still yields a point.
      if (i == begin || d < best_distance) {
        best = i;
        best_distance = d;
      }
    }
    medoids.push_back(kept[best]);
    begin = end;
  }
  // Medoids of equal time stand in cloud order.
  std::sort(medoids.begin(), medoids.end(), [](const Item& a, const Item& b) { return a.index < b.index; });
  for (const auto& item : medoids) reference.downsampled.push_back(item.point);
  std::stable_sort(reference.downsampled.begin(), reference.downsampled.end(), by_time);
  return reference;
}

// 100,000 points in columns of 64 that share one time, as a spinning sensor stamps them,
// with coordinates on a 5 cm grid so that many points tie on their medoid distance.
std::vector<OusterRecord> random_records(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  // x and y lie on a 5 cm grid within ±30 m and z on a 1 cm grid within ±6 m. Many points
  // therefore land at equal distances from a centroid.
  std::uniform_int_distribution<int> grid(-600, 600);
  std::uniform_real_distribution<float> intensity(0, 255);
  std::vector<OusterRecord> records;
  for (std::size_t i = 0; i < n; ++i) {
    records.push_back({grid(rng) * 0.05f, grid(rng) * 0.05f, grid(rng) * 0.01f, intensity(rng),
                       static_cast<std::uint32_t>((i / 64) * 64000 + 1000)});
  }
  return records;
}

TEST(FilterAndDownsample, MatchesASequentialReferenceOnARandomCloud) {
  const auto records = random_records(100000, 11);
  const auto message = ouster_message(records);
  for (const bool bypass : {false, true}) {
    PreprocessingParameters settings = settings_with(0.5f, bypass);
    // The 2 to 25 m range removes points. Requiring over 50,000 survivors keeps the comparison
    // from being trivial.
    settings.filter.distance_range = {2.0f, 25.0f};
    const Reference reference = sequential_reference(records, settings);
    ASSERT_GT(reference.full.size(), 50000u);

    const auto cloud = filter_and_downsample<OusterPoint>(message, settings);
    ASSERT_TRUE(cloud.has_value());
    ASSERT_EQ(cloud->points.size(), reference.downsampled.size());
    for (std::size_t i = 0; i < cloud->points.size(); ++i) {
      ASSERT_EQ(as_tuple(cloud->points[i]), as_tuple(reference.downsampled[i])) << "point " << i;
    }
    EXPECT_EQ(cloud->first_time, static_cast<double>(reference.downsampled.front().timestamp));
    EXPECT_EQ(cloud->last_time, static_cast<double>(reference.downsampled.back().timestamp));

    // Every kept point is one of the input points.
    std::set<std::tuple<float, float, float, float, float>> inputs;
    for (const auto& p : reference.full) inputs.insert(as_tuple(p));
    for (const auto& p : cloud->points) ASSERT_TRUE(inputs.contains(as_tuple(p)));

    ASSERT_EQ(cloud->full_resolution_points.has_value(), bypass);
    if (bypass) {
      const auto& full = *cloud->full_resolution_points;
      ASSERT_EQ(full.size(), reference.full.size());
      for (std::size_t i = 0; i < full.size(); ++i) {
        ASSERT_EQ(as_tuple(full[i]), as_tuple(reference.full[i])) << "point " << i;
      }
    }
  }
}

// A cloud already in time order skips the time sort; one that is in order but for a single
// step back, at the seam of two parallel parts or inside one, must not, nor must clouds in
// rows of a spinning sensor or in reverse order.
TEST(FilterAndDownsample, TimeOrderOfTheFullCloudWhateverTheInputOrder) {
  // Ascending times of 1000 + 1000·i ns. Each order is built to defeat a check that skips the time
  // sort. Index 2048 is where the test places a seam between parallel parts.
  const auto in_order = [](std::size_t i) { return static_cast<std::uint32_t>(1000 + 1000 * i); };
  struct Order {
    const char* name;
    std::function<std::uint32_t(std::size_t)> time_ns;
  };
  const std::vector<Order> orders{
      {"ascending", in_order},
      {"equal pairs ascending", [](std::size_t i) { return static_cast<std::uint32_t>(1000 + 1000 * (i / 2)); }},
      {"one step back at a part seam", [&](std::size_t i) { return i == 2048 ? in_order(2046) : in_order(i); }},
      {"one step back inside a part", [&](std::size_t i) { return i == 3000 ? in_order(10) : in_order(i); }},
      {"rows", [](std::size_t i) { return static_cast<std::uint32_t>(1000 + 1000 * (i % 1024)); }},
      {"descending", [&](std::size_t i) { return in_order(20000 - i); }},
  };
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> coordinate(-20.0f, 20.0f);
  for (const Order& order : orders) {
    std::vector<OusterRecord> records;
    for (std::size_t i = 0; i < 20000; ++i) {
      records.push_back({coordinate(rng), coordinate(rng), coordinate(rng), 100.0f, order.time_ns(i)});
    }
    // The bypass is on, so the full cloud's time order is compared as well as the downsampled
    // points.
    const PreprocessingParameters settings = settings_with(0.5f, true);
    const Reference reference = sequential_reference(records, settings);
    const auto cloud = filter_and_downsample<OusterPoint>(ouster_message(records), settings);
    ASSERT_TRUE(cloud.has_value()) << order.name;
    ASSERT_TRUE(std::ranges::equal(*cloud->full_resolution_points, reference.full)) << order.name;
    ASSERT_TRUE(std::ranges::equal(cloud->points, reference.downsampled)) << order.name;
  }
}

TEST(FilterAndDownsample, RepeatedRunsGiveIdenticalOutput) {
  // 70,000 points are split among parallel parts. Ten more runs must reproduce the first output
  // exactly.
  const auto message = ouster_message(random_records(70000, 5));
  const PreprocessingParameters settings = settings_with(0.5f, true);
  const auto first = filter_and_downsample<OusterPoint>(message, settings);
  ASSERT_TRUE(first.has_value());
  for (int run = 0; run < 10; ++run) {
    const auto again = filter_and_downsample<OusterPoint>(message, settings);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(std::ranges::equal(first->points, again->points));
    ASSERT_TRUE(std::ranges::equal(*first->full_resolution_points, *again->full_resolution_points));
  }
}

// One scratch carried from cloud to cloud, as the filtering thread carries it: clouds larger
// and smaller than the one before, with and without the full-resolution cloud, one that is
// filtered out and one that fails to decode. Each result must equal that of a fresh scratch.
TEST(FilterAndDownsample, AReusedScratchGivesTheResultOfAFreshOne) {
  PreprocessingParameters cropped = settings_with(0.5f, true);
  cropped.filter.distance_range = {2.0f, 10.0f};
  PreprocessingParameters nothing_passes = settings_with(0.5f, true);
  nothing_passes.filter.distance_range = {1000.0f, 2000.0f};
  // Removing the last data byte leaves a message whose data no longer decodes.
  auto unreadable = ouster_message(random_records(1000, 2));
  unreadable.data.pop_back();
  struct Step {
    PointCloudMessage message;
    PreprocessingParameters settings;
  };
  // The steps vary the point count up and down, the voxel size, the bypass and the crop. One
  // filters out every point and one fails to decode, so leftovers in the scratch would show.
  const std::vector<Step> steps{
      {ouster_message(random_records(90000, 21)), settings_with(0.5f, true)},
      {ouster_message({{0, 0, 0, 10, 300}, {0.1f, 0, 0, 20, 200}, {0.2f, 0, 0, 30, 100}}), settings_with(1.0f, true)},
      {ouster_message(random_records(60000, 22)), settings_with(0.25f, false)},
      {ouster_message(random_records(5000, 23)), nothing_passes},
      {unreadable, settings_with(0.5f, true)},
      {ouster_message(random_records(70000, 24)), cropped},
      {ouster_message(random_records(100000, 25)), settings_with(1.0f, true)},
  };
  CloudScratch scratch;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    std::optional<DecodedCloud> fresh;
    // A call without a scratch gives the reference. If it throws, the scratch call must throw too,
    // and the same scratch is reused for the next steps.
    try {
      fresh = filter_and_downsample<OusterPoint>(step.message, step.settings);
    } catch (const CloudDecodeError&) {
      EXPECT_THROW((void)filter_and_downsample<OusterPoint>(step.message, step.settings, scratch), CloudDecodeError);
      continue;
    }
    const auto reused = filter_and_downsample<OusterPoint>(step.message, step.settings, scratch);
    ASSERT_EQ(reused.has_value(), fresh.has_value()) << "step " << i;
    if (!fresh) continue;
    ASSERT_TRUE(std::ranges::equal(reused->points, fresh->points)) << "step " << i;
    ASSERT_EQ(reused->full_resolution_points.has_value(), fresh->full_resolution_points.has_value());
    if (fresh->full_resolution_points) {
      ASSERT_TRUE(std::ranges::equal(*reused->full_resolution_points, *fresh->full_resolution_points)) << "step " << i;
    }
  }
  // A scratch moved away leaves one that starts afresh; both serve.
  CloudScratch moved = std::move(scratch);
  const auto fresh = filter_and_downsample<OusterPoint>(steps[0].message, steps[0].settings);
  for (CloudScratch* each : {&moved, &scratch}) {
    const auto again = filter_and_downsample<OusterPoint>(steps[0].message, steps[0].settings, *each);
    ASSERT_TRUE(again.has_value() && fresh.has_value());
    ASSERT_TRUE(std::ranges::equal(again->points, fresh->points));
  }
}

}  // namespace
}  // namespace tovara
