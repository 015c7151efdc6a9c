/*
 * Tests that decode_and_filter_cloud reads each vendor's layout, falls back to the vendor's twin
 * layout without intensity when only the intensity is missing, and reports exact error texts. They
 * also test that check_decodable gives the same verdict and text as the cloud step for every
 * vendor and message, and that vendor_fields names the twin's optional fields. Messages are built
 * with empty_message and put from the fixture, with settings that set only the vendor and a voxel
 * size.
 */
#include "tovara/cloud_decoding.hpp"

#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "ostrel_core/vendor_points.hpp"
#include "tovara/cloud_reader.hpp"

namespace tovara {
namespace {

using namespace ostrel_core;
using testing::empty_message;
using testing::put;

// Fields are {name, offset, datatype, count}: x, y and z as FLOAT32 (code 7) at offsets 0, 4 and
// 8, so an xyz-only point takes 12 bytes.
const std::vector<PointCloud2Field> kXyz{{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}};

// Both lists are taken by value, so kXyz itself is never changed; the result is fields followed by
// more.
std::vector<PointCloud2Field> with(std::vector<PointCloud2Field> fields, std::vector<PointCloud2Field> more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// Three points along x at 1, 2 and 3 m with times 1, 2 and 3 ms; `time` names the time field
// (u32 nanoseconds at offset 12, or f32 seconds for Velodyne) and `intensity`, if given,
// adds an f32 intensity of 100 at offset 16.
PointCloudMessage xyz_cloud(const char* time, bool f32_time, bool intensity) {
  // Datatype 7 is FLOAT32 and 6 is UINT32. The 20-byte step leaves room for the intensity at
  // offset 16 even when that field is not declared.
  auto fields = with(kXyz, {{time, 12, static_cast<std::uint8_t>(f32_time ? 7 : 6), 1}});
  if (intensity) fields.push_back({"intensity", 16, 7, 1});
  PointCloudMessage message = empty_message(fields, 20, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    put(message.data, i * 20, static_cast<float>(i + 1), ByteOrder::Little);
    if (f32_time) {
      put(message.data, i * 20 + 12, static_cast<float>(i + 1) * 1e-3f, ByteOrder::Little);
    } else {
      // (i + 1) * 1000000 ns gives 1, 2 and 3 ms, the same times the float branch writes as
      // seconds.
      put(message.data, i * 20 + 12, static_cast<std::uint32_t>((i + 1) * 1000000), ByteOrder::Little);
    }
    if (intensity) put(message.data, i * 20 + 16, 100.0f, ByteOrder::Little);
  }
  return message;
}

PreprocessingParameters settings_for(LidarVendor vendor) {
  PreprocessingParameters settings;
  settings.lidar_vendor = vendor;
  // With 0.5 m voxels the points 1 m apart along x fall in separate voxels, so all three survive
  // downsampling.
  settings.downsample.voxel_size = 0.5f;
  return settings;
}

// Returns the text of a CloudDecodeError, or "no error" when decoding succeeds; any other
// exception propagates and fails the test.
template <LidarVendor V>
std::string error_of(PointCloudMessage message) {
  try {
    (void)decode_and_filter_cloud<V>(std::move(message), settings_for(V));
  } catch (const CloudDecodeError& error) {
    return error.what();
  }
  return "no error";
}

TEST(DecodeAndFilterCloud, FallsBackToTheTwinWithoutIntensity) {
  const auto cloud = decode_and_filter_cloud<LidarVendor::Ouster>(xyz_cloud("t", false, false),
                                                                  settings_for(LidarVendor::Ouster));
  ASSERT_TRUE(cloud.has_value());
  ASSERT_EQ(cloud->points.size(), 3u);
  for (const auto& p : cloud->points) EXPECT_EQ(p.intensity, 255.0f);
  // The last point's time is 3 ms read through float, so the expectation widens 3e-3f rather than
  // using 3e-3.
  EXPECT_EQ(cloud->last_time, static_cast<double>(3e-3f));
}

TEST(DecodeAndFilterCloud, UsesTheIntensityWhenPresent) {
  const auto cloud = decode_and_filter_cloud<LidarVendor::Ouster>(xyz_cloud("t", false, true),
                                                                  settings_for(LidarVendor::Ouster));
  ASSERT_TRUE(cloud.has_value());
  // The comparison is exact against the float product (100 / 255) * 255, which need not equal
  // 100.0f after rounding.
  for (const auto& p : cloud->points) EXPECT_EQ(p.intensity, (100.0f / 255.0f) * 255.0f);
}

TEST(DecodeAndFilterCloud, ReportsOnlyTheTwinsErrorWhenBothFail) {
  // The message lacks both intensity and "t", yet only "t" is named: once the twin, which needs no
  // intensity, also fails, its error is the one reported.
  EXPECT_EQ(error_of<LidarVendor::Livox>(empty_message(kXyz, 12, 1)),
            R"(Some fields are not found in the message: ["t"])");
}

TEST(DecodeAndFilterCloud, DoesNotFallBackWithoutAMissingIntensity) {
  // Intensity present, time missing: the first layout's error stands.
  EXPECT_EQ(error_of<LidarVendor::Ouster>(empty_message(with(kXyz, {{"intensity", 12, 7, 1}}), 16, 1)),
            R"(Some fields are not found in the message: ["t"])");
  // An intensity of an unsupported datatype is not a missing one.
  EXPECT_EQ(error_of<LidarVendor::Ouster>(
                empty_message(with(kXyz, {{"intensity", 12, 9, 1}, {"t", 16, 6, 1}}), 20, 1)),
            "The field \"intensity\" is declared with the datatype code 9, which no PointCloud2 field has (the codes "
            "run from 1, INT8, to 8, FLOAT64): the layout takes UINT8, UINT16, UINT32, FLOAT32 or FLOAT64 there");
  // Nor is one whose datatype the layout does not take: it is refused, not left out.
  EXPECT_EQ(error_of<LidarVendor::Ouster>(
                empty_message(with(kXyz, {{"intensity", 12, 1, 1}, {"t", 16, 6, 1}}), 20, 1)),
            "The field \"intensity\" is declared as INT8, whose values the layout cannot read without changing their "
            "meaning: it takes UINT8, UINT16, UINT32, FLOAT32 or FLOAT64 there");
  // A short message that has every field.
  auto short_message = xyz_cloud("t", false, true);
  // One byte short of the 3 × 20 the fields and step call for.
  short_message.data.pop_back();
  EXPECT_EQ(error_of<LidarVendor::Ouster>(std::move(short_message)),
            "The length of the byte buffer in the message does not match the expected length computed from the "
            "fields, indicating a corrupted or malformed message.");
}

// Point times published as float seconds where the layout counts nanoseconds are read as the
// seconds they are: the cloud is the one its nanoseconds would give.
TEST(DecodeAndFilterCloud, ReadsTimesDeclaredAsFloatSecondsInANanosecondLayout) {
  // Runs both with and without intensity, so the float-seconds reading is checked for the main
  // layout and for the twin.
  for (const bool intensity : {true, false}) {
    SCOPED_TRACE(intensity ? "with intensity" : "without intensity");
    const auto nanoseconds = decode_and_filter_cloud<LidarVendor::Ouster>(xyz_cloud("t", false, intensity),
                                                                          settings_for(LidarVendor::Ouster));
    const auto seconds = decode_and_filter_cloud<LidarVendor::Ouster>(xyz_cloud("t", true, intensity),
                                                                      settings_for(LidarVendor::Ouster));
    ASSERT_TRUE(nanoseconds.has_value());
    ASSERT_TRUE(seconds.has_value());
    ASSERT_EQ(seconds->points.size(), nanoseconds->points.size());
    for (std::size_t i = 0; i < seconds->points.size(); ++i) {
      EXPECT_EQ(seconds->points[i].x, nanoseconds->points[i].x);
      EXPECT_EQ(seconds->points[i].intensity, nanoseconds->points[i].intensity);
      // Times read from float seconds differ from nanosecond ones by rounding, hence the tolerant
      // comparison for timestamps alone.
      EXPECT_FLOAT_EQ(seconds->points[i].timestamp, nanoseconds->points[i].timestamp);
    }
    EXPECT_NEAR(seconds->last_time, 3e-3, 1e-9);
  }
}

// The Robosense twin has intensity 0, the other twins 1 (stored as 255).
TEST(DecodeAndFilterCloud, TwinIntensityMeetsTheIntensityWindow) {
  PreprocessingParameters settings = settings_for(LidarVendor::Robosense);
  settings.filter.intensity_range = {0.1f, 1.0f};

  // A Robosense layout with x, y and z at 8, 12 and 16, a FLOAT64 (code 8) timestamp at 20, a
  // 44-byte step, two points and no intensity, so the twin is used.
  PointCloudMessage robosense =
      empty_message({{"x", 8, 7, 1}, {"y", 12, 7, 1}, {"z", 16, 7, 1}, {"timestamp", 20, 8, 1}}, 44, 2);
  for (std::size_t i = 0; i < 2; ++i) {
    put(robosense.data, i * 44 + 8, 5.0f * static_cast<float>(i + 1), ByteOrder::Little);
    // Absolute point times 10 and 20 ms after the message stamp.
    put(robosense.data, i * 44 + 20, robosense.stamp() + 0.01 * static_cast<double>(i + 1), ByteOrder::Little);
  }
  // The twin's intensity 0 lies below the window's lower bound 0.1, so every point is dropped and
  // no cloud comes back.
  EXPECT_FALSE(decode_and_filter_cloud<LidarVendor::Robosense>(robosense, settings).has_value());
  settings.filter.intensity_range = {-1.0f, 1.0f};
  const auto unfiltered = decode_and_filter_cloud<LidarVendor::Robosense>(robosense, settings);
  ASSERT_TRUE(unfiltered.has_value());
  EXPECT_EQ(unfiltered->points.size(), 2u);
  // last_time is 0.02, the second point's time measured from the message stamp.
  EXPECT_NEAR(unfiltered->last_time, 0.02, 1e-6);
  for (const auto& p : unfiltered->points) EXPECT_EQ(p.intensity, 0.0f);

  settings.lidar_vendor = LidarVendor::Velodyne;
  settings.filter.intensity_range = {0.1f, 1.0f};
  // The Velodyne twin's intensity 1 lies inside [0.1, 1], so all three points are kept under the
  // same window.
  const auto velodyne = decode_and_filter_cloud<LidarVendor::Velodyne>(xyz_cloud("time", true, false), settings);
  ASSERT_TRUE(velodyne.has_value());
  EXPECT_EQ(velodyne->points.size(), 3u);
}

// The check at the call and the cloud step agree on every message: the same error text, or
// none where the cloud step reads the cloud (also when it then filters every point out).
TEST(CheckDecodable, AgreesWithTheCloudStepForEveryVendor) {
  PointCloudMessage overflowing = xyz_cloud("t", false, true);
  // Width, height and step all at 2^32 − 1, so their product overflows even 64 bits.
  overflowing.width = overflowing.height = overflowing.point_step = 0xffffffffu;
  PointCloudMessage short_data = xyz_cloud("t", false, true);
  short_data.data.pop_back();
  PointCloudMessage short_step = xyz_cloud("t", false, true);
  short_step.point_step = 16;  // ends inside the intensity
  // The data is resized to match the shortened step, so only the step, not the buffer length, is
  // wrong.
  short_step.data.resize(16 * 3);
  const std::pair<const char*, PointCloudMessage> messages[] = {
      {"ouster", xyz_cloud("t", false, true)},
      {"ouster without intensity", xyz_cloud("t", false, false)},
      {"velodyne", xyz_cloud("time", true, true)},
      {"timestamp", empty_message(with(kXyz, {{"timestamp", 12, 8, 1}, {"intensity", 20, 7, 1}}), 24, 2)},
      {"xyz only", empty_message(kXyz, 12, 1)},
      {"no fields", empty_message({}, 12, 1)},
      {"unsupported datatype", empty_message(with(kXyz, {{"t", 12, 9, 1}}), 16, 1)},
      {"t in float seconds", xyz_cloud("t", true, true)},
      {"time in u32 nanoseconds", xyz_cloud("time", false, true)},
      {"signed intensity", empty_message(with(kXyz, {{"t", 12, 6, 1}, {"intensity", 16, 1, 1}}), 20, 1)},
      {"t of two values", empty_message(with(kXyz, {{"t", 12, 6, 2}}), 20, 1)},
      {"short data", short_data},
      {"short step", short_step},
      {"overflowing size", overflowing},
      {"no points", empty_message(with(kXyz, {{"t", 12, 6, 1}}), 16, 0)},
  };
  // Each vendor is crossed with each message, including ones that only a single vendor can read.
  for (const auto vendor : {LidarVendor::Velodyne, LidarVendor::Livox, LidarVendor::LivoxMid360, LidarVendor::Ouster,
                            LidarVendor::Robosense}) {
    for (const auto& named : messages) {
      const auto& message = named.second;
      SCOPED_TRACE(std::string(lidar_vendor_name(vendor)) + ", " + named.first);
      // Both sides start from the same placeholder, so a message both accept compares equal.
      std::string decoded = "decodable";
      try {
        (void)dispatch_vendor(vendor, [&]<LidarVendor V>() {
          return decode_and_filter_cloud<V>(message, settings_for(V));
        });
      } catch (const CloudDecodeError& error) {
        decoded = error.what();
      }
      std::string checked = "decodable";
      try {
        check_decodable(vendor, message);
      } catch (const CloudDecodeError& error) {
        checked = error.what();
      }
      EXPECT_EQ(checked, decoded);
    }
  }
}

TEST(CheckDecodable, RefusesWhatTheCloudStepCannotRead) {
  // Ouster needs no intensity thanks to its twin; Velodyne expects "time", so a message with "t"
  // fails; Livox needs "t", which the xyz-only message lacks.
  EXPECT_NO_THROW(check_decodable(LidarVendor::Ouster, xyz_cloud("t", false, false)));
  EXPECT_THROW(check_decodable(LidarVendor::Velodyne, xyz_cloud("t", false, true)), CloudDecodeError);
  EXPECT_THROW(check_decodable(LidarVendor::Livox, empty_message(kXyz, 12, 1)), CloudDecodeError);
}

TEST(VendorFields, TheTwinTellsWhichFieldsAreOptional) {
  using Names = std::vector<std::string_view>;
  // Each entry lists a vendor, its required fields in order, and its optional ones, where
  // intensity is the only optional field for every vendor.
  const std::tuple<LidarVendor, Names, Names> cases[] = {
      {LidarVendor::Velodyne, {"x", "y", "z", "time"}, {"intensity"}},
      {LidarVendor::Livox, {"x", "y", "z", "t"}, {"intensity"}},
      {LidarVendor::LivoxMid360, {"x", "y", "z", "timestamp"}, {"intensity"}},
      {LidarVendor::Ouster, {"x", "y", "z", "t"}, {"intensity"}},
      {LidarVendor::Robosense, {"x", "y", "z", "timestamp"}, {"intensity"}},
  };
  for (const auto& [vendor, required, optional] : cases) {
    const VendorFields fields = vendor_fields(vendor);
    EXPECT_EQ(fields.required, required) << lidar_vendor_name(vendor);
    EXPECT_EQ(fields.optional, optional) << lidar_vendor_name(vendor);
  }
}

}  // namespace
}  // namespace tovara
