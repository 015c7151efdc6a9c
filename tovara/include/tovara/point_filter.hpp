#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "ostrel_core/numeric.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"

namespace tovara {

namespace detail::filter {

struct Vec3 {
  float x, y, z;
};

inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// p' = p + w s + q × s + t with s = 2 (q × p); always evaluated, also for the identity, so
// that an infinite coordinate turns into NaN (0 × ∞) and fails the range test.
inline Vec3 transform(const ostrel_core::RigidPoseF& pose, const Vec3& p) {
  const Vec3 q{pose.rotation[0], pose.rotation[1], pose.rotation[2]};
  const float w = pose.rotation[3];
  const Vec3 c = cross(q, p);
  const Vec3 s{2.0f * c.x, 2.0f * c.y, 2.0f * c.z};
  const Vec3 qs = cross(q, s);
  return {p.x + w * s.x + qs.x + pose.translation[0], p.y + w * s.y + qs.y + pose.translation[1],
          p.z + w * s.z + qs.z + pose.translation[2]};
}

// The transform when it is exactly the identity (rotation +0, +0, +0, 1 and translation +0, as
// the loader sets it), with the bits the formula above gives: a finite point comes back as it
// is but for its zero coordinates, which the final + 0 makes +0 (the sign of a zero decides
// an arctangent); a point with a non-finite coordinate comes back NaN, as 0 × ∞ makes it.
inline Vec3 identity_transform(const Vec3& p) {
  if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    return {nan, nan, nan};
  }
  return {p.x + 0.0f, p.y + 0.0f, p.z + 0.0f};
}

inline bool is_identity(const ostrel_core::RigidPoseF& pose) {
  constexpr ostrel_core::RigidPoseF identity{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  // Bit for bit: a −0 in the pose would change the signs of zeros in the moved point.
  return std::bit_cast<std::array<std::uint32_t, 7>>(pose) == std::bit_cast<std::array<std::uint32_t, 7>>(identity);
}

inline bool passes_range(const ostrel_core::PassthroughFilterParameters& f, const Vec3& p) {
  const float d2 = p.x * p.x + p.y * p.y + p.z * p.z;
  const float min2 = f.distance_range.min * f.distance_range.min;
  const float max2 = f.distance_range.max * f.distance_range.max;
  if (f.distance_invert) return d2 < min2 || d2 > max2;
  return min2 <= d2 && d2 <= max2;
}

inline bool passes_intensity(const ostrel_core::PassthroughFilterParameters& f, float i) {
  if (f.intensity_invert) return i < f.intensity_range.min || i > f.intensity_range.max;
  return f.intensity_range.min <= i && i <= f.intensity_range.max;
}

inline bool passes_box(const ostrel_core::PassthroughFilterParameters& f, const Vec3& p) {
  const bool inside = f.box_min[0] <= p.x && p.x <= f.box_max[0] && f.box_min[1] <= p.y && p.y <= f.box_max[1] &&
                      f.box_min[2] <= p.z && p.z <= f.box_max[2];
  return inside != f.box_invert;
}

// s reduced into [0, 2π) in double, the quotient clamped to the 32-bit range.
inline double reduce_angle(double s) {
  constexpr double kTwoPi = 6.283185307179586;
  const auto turns = ostrel_core::saturating_cast<std::int32_t>(std::floor(s / kTwoPi));
  return s - kTwoPi * static_cast<double>(turns);
}

// The kept arc runs from `to`, in the direction of growing angle, round to `from`.
inline bool passes_fov(const ostrel_core::PassthroughFilterParameters& f, const Vec3& p) {
  const float forward_angle = std::atan2(f.fov_forward[1], f.fov_forward[0]);
  const float point_angle = std::atan2(p.y, p.x);
  const float angle = forward_angle - point_angle;
  const double u = reduce_angle(static_cast<double>(angle - f.horizontal_fov.to));
  const double v = reduce_angle(static_cast<double>(f.horizontal_fov.from - f.horizontal_fov.to));
  if (f.fov_invert) return !(u <= v);
  return u <= v;
}

// Signed crossing count of a ray towards −x; edges touching the point from the right count,
// so boundary points on the right and bottom edges of a square are inside.
inline bool inside_polygon(const std::vector<std::array<float, 2>>& vertices, float x, float y) {
  const std::size_t n = vertices.size();
  int crossings = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto& a = vertices[k];
    const auto& b = vertices[(k + 1) % n];
    if (!(std::fmin(a[1], b[1]) <= y && y <= std::fmax(a[1], b[1]))) continue;
    if (x > std::fmax(a[0], b[0])) continue;
    if (a[1] == b[1]) continue;
    const float x_cross = (y - a[1]) * ((b[0] - a[0]) / (b[1] - a[1])) + a[0];
    if (x <= x_cross || a[0] == b[0]) crossings += b[1] > a[1] ? 1 : -1;
  }
  return crossings != 0;
}

inline bool passes_polygon(const ostrel_core::PassthroughFilterParameters& f, const Vec3& p) {
  const auto& vertices = *f.polygon;
  // A polygon without vertices bounds nothing: no point is inside, and none outside either.
  if (vertices.empty()) return false;
  return inside_polygon(vertices, p.x, p.y) != f.polygon_invert;
}

}  // namespace detail::filter

// The crop tests of the point filter, in the order they are applied.
enum class CropTest { Passed, Range, Intensity, Box, FieldOfView, Polygon };

// The crop tests of the point filter: the point's position, moved by the settings'
// filter-frame transform, is tested for range, box, horizontal field of view and 2-D
// polygon, its intensity (normalised to raw / 255) against the intensity window; each test
// can be inverted. A NaN fails every comparison, inverted or not, so a point with a NaN or
// infinite coordinate never passes (it fails the range test). `IdentityFrame` may be true only
// when the transform is exactly the identity (detail::filter::is_identity); the tests then see
// the same bits. Returns the first test the point fails.
template <bool IdentityFrame = false>
inline CropTest first_failed_crop_test(const ostrel_core::PassthroughFilterParameters& f,
                                       const ostrel_core::PointXYZIT& point) {
  using namespace detail::filter;
  const Vec3 moved = IdentityFrame ? identity_transform({point.x, point.y, point.z})
                                   : transform(f.filter_frame_transform, {point.x, point.y, point.z});
  if (!passes_range(f, moved)) return CropTest::Range;
  if (!passes_intensity(f, point.intensity)) return CropTest::Intensity;
  if (!passes_box(f, moved)) return CropTest::Box;
  if (f.fov_enable && !passes_fov(f, moved)) return CropTest::FieldOfView;
  if (f.polygon.has_value() && !passes_polygon(f, moved)) return CropTest::Polygon;
  return CropTest::Passed;
}

template <bool IdentityFrame = false>
inline bool point_passes_crop_tests(const ostrel_core::PassthroughFilterParameters& f,
                                    const ostrel_core::PointXYZIT& point) {
  return first_failed_crop_test<IdentityFrame>(f, point) == CropTest::Passed;
}

// A point time further than this from the header stamp, either way, places the point in no
// scan a lidar takes (its sweep lasts 0.1-0.2 s): it is a glitch of the point or of its unit.
inline constexpr float kLongestScanSeconds = 1.0f;

// What the time rules make of a point's time.
enum class PointTime {
  Kept,
  NotFinite,   // NaN or infinite: the scan's span would have no end
  BeyondScan,  // more than kLongestScanSeconds from the header stamp
};

inline PointTime judge_point_time(float time) {
  if (!std::isfinite(time)) return PointTime::NotFinite;
  if (!(std::fabs(time) <= kLongestScanSeconds)) return PointTime::BeyondScan;
  return PointTime::Kept;
}

// The time rule for a kept point: for the Mid-360 a negative time is raised to 0. Returns
// whether it was.
inline bool raise_negative_time(const ostrel_core::PreprocessingParameters& settings, ostrel_core::PointXYZIT& point) {
  if (settings.lidar_vendor == ostrel_core::LidarVendor::LivoxMid360 && point.timestamp < 0.0f) {
    point.timestamp = 0.0f;
    return true;
  }
  return false;
}

// The time rules of the point filter: a point whose time is not finite or lies beyond any
// scan (judge_point_time) is dropped, and a kept one takes raise_negative_time. Returns the
// point with the resulting time, or nothing.
inline std::optional<ostrel_core::PointXYZIT> apply_time_rules(const ostrel_core::PreprocessingParameters& settings,
                                                               ostrel_core::PointXYZIT point) {
  if (judge_point_time(point.timestamp) != PointTime::Kept) return std::nullopt;
  raise_negative_time(settings, point);
  return point;
}

// Decides whether one decoded point stays in its cloud: the crop tests, then the time rules.
// Returns the point with its untransformed coordinates and the resulting time, or nothing.
inline std::optional<ostrel_core::PointXYZIT> point_passes_filters(const ostrel_core::PreprocessingParameters& settings,
                                                                   ostrel_core::PointXYZIT point) {
  if (!point_passes_crop_tests(settings.filter, point)) return std::nullopt;
  return apply_time_rules(settings, point);
}

}  // namespace tovara
