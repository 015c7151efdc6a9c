#include "tovara/cloud_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "cloud_fixture.hpp"
#include "tovara/convert_filter_fold.hpp"

namespace tovara {
namespace {

using namespace ostrel_core;
using testing::empty_message;
using testing::pack;
using testing::put;

// One point of each vendor type, and the point the cloud step makes of it with the filter
// fully open. Times of the epoch-stamped vendors are checked to a microsecond.
struct Sample {
  double stamp;
  PointXYZIT expected;
  float time_tolerance;
};

constexpr std::int32_t kStampSec = 1700000000;
constexpr std::uint32_t kStampNanosec = 250000000;
const double kStamp = stamp_seconds(kStampSec, kStampNanosec);

template <typename P>
struct Case;
template <>
struct Case<VelodynePoint> {
  static VelodynePoint point() { return {1.5f, -2.25f, 3.0f, 100.0f, 0.05f}; }
  static Sample sample() { return {kStamp, {1.5f, -2.25f, 3.0f, (100.0f / 255.0f) * 255.0f, 0.05f}, 0.0f}; }
};
template <>
struct Case<VelodynePointNoIntensity> {
  static VelodynePointNoIntensity point() { return {1.5f, -2.25f, 3.0f, -0.05f}; }
  static Sample sample() { return {kStamp, {1.5f, -2.25f, 3.0f, 255.0f, -0.05f}, 0.0f}; }
};
template <>
struct Case<OusterPoint> {
  static OusterPoint point() { return {-4.0f, 0.125f, 7.5f, 200.0f, 100000u}; }
  static Sample sample() { return {kStamp, {-4.0f, 0.125f, 7.5f, (200.0f / 255.0f) * 255.0f, 1e-4f}, 0.0f}; }
};
template <>
struct Case<OusterPointNoIntensity> {
  static OusterPointNoIntensity point() { return {-4.0f, 0.125f, 7.5f, 987654321u}; }
  static Sample sample() { return {kStamp, {-4.0f, 0.125f, 7.5f, 255.0f, 0.987654321f}, 0.0f}; }
};
template <>
struct Case<LivoxPoint> {
  static LivoxPoint point() { return {10.0f, 20.0f, -30.0f, 5000000u, 300u}; }
  static Sample sample() { return {kStamp, {10.0f, 20.0f, -30.0f, (300.0f / 255.0f) * 255.0f, 0.005f}, 0.0f}; }
};
template <>
struct Case<LivoxPointNoIntensity> {
  static LivoxPointNoIntensity point() { return {10.0f, 20.0f, -30.0f, 5000000u}; }
  static Sample sample() { return {kStamp, {10.0f, 20.0f, -30.0f, 255.0f, 0.005f}, 0.0f}; }
};
template <>
struct Case<LivoxMid360Point> {
  static LivoxMid360Point point() { return {0.5f, 0.25f, 0.125f, 12.0f, (kStamp + 0.05) * 1e9}; }
  static Sample sample() { return {kStamp, {0.5f, 0.25f, 0.125f, (12.0f / 255.0f) * 255.0f, 0.05f}, 1e-6f}; }
};
template <>
struct Case<LivoxMid360PointNoIntensity> {
  static LivoxMid360PointNoIntensity point() { return {0.5f, 0.25f, 0.125f, (kStamp + 0.05) * 1e9}; }
  static Sample sample() { return {kStamp, {0.5f, 0.25f, 0.125f, 255.0f, 0.05f}, 1e-6f}; }
};
// Robosense stamps are epoch seconds; the point time becomes seconds after the header stamp.
template <>
struct Case<RobosensePoint> {
  static RobosensePoint point() { return {3.0f, -1.0f, 0.75f, std::uint8_t{77}, kStamp + 0.075}; }
  static Sample sample() { return {kStamp, {3.0f, -1.0f, 0.75f, (77.0f / 255.0f) * 255.0f, 0.075f}, 1e-6f}; }
};
template <>
struct Case<RobosensePointNoIntensity> {
  static RobosensePointNoIntensity point() { return {3.0f, -1.0f, 0.75f, kStamp + 0.075}; }
  static Sample sample() { return {kStamp, {3.0f, -1.0f, 0.75f, 0.0f, 0.075f}, 1e-6f}; }
};

template <typename P>
class DecodeVendorType : public ::testing::Test {};
using VendorTypes = ::testing::Types<VelodynePoint, VelodynePointNoIntensity, OusterPoint, OusterPointNoIntensity,
                                     LivoxPoint, LivoxPointNoIntensity, LivoxMid360Point, LivoxMid360PointNoIntensity,
                                     RobosensePoint, RobosensePointNoIntensity>;
TYPED_TEST_SUITE(DecodeVendorType, VendorTypes);

TYPED_TEST(DecodeVendorType, ReadsEveryFieldInBothByteOrders) {
  using P = TypeParam;
  const Sample sample = Case<P>::sample();
  for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    SCOPED_TRACE(order == ByteOrder::Little ? "little-endian" : "big-endian");
    // A second point behind the sample proves the step arithmetic.
    P other = Case<P>::point();
    other.x = 99.0f;
    const PointCloudMessage message = pack<P>({Case<P>::point(), other}, order);
    const auto reader = CloudReader<P>::open(message);
    ASSERT_EQ(reader.size(), 2u);
    EXPECT_EQ(from_cloud_point<P>(reader.read(0)), Case<P>::point());
    EXPECT_EQ(from_cloud_point<P>(reader.read(1)), other);

    PreprocessingParameters settings;
    settings.lidar_vendor = LidarVendor::Velodyne;  // no time clamp
    TimeDrops time_drops;
    const auto point = decode_and_filter_point(reader, 0, settings, sample.stamp, time_drops);
    EXPECT_EQ(time_drops.not_finite + time_drops.beyond_scan, 0u);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->x, sample.expected.x);
    EXPECT_EQ(point->y, sample.expected.y);
    EXPECT_EQ(point->z, sample.expected.z);
    EXPECT_EQ(point->intensity, sample.expected.intensity);
    if (sample.time_tolerance == 0.0f) {
      EXPECT_EQ(point->timestamp, sample.expected.timestamp);
    } else {
      EXPECT_NEAR(point->timestamp, sample.expected.timestamp, sample.time_tolerance);
    }
  }
}

// The direct read equals the generic route through the decoded record, whatever width the
// message declares for each field (the bytes are reinterpreted, never converted). A message
// whose widths are the type's own, in the host's byte order, is read by plain copies: the
// reader says so exactly then, and that read gives the same bits.
TYPED_TEST(DecodeVendorType, DirectReadMatchesTheDecodedRecord) {
  using P = TypeParam;
  std::mt19937 rng(17);
  constexpr auto names = layout_names<P>();
  std::vector<std::size_t> own_widths;
  std::apply([&](auto... members) { (own_widths.push_back(sizeof(std::declval<P&>().*members)), ...); }, P::fields());
  const auto code_of_width = [](std::size_t width) -> std::uint8_t { return width == 1 ? 2 : width == 4 ? 6 : 8; };
  const auto same_bits = [](const P& a, const P& b) {
    bool same = true;
    // Compare field by field: random bytes make NaNs, and padding carries nothing.
    std::apply(
        [&](auto... members) {
          ((same = same && std::memcmp(&(a.*members), &(b.*members), sizeof(a.*members)) == 0), ...);
        },
        P::fields());
    return same;
  };
  for (int trial = 0; trial < 60; ++trial) {
    // Every third message declares the type's own widths, one field off in every sixth.
    const bool own = trial % 3 == 0;
    const std::size_t off_field = trial % 6 == 0 ? std::size_t(trial / 6) % names.size() : names.size();
    std::vector<PointCloud2Field> fields;
    std::uint32_t offset = 3;  // unaligned on purpose
    bool widths_match = true;
    for (std::size_t f = 0; f < names.size(); ++f) {
      std::uint8_t code = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(1, 8)(rng));
      if (own) code = code_of_width(f == off_field ? (own_widths[f] == 1 ? 4 : 1) : own_widths[f]);
      widths_match = widths_match && datatype_width(code) == own_widths[f];
      fields.push_back({std::string(names[f]), offset, code, 1});
      offset += static_cast<std::uint32_t>(datatype_width(code));
    }
    const ByteOrder order = trial % 2 == 0 ? ByteOrder::Little : ByteOrder::Big;
    PointCloudMessage message = empty_message(fields, offset + 1, 7, order);
    for (auto& byte : message.data) byte = static_cast<std::uint8_t>(rng());
    const auto reader = CloudReader<P>::open(message);
    EXPECT_EQ(reader.native_layout(), widths_match && order == ByteOrder::Little) << "trial " << trial;
    for (std::size_t i = 0; i < reader.size(); ++i) {
      const P generic = from_cloud_point<P>(reader.read(i));
      EXPECT_TRUE(same_bits(reader.read_point(i), generic)) << "trial " << trial << " point " << i;
      if (reader.native_layout()) {
        EXPECT_TRUE(same_bits(reader.template read_point<true>(i), generic)) << "trial " << trial << " point " << i;
      }
    }
  }
}

// Robosense's f64 stands unaligned right after its one-byte intensity (offset 21, step 45).
TEST(CloudReader, ReadsRobosenseBigEndianBytesAsPacked) {
  std::vector<std::uint8_t> data(90, 0xEE);  // padding bytes are never read
  const std::uint8_t point0[] = {0x3F, 0x80, 0x00, 0x00,  // x 1.0
                                 0xC0, 0x00, 0x00, 0x00,  // y -2.0
                                 0x3F, 0x00, 0x00, 0x00,  // z 0.5
                                 0xFF,                    // intensity 255
                                 0x3F, 0xD0, 0, 0, 0, 0, 0, 0};  // timestamp 0.25
  const std::uint8_t point1[] = {0x40, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0};
  std::copy(std::begin(point0), std::end(point0), data.begin() + 8);
  std::copy(std::begin(point1), std::end(point1), data.begin() + 45 + 8);
  PointCloudMessage message = empty_message({{"x", 8, 7, 1}, {"y", 12, 7, 1}, {"z", 16, 7, 1},
                                             {"intensity", 20, 2, 1}, {"timestamp", 21, 8, 1}},
                                            45, 2, ByteOrder::Big);
  message.stamp_sec = 0;
  message.stamp_nanosec = 0;
  message.data = data;

  const auto reader = CloudReader<RobosensePoint>::open(message);
  EXPECT_EQ(from_cloud_point<RobosensePoint>(reader.read(0)), (RobosensePoint{1.0f, -2.0f, 0.5f, 255, 0.25}));
  EXPECT_EQ(from_cloud_point<RobosensePoint>(reader.read(1)), (RobosensePoint{2.0f, 0.0f, 0.0f, 1, 0.5}));
}

// No numeric conversion: a u32 time declared FLOAT32 is the float's bit pattern.
TEST(CloudReader, ReadsFieldsWithTheMessageDatatypeBits) {
  PointCloudMessage message = empty_message(
      {{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}, {"intensity", 12, 7, 1}, {"t", 16, 7, 1}}, 20, 1);
  put(message.data, 16, 1.0f, ByteOrder::Little);
  const auto reader = CloudReader<OusterPoint>::open(message);
  EXPECT_EQ(reader.datatype(4), CloudDatatype::Float32);
  EXPECT_EQ(from_cloud_point<OusterPoint>(reader.read(0)).t, 0x3F800000u);
}

TEST(CloudReader, UsesTheFirstFieldOfADuplicatedName) {
  PointCloudMessage message = empty_message(
      {{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}, {"x", 12, 7, 1}, {"t", 16, 6, 1}}, 20, 1);
  put(message.data, 0, 1.0f, ByteOrder::Little);
  put(message.data, 12, 2.0f, ByteOrder::Little);
  const auto reader = CloudReader<OusterPointNoIntensity>::open(message);
  EXPECT_EQ(reader.offset(0), 0u);
  EXPECT_EQ(from_cloud_point<OusterPointNoIntensity>(reader.read(0)).x, 1.0f);
}

TEST(CloudReader, OpensAnEmptyCloud) {
  const auto [fields, step] = testing::layout_fields<OusterPoint>();
  for (const auto& [width, height] : {std::pair{0u, 5u}, std::pair{5u, 0u}}) {
    PointCloudMessage message = empty_message(fields, step, 0);
    message.width = width;
    message.height = height;
    EXPECT_EQ(CloudReader<OusterPoint>::open(message).size(), 0u);
  }
}

// ---------------------------------------------------------------------------------------
// Errors: exact texts, and which error wins.

const std::string kLengthError =
    "The length of the byte buffer in the message does not match the expected length computed from the fields, "
    "indicating a corrupted or malformed message.";

struct ErrorCase {
  const char* name;
  std::function<PointCloudMessage()> message;
  std::function<void(const PointCloudMessage&)> open;
  std::string text;
  CloudDecodeError::Kind kind;
};

template <typename P>
void open_as(const PointCloudMessage& message) {
  (void)CloudReader<P>::open(message);
}

PointCloudMessage ouster_fields(std::vector<PointCloud2Field> fields, std::uint32_t step = 20, std::uint32_t n = 2) {
  return empty_message(std::move(fields), step, n);
}

const std::vector<PointCloud2Field> kXyz{{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}};

std::vector<PointCloud2Field> with(std::vector<PointCloud2Field> fields, std::vector<PointCloud2Field> more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

class CloudReaderError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CloudReaderError, FailsWithTheExactText) {
  const ErrorCase& c = GetParam();
  const PointCloudMessage message = c.message();
  try {
    c.open(message);
    FAIL() << "opened";
  } catch (const CloudDecodeError& error) {
    EXPECT_EQ(error.what(), c.text);
    EXPECT_EQ(error.kind(), c.kind);
  }
}

using Kind = CloudDecodeError::Kind;

INSTANTIATE_TEST_SUITE_P(
    Cases, CloudReaderError,
    ::testing::Values(
        ErrorCase{"MissingNamesInLayoutOrder", [] { return ouster_fields(kXyz); }, open_as<OusterPoint>,
                  R"(Some fields are not found in the message: ["intensity", "t"])", Kind::MissingFields},
        ErrorCase{"LivoxListsTimeBeforeIntensity", [] { return ouster_fields(kXyz); }, open_as<LivoxPoint>,
                  R"(Some fields are not found in the message: ["t", "intensity"])", Kind::MissingFields},
        ErrorCase{"NoFieldsAtAll", [] { return ouster_fields({}, 45); }, open_as<RobosensePoint>,
                  R"(Some fields are not found in the message: ["x", "y", "z", "intensity", "timestamp"])",
                  Kind::MissingFields},
        ErrorCase{"NamesAreCaseSensitive",
                  [] { return ouster_fields(with(kXyz, {{"Intensity", 12, 7, 1}, {"t", 16, 6, 1}})); },
                  open_as<OusterPoint>, R"(Some fields are not found in the message: ["intensity"])",
                  Kind::MissingFields},
        // x is missing before y is met, but the unsupported code stops the lookup at once.
        ErrorCase{"UnsupportedDatatypeWinsOverMissingNames",
                  [] { return ouster_fields({{"y", 4, 9, 1}, {"z", 8, 7, 1}}); }, open_as<OusterPoint>,
                  "The field datatype is not supported by the ROS message description: 9", Kind::UnsupportedDatatype},
        ErrorCase{"FirstUnsupportedInLayoutOrder",
                  [] { return ouster_fields({{"t", 16, 0, 1}, {"intensity", 12, 12, 1}, {"x", 0, 7, 1}}); },
                  open_as<OusterPoint>, "The field datatype is not supported by the ROS message description: 12",
                  Kind::UnsupportedDatatype},
        ErrorCase{"DataOneByteShort",
                  [] {
                    auto m = ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 16, 6, 1}}));
                    m.data.pop_back();
                    return m;
                  },
                  open_as<OusterPoint>, kLengthError, Kind::LengthMismatch},
        ErrorCase{"DataOneByteLong",
                  [] {
                    auto m = ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 16, 6, 1}}));
                    m.data.push_back(0);
                    return m;
                  },
                  open_as<OusterPoint>, kLengthError, Kind::LengthMismatch},
        ErrorCase{"StepSmallerThanTheLastFieldEnd",
                  [] { return ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 16, 6, 1}}), 19); },
                  open_as<OusterPoint>, kLengthError, Kind::LengthMismatch},
        // The message's datatype sets the width read, not the layout's.
        ErrorCase{"MessageDatatypeWiderThanTheStepAllows",
                  [] { return ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 16, 8, 1}})); },
                  open_as<OusterPoint>, kLengthError, Kind::LengthMismatch},
        ErrorCase{"OffsetFarPastTheStep",
                  [] { return ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 4000000000u, 6, 1}})); },
                  open_as<OusterPoint>, kLengthError, Kind::LengthMismatch},
        // offset + width wraps to 2 in 32 bits; it must not pass as a small offset.
        ErrorCase{"OffsetPlusWidthWrapsIn32Bits",
                  [] { return ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 0xFFFFFFFEu, 6, 1}})); },
                  open_as<OusterPoint>, kLengthError, Kind::LengthMismatch},
        // A count the data cannot hold is refused before anything is sized by it.
        ErrorCase{"HugeCountWithLittleData",
                  [] {
                    auto m = ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 16, 6, 1}}), 20, 1);
                    m.width = 0xFFFFFFFFu;
                    m.height = 0xFFFFFFFFu;
                    return m;
                  },
                  open_as<OusterPoint>, kLengthError, Kind::LengthMismatch},
        // 2^31 × 2^31 × 32 = 2^67 wraps to 0, the length of the empty data.
        ErrorCase{"ProductOverflowing64Bits",
                  [] {
                    auto m = ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 16, 6, 1}}), 32, 0);
                    m.width = 1u << 31;
                    m.height = 1u << 31;
                    return m;
                  },
                  open_as<OusterPoint>, kLengthError, Kind::LengthMismatch},
        // A missing field is reported before the lengths are looked at.
        ErrorCase{"MissingFieldsBeforeLength",
                  [] {
                    auto m = ouster_fields(kXyz);
                    m.data.clear();
                    return m;
                  },
                  open_as<OusterPointNoIntensity>, R"(Some fields are not found in the message: ["t"])",
                  Kind::MissingFields}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(CloudDecodeError, ReportsTheMissingNames) {
  const auto error = CloudDecodeError::missing_fields({"t", "intensity"});
  EXPECT_TRUE(error.misses("intensity"));
  EXPECT_FALSE(error.misses("x"));
  EXPECT_THAT(error.missing_names(), ::testing::ElementsAre("t", "intensity"));
}

}  // namespace
}  // namespace tovara
