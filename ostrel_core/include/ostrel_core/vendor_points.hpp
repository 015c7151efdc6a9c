#pragma once

#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"

namespace ostrel_core {

// The pair of point types of each vendor: with intensity, and its twin without.
template <LidarVendor V>
struct VendorPoints;

template <>
struct VendorPoints<LidarVendor::Velodyne> {
  using WithIntensity = VelodynePoint;
  using WithoutIntensity = VelodynePointNoIntensity;
};
template <>
struct VendorPoints<LidarVendor::Ouster> {
  using WithIntensity = OusterPoint;
  using WithoutIntensity = OusterPointNoIntensity;
};
template <>
struct VendorPoints<LidarVendor::Livox> {
  using WithIntensity = LivoxPoint;
  using WithoutIntensity = LivoxPointNoIntensity;
};
template <>
struct VendorPoints<LidarVendor::LivoxMid360> {
  using WithIntensity = LivoxMid360Point;
  using WithoutIntensity = LivoxMid360PointNoIntensity;
};
template <>
struct VendorPoints<LidarVendor::Robosense> {
  using WithIntensity = RobosensePoint;
  using WithoutIntensity = RobosensePointNoIntensity;
};

// Calls f.template operator()<V>() with the vendor as a compile-time value, so that code
// generic over the point type is instantiated once per vendor.
template <typename F>
decltype(auto) dispatch_vendor(LidarVendor vendor, F&& f) {
  switch (vendor) {
    case LidarVendor::Velodyne: return f.template operator()<LidarVendor::Velodyne>();
    case LidarVendor::Livox: return f.template operator()<LidarVendor::Livox>();
    case LidarVendor::LivoxMid360: return f.template operator()<LidarVendor::LivoxMid360>();
    case LidarVendor::Ouster: return f.template operator()<LidarVendor::Ouster>();
    case LidarVendor::Robosense: return f.template operator()<LidarVendor::Robosense>();
  }
  throw LidarParseError();
}

}  // namespace ostrel_core
