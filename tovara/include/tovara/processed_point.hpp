#pragma once

#include "ostrel_core/numeric.hpp"
#include "ostrel_core/point_types.hpp"

// How each vendor point becomes the processed point. The intensity made here is normalised
// (raw / 255, or a fixed value for the layouts without intensity); it is what the point
// filter tests. Point times are seconds; the vendors that stamp points with absolute epoch
// times are made relative to the cloud's header stamp here, so that every cloud's point times
// count from that stamp (absolute epoch seconds narrowed to f32 would only resolve steps of
// 128 s).
namespace tovara {

namespace detail {
// Nanoseconds held in an unsigned count, as seconds.
inline float nanoseconds_to_seconds(std::uint32_t t) { return static_cast<float>(static_cast<double>(t) * 1e-9); }
}  // namespace detail

inline ostrel_core::PointXYZIT to_processed_point(const ostrel_core::VelodynePoint& p, double) {
  return {p.x, p.y, p.z, p.intensity / 255.0f, p.time};
}
inline ostrel_core::PointXYZIT to_processed_point(const ostrel_core::VelodynePointNoIntensity& p, double) {
  return {p.x, p.y, p.z, 1.0f, p.time};
}
inline ostrel_core::PointXYZIT to_processed_point(const ostrel_core::OusterPoint& p, double) {
  return {p.x, p.y, p.z, p.intensity / 255.0f, detail::nanoseconds_to_seconds(p.t)};
}
inline ostrel_core::PointXYZIT to_processed_point(const ostrel_core::OusterPointNoIntensity& p, double) {
  return {p.x, p.y, p.z, 1.0f, detail::nanoseconds_to_seconds(p.t)};
}
inline ostrel_core::PointXYZIT to_processed_point(const ostrel_core::LivoxPoint& p, double) {
  return {p.x, p.y, p.z, static_cast<float>(p.intensity) / 255.0f, detail::nanoseconds_to_seconds(p.t)};
}
inline ostrel_core::PointXYZIT to_processed_point(const ostrel_core::LivoxPointNoIntensity& p, double) {
  return {p.x, p.y, p.z, 1.0f, detail::nanoseconds_to_seconds(p.t)};
}

// Epoch nanoseconds: the difference to the stamp is taken in double and only then narrowed.
inline ostrel_core::PointXYZIT to_processed_point(const ostrel_core::LivoxMid360Point& p, double scan_stamp) {
  return {p.x, p.y, p.z, p.intensity / 255.0f, ostrel_core::narrow_to_float(p.timestamp * 1e-9 - scan_stamp)};
}
inline ostrel_core::PointXYZIT to_processed_point(const ostrel_core::LivoxMid360PointNoIntensity& p,
                                                  double scan_stamp) {
  return {p.x, p.y, p.z, 1.0f, ostrel_core::narrow_to_float(p.timestamp * 1e-9 - scan_stamp)};
}

// Epoch seconds.
inline ostrel_core::PointXYZIT to_processed_point(const ostrel_core::RobosensePoint& p, double scan_stamp) {
  return {p.x, p.y, p.z, static_cast<float>(p.intensity) / 255.0f,
          ostrel_core::narrow_to_float(p.timestamp - scan_stamp)};
}
// This layout's points count as having no intensity at all, unlike the other twins.
inline ostrel_core::PointXYZIT to_processed_point(const ostrel_core::RobosensePointNoIntensity& p,
                                                  double scan_stamp) {
  return {p.x, p.y, p.z, 0.0f, ostrel_core::narrow_to_float(p.timestamp - scan_stamp)};
}

}  // namespace tovara
