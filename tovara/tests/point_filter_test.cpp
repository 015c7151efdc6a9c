/*
 * Checks point_passes_filters one point at a time. Each parametrized case builds a
 * PreprocessingParameters through a Setup closure and states whether the point survives. A
 * surviving point must come back with its own coordinates and intensity and with the expected
 * time, which differs from the input only where a vendor rule raises it. Two standalone tests then
 * cover the default open field-of-view window over every direction, and the identity-frame
 * shortcut, whose transform must match the general one bit for bit so that every crop test decides
 * alike.
 */
#include "tovara/point_filter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace tovara {
namespace {

using namespace ostrel_core;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Multiplies by π/180 rounded to single precision, so the window bounds below are the f32 values
// the filter compares against.
float radians(float degrees) { return degrees * 0.017453292f; }

// A unit-range point in the xy plane at the given heading, with the same intensity and time as the
// literal points, so a kept case can use the default expected time.
PointXYZIT at_angle(float degrees) {
  const double a = degrees * std::numbers::pi / 180.0;
  return {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0.0f, 0.5f, 0.1f};
}

using Setup = std::function<void(PreprocessingParameters&)>;

// One row of the parametrized table; name becomes the test name, so it must be a valid identifier
// and unique.
struct FilterCase {
  const char* name;
  Setup setup;
  PointXYZIT point;
  bool kept;
  // Defaults to the 0.1 s that nearly every point carries; only rows where the filter changes the
  // time override it.
  float time = 0.1f;  // the returned time, when kept
};

// Leaves every default in place, so rows using it test only the checks that always run: finiteness
// and the time bounds.
void open_filter(PreprocessingParameters&) {}
void distance(PreprocessingParameters& s, float min, float max, bool invert = false) {
  s.filter.distance_range = {min, max};
  s.filter.distance_invert = invert;
}
// Returned as a closure because each table row needs a callable Setup, not a call made at the row.
Setup distance_1_5(bool invert) { return [=](PreprocessingParameters& s) { distance(s, 1.0f, 5.0f, invert); }; }
Setup intensity_window(bool invert) {
  return [=](PreprocessingParameters& s) {
    s.filter.intensity_range = {0.2f, 0.8f};
    s.filter.intensity_invert = invert;
  };
}
// The z bounds are ±infinity, so only x and y decide; x = 3 on the bound counts as inside.
Setup box_x1_3_y1(bool invert) {
  return [=](PreprocessingParameters& s) {
    s.filter.box_min = {1.0f, -1.0f, -kInf};
    s.filter.box_max = {3.0f, 1.0f, kInf};
    s.filter.box_invert = invert;
  };
}
// With forward along +x and the window 10°…42°, the rows pin which side is removed: uninverted,
// −30° and −20° are dropped while 0°, 20°, −60° and 180° are kept. Inversion swaps every one of
// these outcomes.
Setup fov_10_42(bool invert) {
  return [=](PreprocessingParameters& s) {
    s.filter.fov_enable = true;
    s.filter.horizontal_fov = {radians(10.0f), radians(42.0f)};
    s.filter.fov_forward = {1.0f, 0.0f};
    s.filter.fov_invert = invert;
  };
}
// The rows pin the boundary rule: the right, bottom and top edges and the far corner (1,1) are
// inside. The left edge and the origin corner are outside. z plays no part, since (0.5, 0.5, 7) is
// kept.
Setup unit_square(bool invert) {
  return [=](PreprocessingParameters& s) {
    s.filter.polygon = std::vector<std::array<float, 2>>{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    s.filter.polygon_invert = invert;
  };
}
// A polygon with no vertices drops the point whether inverted or not, unlike the other inverted
// filters.
Setup empty_polygon(bool invert) {
  return [=](PreprocessingParameters& s) {
    s.filter.polygon = std::vector<std::array<float, 2>>{};
    s.filter.polygon_invert = invert;
  };
}
// Sets only the vendor, whose effect here is on how point times are bounded or adjusted.
Setup vendor(LidarVendor v) {
  return [=](PreprocessingParameters& s) { s.lidar_vendor = v; };
}
// Moves points by +10 m in x, then keeps x within 9 … 11.
void shifted_box(PreprocessingParameters& s) {
  // The filter tests the moved point: (0,0,0) becomes x = 10, inside 9…11, and is kept. (2,0,0)
  // becomes 12 and is dropped, while the returned point still reads 0 or 2.
  s.filter.filter_frame_transform.translation = {10.0f, 0.0f, 0.0f};
  s.filter.box_min = {9.0f, -kInf, -kInf};
  s.filter.box_max = {11.0f, kInf, kInf};
}
// Turns points by 90° about z (x → y), then keeps y within 0.9 … 1.1.
void turned_box(PreprocessingParameters& s) {
  // √0.5 makes both nonzero quaternion components equal and the quaternion unit length. (1,0,0)
  // then lands at y = 1 inside the box, and (0,1,0) leaves it.
  const float h = std::sqrt(0.5f);
  s.filter.filter_frame_transform.rotation = {0.0f, 0.0f, h, h};
  s.filter.box_min = {-0.1f, 0.9f, -kInf};
  s.filter.box_max = {0.1f, 1.1f, kInf};
}

class PointFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(PointFilter, KeepsOrDropsThePoint) {
  const FilterCase& c = GetParam();
  PreprocessingParameters settings;
  c.setup(settings);
  // Returns an optional point: empty when dropped, otherwise the point as the caller should store
  // it.
  const auto result = point_passes_filters(settings, c.point);
  ASSERT_EQ(result.has_value(), c.kept);
  if (!result) return;
  // The returned point keeps the untransformed coordinates and the intensity.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(result->x), std::bit_cast<std::uint32_t>(c.point.x));
  EXPECT_EQ(result->y, c.point.y);
  EXPECT_EQ(result->z, c.point.z);
  EXPECT_EQ(result->intensity, c.point.intensity);
  // Compared against c.time, not the input time, because a LivoxMid360 time slightly below zero
  // comes back as 0.
  EXPECT_EQ(result->timestamp, c.time);
}

// Worked numbers behind some rows: 1e20 squared overflows f32 to infinity, yet the open filter
// still keeps the point. A distance minimum of −2 acts as 4 once squared, so range 1 (1² = 1)
// fails and range 3 (9) passes. NaN or infinite coordinates fail even with an inverted range, and
// a NaN intensity fails both ways.
INSTANTIATE_TEST_SUITE_P(
    Cases, PointFilter,
    ::testing::Values(
        FilterCase{"OpenKeepsAFinitePoint", open_filter, {1, 2, 3, 0.5f, 0.1f}, true},
        FilterCase{"OpenKeepsAPointWhoseRangeOverflows", open_filter, {1e20f, -1e20f, 1e20f, 0.5f, 0.1f}, true},
        FilterCase{"NaNCoordinateFails", open_filter, {kNaN, 0, 0, 0.5f, 0.1f}, false},
        FilterCase{"NaNCoordinateFailsInvertedRange", [](auto& s) { distance(s, 1, 5, true); },
                   {0, kNaN, 0, 0.5f, 0.1f}, false},
        FilterCase{"InfiniteCoordinateFails", open_filter, {kInf, 0, 0, 0.5f, 0.1f}, false},
        FilterCase{"InfiniteCoordinateFailsInvertedRange", [](auto& s) { distance(s, 1, 5, true); },
                   {0, 0, -kInf, 0.5f, 0.1f}, false},
        FilterCase{"NaNTimeFails", open_filter, {1, 2, 3, 0.5f, kNaN}, false},
        // A scan whose last point time is infinite would have a time span without end.
        FilterCase{"InfiniteTimeFails", open_filter, {1, 2, 3, 0.5f, kInf}, false},
        FilterCase{"NegativeInfiniteTimeFails", open_filter, {1, 2, 3, 0.5f, -kInf}, false},
        FilterCase{"Mid360InfiniteTimeFails", vendor(LidarVendor::LivoxMid360), {1, 0, 0, 0.5f, -kInf}, false},
        // A time of 0xFFFFFFFF ns (4.29 s) would stretch the scan's span over 40 scans.
        FilterCase{"TimeBeyondAnyScanFails", open_filter, {1, 2, 3, 0.5f, 4.294967295f}, false},
        FilterCase{"TimeOfTheLongestScanIsKept", open_filter, {1, 2, 3, 0.5f, 1.0f}, true, 1.0f},
        FilterCase{"TimeFarBeforeTheStampFails", vendor(LidarVendor::Velodyne), {1, 2, 3, 0.5f, -1.5f}, false},
        // Raised to 0 only when it may belong to the scan: epoch seconds read as relative fail.
        FilterCase{"Mid360TimeFarBeforeTheStampFails", vendor(LidarVendor::LivoxMid360), {1, 0, 0, 0.5f, -1.7e9f},
                   false},
        FilterCase{"RangeMaximumIsInside", distance_1_5(false), {5, 0, 0, 0.5f, 0.1f}, true},
        FilterCase{"RangeMinimumIsInside", distance_1_5(false), {0, -1, 0, 0.5f, 0.1f}, true},
        FilterCase{"RangeBelowMinimumFails", distance_1_5(false), {0.5f, 0, 0, 0.5f, 0.1f}, false},
        FilterCase{"InvertedRangeDropsTheMaximum", distance_1_5(true), {5, 0, 0, 0.5f, 0.1f}, false},
        FilterCase{"InvertedRangeKeepsCloserPoints", distance_1_5(true), {0.5f, 0, 0, 0.5f, 0.1f}, true},
        FilterCase{"NegativeMinimumActsSquared", [](auto& s) { distance(s, -2, 5); }, {1, 0, 0, 0.5f, 0.1f}, false},
        FilterCase{"NegativeMinimumKeepsBeyondIt", [](auto& s) { distance(s, -2, 5); }, {3, 0, 0, 0.5f, 0.1f}, true},
        FilterCase{"IntensityInsideWindow", intensity_window(false), {1, 0, 0, 100.0f / 255.0f, 0.1f}, true},
        FilterCase{"IntensityAboveWindow", intensity_window(false), {1, 0, 0, 250.0f / 255.0f, 0.1f}, false},
        FilterCase{"InvertedIntensityAboveWindow", intensity_window(true), {1, 0, 0, 250.0f / 255.0f, 0.1f}, true},
        FilterCase{"NaNIntensityFails", intensity_window(false), {1, 0, 0, kNaN, 0.1f}, false},
        FilterCase{"NaNIntensityFailsInverted", intensity_window(true), {1, 0, 0, kNaN, 0.1f}, false},
        FilterCase{"BoxBoundIsInside", box_x1_3_y1(false), {3, 0, 0, 0.5f, 0.1f}, true},
        FilterCase{"BoxOutsideInY", box_x1_3_y1(false), {2, 2, 0, 0.5f, 0.1f}, false},
        FilterCase{"InvertedBoxKeepsOutsideInYAlone", box_x1_3_y1(true), {2, 2, 0, 0.5f, 0.1f}, true},
        FilterCase{"InvertedBoxDropsInside", box_x1_3_y1(true), {2, 0, 0, 0.5f, 0.1f}, false},
        FilterCase{"FovDropsMinus30", fov_10_42(false), at_angle(-30), false},
        FilterCase{"FovDropsMinus20", fov_10_42(false), at_angle(-20), false},
        FilterCase{"FovKeeps0", fov_10_42(false), at_angle(0), true},
        FilterCase{"FovKeeps20", fov_10_42(false), at_angle(20), true},
        FilterCase{"FovKeepsMinus60", fov_10_42(false), at_angle(-60), true},
        FilterCase{"FovKeeps180", fov_10_42(false), at_angle(180), true},
        FilterCase{"InvertedFovKeepsMinus30", fov_10_42(true), at_angle(-30), true},
        FilterCase{"InvertedFovKeepsMinus20", fov_10_42(true), at_angle(-20), true},
        FilterCase{"InvertedFovDrops0", fov_10_42(true), at_angle(0), false},
        FilterCase{"InvertedFovDrops20", fov_10_42(true), at_angle(20), false},
        FilterCase{"InvertedFovDropsMinus60", fov_10_42(true), at_angle(-60), false},
        FilterCase{"InvertedFovDrops180", fov_10_42(true), at_angle(180), false},
        FilterCase{"PolygonInside", unit_square(false), {0.5f, 0.5f, 7, 0.5f, 0.1f}, true},
        FilterCase{"PolygonOutside", unit_square(false), {2, 0.5f, 0, 0.5f, 0.1f}, false},
        FilterCase{"PolygonRightEdgeIsInside", unit_square(false), {1, 0.5f, 0, 0.5f, 0.1f}, true},
        FilterCase{"PolygonBottomEdgeIsInside", unit_square(false), {0.5f, 0, 0, 0.5f, 0.1f}, true},
        FilterCase{"PolygonTopEdgeIsInside", unit_square(false), {0.5f, 1, 0, 0.5f, 0.1f}, true},
        FilterCase{"PolygonFarCornerIsInside", unit_square(false), {1, 1, 0, 0.5f, 0.1f}, true},
        FilterCase{"PolygonLeftEdgeIsOutside", unit_square(false), {0, 0.5f, 0, 0.5f, 0.1f}, false},
        FilterCase{"PolygonOriginCornerIsOutside", unit_square(false), {0, 0, 0, 0.5f, 0.1f}, false},
        FilterCase{"InvertedPolygonDropsInside", unit_square(true), {0.5f, 0.5f, 0, 0.5f, 0.1f}, false},
        FilterCase{"InvertedPolygonKeepsOutside", unit_square(true), {2, 0.5f, 0, 0.5f, 0.1f}, true},
        FilterCase{"InvertedPolygonKeepsLeftEdge", unit_square(true), {0, 0.5f, 0, 0.5f, 0.1f}, true},
        FilterCase{"PolygonWithoutVerticesFails", empty_polygon(false), {0.5f, 0.5f, 0, 0.5f, 0.1f}, false},
        FilterCase{"InvertedPolygonWithoutVerticesFails", empty_polygon(true), {0.5f, 0.5f, 0, 0.5f, 0.1f}, false},
        FilterCase{"Mid360NegativeTimeBecomesZero", vendor(LidarVendor::LivoxMid360), {1, 0, 0, 0.5f, -0.01f}, true,
                   0.0f},
        FilterCase{"OtherVendorsKeepNegativeTimes", vendor(LidarVendor::Robosense), {1, 0, 0, 0.5f, -0.01f}, true,
                   -0.01f},
        FilterCase{"Mid360NaNTimeStillFails", vendor(LidarVendor::LivoxMid360), {1, 0, 0, 0.5f, kNaN}, false},
        FilterCase{"TestsSeeTheTranslatedPoint", shifted_box, {0, 0, 0, 0.5f, 0.1f}, true},
        FilterCase{"TranslatedPointLeavesTheBox", shifted_box, {2, 0, 0, 0.5f, 0.1f}, false},
        FilterCase{"TestsSeeTheRotatedPoint", turned_box, {1, 0, 0, 0.5f, 0.1f}, true},
        FilterCase{"RotatedPointLeavesTheBox", turned_box, {0, 1, 0, 0.5f, 0.1f}, false}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// The loader's open window, −π … π in f32, keeps every direction.
TEST(PointFilterFov, OpenWindowKeepsEveryDirection) {
  PreprocessingParameters settings;
  settings.filter.fov_enable = true;
  for (const bool invert : {false, true}) {
    settings.filter.fov_invert = invert;
    // Each forward vector is tried under both invert settings, including one of length other than
    // 1 and one along −y, so the open window must not depend on the forward direction.
    for (const auto forward : {std::array{1.0f, 0.0f}, std::array{-0.3f, 0.8f}, std::array{0.0f, -1.0f}}) {
      settings.filter.fov_forward = forward;
      int kept = 0;
      constexpr int kDirections = 100000;
      for (int k = 0; k < kDirections; ++k) {
        // 100000 evenly spaced headings at 10 m cover the full turn without landing exactly on the
        // axes, which the loop after this one tests separately.
        const double a = 2.0 * std::numbers::pi * k / kDirections;
        const PointXYZIT p{static_cast<float>(10 * std::cos(a)), static_cast<float>(10 * std::sin(a)), 0, 0.5f, 0.1f};
        kept += point_passes_filters(settings, p).has_value() ? 1 : 0;
      }
      // Inverted, the open window keeps nothing.
      EXPECT_EQ(kept, invert ? 0 : kDirections) << forward[0] << "," << forward[1];
    }
  }
  // Also the exact axis directions, where the f32 arctangent returns ±π.
  settings.filter.fov_invert = false;
  settings.filter.fov_forward = {1.0f, 0.0f};
  // Covers x < 0 with y = +0 and y = −0, where the f32 arctangent gives +π and −π, plus the origin
  // and the forward axis itself.
  for (const PointXYZIT p : {PointXYZIT{-1, 0, 0, 0.5f, 0.1f}, PointXYZIT{-1, -0.0f, 0, 0.5f, 0.1f},
                             PointXYZIT{0, 0, 0, 0.5f, 0.1f}, PointXYZIT{1, 0, 0, 0.5f, 0.1f}}) {
    EXPECT_TRUE(point_passes_filters(settings, p).has_value()) << p.x << "," << p.y;
  }
}

// The identity frame is applied without its arithmetic, to the same bits: zeros of either
// sign come out +0 (the arctangent of the field of view tells them apart), a non-finite
// coordinate makes NaN. Every filter then decides alike.
TEST(PointFilterIdentityFrame, GivesTheBitsOfTheTransform) {
  using detail::filter::Vec3;
  const RigidPoseF identity;
  ASSERT_TRUE(detail::filter::is_identity(identity));
  // −0.0 equals 0.0 as a float, so is_identity rejecting it shows it also checks the sign of zero.
  // That matters because −0 + (+0) is +0 but −0 + (−0) stays −0.
  RigidPoseF negative_zero = identity;
  negative_zero.translation[1] = -0.0f;
  EXPECT_FALSE(detail::filter::is_identity(negative_zero));

  // Signed zeros, the smallest subnormals, values near the f32 limit and the non-finite values are
  // the inputs where a shortcut and real arithmetic could part.
  std::vector<float> values{0.0f, -0.0f, 1e-45f, -1e-45f, 1.5f, -2.25f, 3e38f, -3e38f, kInf, -kInf, kNaN};
  // A fixed seed keeps the random extra values the same on every run.
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> any(-50.0f, 50.0f);
  for (int i = 0; i < 20; ++i) values.push_back(any(rng));
  // Compares raw bits so that +0 against −0, or two NaNs, are not hidden by float equality.
  const auto bits = [](const Vec3& v) { return std::bit_cast<std::array<std::uint32_t, 3>>(v); };
  for (const float x : values) {
    for (const float y : values) {
      for (const float z : {0.0f, -0.0f, 2.0f, kNaN}) {
        const Vec3 general = detail::filter::transform(identity, {x, y, z});
        const Vec3 fast = detail::filter::identity_transform({x, y, z});
        if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) {
          ASSERT_EQ(bits(fast), bits(general)) << x << " " << y << " " << z;
        } else {
          // The general transform multiplies by zero rotation components, and infinity times zero
          // is NaN. So some coordinate is NaN, while the shortcut is required to mark x.
          ASSERT_TRUE(std::isnan(general.x) || std::isnan(general.y) || std::isnan(general.z));
          ASSERT_TRUE(std::isnan(fast.x));
        }
      }
    }
  }

  // Points on the far side of the forward axis, where y = −0 and y = +0 lie half a turn apart.
  PreprocessingParameters fov;
  fov.filter.fov_enable = true;
  // The window leaves out only the 0.02° straight behind, where the sign of a zero y moves the
  // arctangent from +π to −π.
  fov.filter.horizontal_fov = {radians(-179.99f), radians(179.99f)};
  PreprocessingParameters fov_inverted = fov;
  fov_inverted.filter.fov_invert = true;
  PreprocessingParameters ranged;
  distance(ranged, 1.0f, 40.0f, true);
  for (const auto* settings : {&fov, &fov_inverted, &ranged}) {
    for (const float x : values) {
      for (const float y : values) {
        const PointXYZIT point{x, y, 0.0f, 0.5f, 0.1f};
        // Both instantiations of the crop tests must agree for every pair of values under each of
        // the three settings.
        ASSERT_EQ(point_passes_crop_tests<true>(settings->filter, point),
                  point_passes_crop_tests<false>(settings->filter, point))
            << x << " " << y;
      }
    }
  }
}

}  // namespace
}  // namespace tovara
