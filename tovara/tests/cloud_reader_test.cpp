/*
 * Tests how CloudReader turns PointCloud2-shaped messages into vendor point types, using messages
 * built byte by byte with the fixture helpers empty_message, pack and put. A typed suite runs each
 * check over ten vendor layouts: field reads in both byte orders, direct reads against the generic
 * decoded record, fields declared in other datatypes against the layout's own, and the refusal
 * text against what the reader actually accepts. Plain tests cover packed unaligned big-endian
 * Robosense bytes, time units, duplicated names and empty clouds. A parameterized suite pins the
 * exact error texts and kinds, and which error is reported first.
 */
#include "tovara/cloud_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <algorithm>
#include <type_traits>
#include <utility>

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
  // Header stamp in seconds, handed to the decode step so it can turn point times into seconds
  // after the stamp.
  double stamp;
  PointXYZIT expected;
  // Zero means the timestamp must match exactly; any other value is the absolute tolerance passed
  // to EXPECT_NEAR.
  float time_tolerance;
};

// These are the same values empty_message writes into every message header, so kStamp is the
// header stamp of every fixture message.
constexpr std::int32_t kStampSec = 1700000000;
constexpr std::uint32_t kStampNanosec = 250000000;
const double kStamp = stamp_seconds(kStampSec, kStampNanosec);

// Only declared: each vendor type gets a specialization giving a raw point() and the Sample its
// processing must yield, and a type without one does not compile in the typed tests.
template <typename P>
struct Case;
template <>
struct Case<VelodynePoint> {
  static VelodynePoint point() { return {1.5f, -2.25f, 3.0f, 100.0f, 0.05f}; }
  // The expected intensity is written as division by 255 and then multiplication by 255, so the
  // exact float of that round trip is required. The time 0.05 is already in seconds and passes
  // through unchanged.
  static Sample sample() { return {kStamp, {1.5f, -2.25f, 3.0f, (100.0f / 255.0f) * 255.0f, 0.05f}, 0.0f}; }
};
template <>
struct Case<VelodynePointNoIntensity> {
  static VelodynePointNoIntensity point() { return {1.5f, -2.25f, 3.0f, -0.05f}; }
  // Without an intensity field the processed intensity is expected to be 255. The negative time
  // -0.05 survives because the test runs with the Velodyne setting, which applies no clamp.
  static Sample sample() { return {kStamp, {1.5f, -2.25f, 3.0f, 255.0f, -0.05f}, 0.0f}; }
};
template <>
struct Case<OusterPoint> {
  // The last member is t in u32 nanoseconds, and 100000 ns is expected as 1e-4 s.
  static OusterPoint point() { return {-4.0f, 0.125f, 7.5f, 200.0f, 100000u}; }
  static Sample sample() { return {kStamp, {-4.0f, 0.125f, 7.5f, (200.0f / 255.0f) * 255.0f, 1e-4f}, 0.0f}; }
};
template <>
struct Case<OusterPointNoIntensity> {
  // 987654321 ns becomes 0.987654321 s, compared exactly as the float nearest that value.
  static OusterPointNoIntensity point() { return {-4.0f, 0.125f, 7.5f, 987654321u}; }
  static Sample sample() { return {kStamp, {-4.0f, 0.125f, 7.5f, 255.0f, 0.987654321f}, 0.0f}; }
};
template <>
struct Case<LivoxPoint> {
  // Livox orders time before intensity. 5000000 ns becomes 0.005 s, and intensity 300 exceeds 255
  // but is expected unclamped, as 300 / 255 × 255.
  static LivoxPoint point() { return {10.0f, 20.0f, -30.0f, 5000000u, 300u}; }
  static Sample sample() { return {kStamp, {10.0f, 20.0f, -30.0f, (300.0f / 255.0f) * 255.0f, 0.005f}, 0.0f}; }
};
template <>
struct Case<LivoxPointNoIntensity> {
  // The same 5000000 ns gives 0.005 s, and the missing intensity is expected as 255.
  static LivoxPointNoIntensity point() { return {10.0f, 20.0f, -30.0f, 5000000u}; }
  static Sample sample() { return {kStamp, {10.0f, 20.0f, -30.0f, 255.0f, 0.005f}, 0.0f}; }
};
template <>
struct Case<LivoxMid360Point> {
  // The Mid-360 time is an absolute epoch time in nanoseconds held in a double. Near 1.7e18 ns the
  // spacing of doubles is 256 ns, so the time recovered after the stamp is checked only to 1e-6 s.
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
  // The timestamp is epoch seconds as a double. Near 1.7e9 s a double is spaced about 2.4e-7 s
  // apart, which is why the 0.075 s offset is checked within 1e-6.
  static RobosensePoint point() { return {3.0f, -1.0f, 0.75f, std::uint8_t{77}, kStamp + 0.075}; }
  static Sample sample() { return {kStamp, {3.0f, -1.0f, 0.75f, (77.0f / 255.0f) * 255.0f, 0.075f}, 1e-6f}; }
};
template <>
struct Case<RobosensePointNoIntensity> {
  static RobosensePointNoIntensity point() { return {3.0f, -1.0f, 0.75f, kStamp + 0.075}; }
  // Unlike the other vendors without intensity, Robosense is expected to give intensity 0, not
  // 255.
  static Sample sample() { return {kStamp, {3.0f, -1.0f, 0.75f, 0.0f, 0.075f}, 1e-6f}; }
};

template <typename P>
class DecodeVendorType : public ::testing::Test {};
using VendorTypes = ::testing::Types<VelodynePoint, VelodynePointNoIntensity, OusterPoint, OusterPointNoIntensity,
                                     LivoxPoint, LivoxPointNoIntensity, LivoxMid360Point, LivoxMid360PointNoIntensity,
                                     RobosensePoint, RobosensePointNoIntensity>;
// Every TYPED_TEST of DecodeVendorType below runs once per type in VendorTypes.
TYPED_TEST_SUITE(DecodeVendorType, VendorTypes);

TYPED_TEST(DecodeVendorType, ReadsEveryFieldInBothByteOrders) {
  using P = TypeParam;
  const Sample sample = Case<P>::sample();
  // Each byte order is packed and read separately; SCOPED_TRACE tags any failure with the order
  // that produced it.
  for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    SCOPED_TRACE(order == ByteOrder::Little ? "little-endian" : "big-endian");
    // A second point behind the sample proves the step arithmetic.
    P other = Case<P>::point();
    // The second point differs only in x, so reading it as the first would show up as a wrong x.
    other.x = 99.0f;
    // pack writes the points in P's own layout, padding included, so the step is the layout's full
    // size.
    const PointCloudMessage message = pack<P>({Case<P>::point(), other}, order);
    const auto reader = CloudReader<P>::open(message);
    ASSERT_EQ(reader.size(), 2u);
    // read returns the raw record; converting it back must reproduce the packed point exactly,
    // which needs operator== on the vendor type.
    EXPECT_EQ(from_cloud_point<P>(reader.read(0)), Case<P>::point());
    EXPECT_EQ(from_cloud_point<P>(reader.read(1)), other);

    PreprocessingParameters settings;
    settings.lidar_vendor = LidarVendor::Velodyne;  // no time clamp
    TimeDrops time_drops;
    // Decodes point 0 against the sample stamp; time_drops counts points dropped for non-finite or
    // out-of-scan times.
    const auto point = decode_and_filter_point(reader, 0, settings, sample.stamp, time_drops);
    // Neither drop counter may move, since the sample point is expected to pass the filter.
    EXPECT_EQ(time_drops.not_finite + time_drops.beyond_scan, 0u);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->x, sample.expected.x);
    EXPECT_EQ(point->y, sample.expected.y);
    EXPECT_EQ(point->z, sample.expected.z);
    EXPECT_EQ(point->intensity, sample.expected.intensity);
    // A zero tolerance selects the exact comparison.
    if (sample.time_tolerance == 0.0f) {
      EXPECT_EQ(point->timestamp, sample.expected.timestamp);
    } else {
      EXPECT_NEAR(point->timestamp, sample.expected.timestamp, sample.time_tolerance);
    }
  }
}

// Field by field, bit for bit: random bytes make NaNs, and padding carries nothing.
template <typename P>
bool same_bits(const P& a, const P& b) {
  // Each member is compared by memcmp through the member pointers in P::fields(). The && in the
  // fold stops further memcmp calls after the first difference, and NaNs from random bytes still
  // compare equal when their bits match.
  bool same = true;
  std::apply(
      [&](auto... members) { ((same = same && std::memcmp(&(a.*members), &(b.*members), sizeof(a.*members)) == 0), ...); },
      P::fields());
  return same;
}

// PointXYZIT is compared as one object, byte for byte, rather than member by member.
bool same_bits(const PointXYZIT& a, const PointXYZIT& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A message whose fields are declared with the layout's own datatypes, at unaligned offsets, is
// read field for field as the generic route through the decoded record reads it, whatever its
// bytes; in the host's byte order by plain copies (the reader says so exactly then), and the
// processed point is the vendor point's.
TYPED_TEST(DecodeVendorType, DirectReadMatchesTheDecodedRecord) {
  using P = TypeParam;
  // A fixed seed keeps the random bytes, and with them any failing trial, the same on every run.
  std::mt19937 rng(17);
  constexpr auto names = layout_names<P>();
  constexpr auto datatypes = layout_datatypes<P>();
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<PointCloud2Field> fields;
    std::uint32_t offset = 3;  // unaligned on purpose
    for (std::size_t f = 0; f < names.size(); ++f) {
      fields.push_back({std::string(names[f]), offset, static_cast<std::uint8_t>(datatypes[f]), 1});
      // trial % 3 inserts a gap of 0, 1 or 2 bytes after each field, so field offsets drift away
      // from natural alignment.
      offset += static_cast<std::uint32_t>(datatype_width(datatypes[f])) + static_cast<std::uint32_t>(trial % 3);
    }
    const ByteOrder order = trial % 2 == 0 ? ByteOrder::Little : ByteOrder::Big;
    // A step one byte past the last field leaves a trailing byte in each of the 7 points, which
    // the reader must skip.
    PointCloudMessage message = empty_message(fields, offset + 1, 7, order);
    // Arbitrary bytes make NaNs, infinities and huge values, which the comparisons must handle bit
    // for bit.
    for (auto& byte : message.data) byte = static_cast<std::uint8_t>(rng());
    const auto reader = CloudReader<P>::open(message);
    // The expectation ties the native layout to little-endian messages: even trials are native,
    // odd trials are swapped.
    EXPECT_EQ(reader.native_layout(), order == ByteOrder::Little) << "trial " << trial;
    // The road follows the byte order alone here, because every field is declared in the layout's
    // own datatype.
    EXPECT_EQ(reader.road(), order == ByteOrder::Little ? CloudRoad::Native : CloudRoad::Swapped);
    for (std::size_t i = 0; i < reader.size(); ++i) {
      // The generic route, a decoded record converted to P, is the oracle for the direct reads.
      const P generic = from_cloud_point<P>(reader.read(i));
      EXPECT_TRUE(same_bits(reader.read_point(i), generic)) << "trial " << trial << " point " << i;
      if (reader.native_layout()) {
        // The read_point<true> path is only tried when the reader reports a native layout. The
        // template keyword is needed because reader's type depends on P.
        EXPECT_TRUE(same_bits(reader.template read_point<true>(i), generic)) << "trial " << trial << " point " << i;
      }
      // Processing the raw bytes directly must equal processing the generically decoded point at
      // the same stamp.
      EXPECT_TRUE(same_bits(reader.processed_point(i, kStamp), to_processed_point(generic, kStamp)))
          << "trial " << trial << " point " << i;
    }
  }
}

// One value of a field as the message declares it, and the same value in the layout's own
// datatype: a field written both ways must give the same processed point.
struct DeclaredValue {
  // The datatype code the field is declared with in the message built from this form.
  CloudDatatype datatype;
  // Writes the value at data[at].
  std::function<void(std::vector<std::uint8_t>&, std::size_t, ByteOrder)> put;
};

// Random values of point type P that each of the field's datatypes holds exactly, or (point
// times declared in the other unit) as the one float the layout's own unit rounds to: in the
// layout's datatype and in every datatype the layout takes in its place.
template <typename P>
std::vector<std::vector<DeclaredValue>> value_forms(std::mt19937& rng) {
  constexpr auto names = layout_names<P>();
  constexpr auto datatypes = layout_datatypes<P>();
  // One list of candidate forms per layout field, indexed like names and datatypes.
  std::vector<std::vector<DeclaredValue>> forms(names.size());
  // The value is captured by copy into the writer, so each form can write its bytes after
  // value_forms returns.
  const auto add = [&](std::size_t f, CloudDatatype type, auto value) {
    forms[f].push_back({type, [value](std::vector<std::uint8_t>& data, std::size_t at, ByteOrder order) {
                          testing::put(data, at, value, order);
                        }});
  };
  for (std::size_t f = 0; f < names.size(); ++f) {
    const FieldRole role = field_role(names[f]);
    if (role == FieldRole::X || role == FieldRole::Y || role == FieldRole::Z) {
      // Coordinates are floats in [-80, 80); a double holds any float exactly, so both forms carry
      // the same number.
      const float v = std::uniform_real_distribution<float>(-80.0f, 80.0f)(rng);
      add(f, CloudDatatype::Float32, v);
      add(f, CloudDatatype::Float64, static_cast<double>(v));
    } else if (role == FieldRole::Intensity) {
      // A byte value fits exactly in every integer and float width offered, so each intensity form
      // means the same value.
      const auto v = static_cast<std::uint8_t>(rng());
      add(f, CloudDatatype::UInt8, v);
      add(f, CloudDatatype::UInt16, static_cast<std::uint16_t>(v));
      add(f, CloudDatatype::UInt32, static_cast<std::uint32_t>(v));
      add(f, CloudDatatype::Float32, static_cast<float>(v));
      add(f, CloudDatatype::Float64, static_cast<double>(v));
    } else if (datatypes[f] == CloudDatatype::Float64) {
      // Epoch times: nanoseconds (Mid-360) or seconds (Robosense), a double only.
      const double after = std::uniform_real_distribution<double>(0.0, 0.1)(rng);
      // Mid-360 types keep epoch nanoseconds; the other Float64 time layout (Robosense) keeps
      // epoch seconds, so the value is scaled only for Mid-360.
      constexpr bool nanoseconds = std::is_same_v<P, LivoxMid360Point> || std::is_same_v<P, LivoxMid360PointNoIntensity>;
      // Epoch times get a Float64 form only, matching the refusal of FLOAT32 for them in the error
      // cases.
      add(f, CloudDatatype::Float64, nanoseconds ? (kStamp + after) * 1e9 : kStamp + after);
    } else {
      // Up to 1e8 ns, that is 0.1 s after the stamp.
      const std::uint32_t ns = std::uniform_int_distribution<std::uint32_t>(0, 100000000)(rng);
      const double seconds = static_cast<double>(ns) * 1e-9;
      add(f, CloudDatatype::UInt32, ns);
      // The float of the seconds is the one value both float forms carry, so the u32 nanoseconds
      // and the seconds forms agree only up to that rounding.
      add(f, CloudDatatype::Float32, static_cast<float>(seconds));
      // Widening the already rounded float to double keeps the same number, so FLOAT32 and FLOAT64
      // declarations hold identical values.
      add(f, CloudDatatype::Float64, static_cast<double>(static_cast<float>(seconds)));
    }
    // Only the forms the layout takes there: its own and its alternatives.
    std::erase_if(forms[f], [&](const DeclaredValue& form) {
      // A form whose datatype taken_as gives no result for this layout datatype and role is
      // dropped, leaving the own form and the alternatives the layout accepts.
      return !taken_as(datatypes[f], field_role(names[f]), form.datatype).has_value();
    });
  }
  return forms;
}

// Every field declared in a datatype the layout takes in place of its own is converted, never
// reinterpreted: the processed point is the one of the same values in the layout's datatypes,
// in either byte order. The oracle is the road of the layout's own datatypes.
TYPED_TEST(DecodeVendorType, ConvertedFieldsGiveTheProcessedPointOfTheLayoutsOwnDatatypes) {
  using P = TypeParam;
  constexpr auto names = layout_names<P>();
  constexpr auto datatypes = layout_datatypes<P>();
  // A different fixed seed from the direct-read test, so the two tests draw different values.
  std::mt19937 rng(29);
  std::size_t converted_fields = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const ByteOrder order = trial % 2 == 0 ? ByteOrder::Little : ByteOrder::Big;
    const auto forms = value_forms<P>(rng);
    // Builds a one-point message whose fields follow in layout order from offset 1, each as wide
    // as its chosen form's datatype, with the values written in the current byte order.
    const auto message_of = [&](const std::vector<std::size_t>& choice) {
      std::vector<PointCloud2Field> fields;
      std::uint32_t offset = 1;
      for (std::size_t f = 0; f < names.size(); ++f) {
        fields.push_back({std::string(names[f]), offset, static_cast<std::uint8_t>(forms[f][choice[f]].datatype), 1});
        offset += static_cast<std::uint32_t>(datatype_width(forms[f][choice[f]].datatype));
      }
      // The step ends right after the last field, so only the chosen datatypes decide the offsets.
      PointCloudMessage message = empty_message(fields, offset, 1, order);
      for (std::size_t f = 0; f < names.size(); ++f) forms[f][choice[f]].put(message.data, fields[f].offset, order);
      return message;
    };
    std::vector<std::size_t> own(names.size());
    std::vector<std::size_t> declared(names.size());
    for (std::size_t f = 0; f < names.size(); ++f) {
      for (std::size_t k = 0; k < forms[f].size(); ++k) {
        // own[f] becomes the index of the form declared in the layout's own datatype for that
        // field.
        if (forms[f][k].datatype == datatypes[f]) own[f] = k;
      }
      // The declared choice is uniform over the remaining forms, so it can equal own and leave
      // that field unconverted.
      declared[f] = std::uniform_int_distribution<std::size_t>(0, forms[f].size() - 1)(rng);
    }
    // The message in the layout's own datatypes is the reference that the declared message is
    // judged against.
    const PointCloudMessage reference_message = message_of(own);
    const PointCloudMessage declared_message = message_of(declared);
    const auto reference = CloudReader<P>::open(reference_message);
    const auto reader = CloudReader<P>::open(declared_message);
    std::size_t converted = 0;
    for (std::size_t f = 0; f < names.size(); ++f) {
      // A field must count as converted exactly when its declared form differs from the own form.
      EXPECT_EQ(reader.converted(f), declared[f] != own[f]) << "field " << names[f];
      converted += reader.converted(f) ? 1 : 0;
    }
    converted_fields += converted;
    // The Converted road is expected exactly when at least one field is converted.
    EXPECT_EQ(reader.road() == CloudRoad::Converted, converted > 0);
    const PointXYZIT expected = reference.processed_point(0, kStamp);
    const PointXYZIT got = reader.processed_point(0, kStamp);
    // Bitwise equality: a conversion that rounds differently from the reference fails here even if
    // the values are close.
    EXPECT_TRUE(same_bits(got, expected))
        << "trial " << trial << ": got (" << got.x << ", " << got.y << ", " << got.z << ", " << got.intensity << ", "
        << got.timestamp << "), expected (" << expected.x << ", " << expected.y << ", " << expected.z << ", "
        << expected.intensity << ", " << expected.timestamp << ")";
  }
  // Across 200 trials more than 100 fields must have been converted, so a run that rarely picks
  // another datatype cannot pass vacuously.
  EXPECT_GT(converted_fields, 100u);
}

// What a refusal says a field takes is what the reader takes there: each datatype code is read
// exactly when the refusal's list names it.
TYPED_TEST(DecodeVendorType, TheDatatypesAFieldIsSaidToTakeAreThoseItIsReadIn) {
  using P = TypeParam;
  constexpr auto names = layout_names<P>();
  constexpr auto datatypes = layout_datatypes<P>();
  for (std::size_t f = 0; f < names.size(); ++f) {
    // told is the phrase a refusal uses for what this field takes, such as "UINT32 (nanoseconds
    // after the header stamp), FLOAT32 or FLOAT64".
    const std::string told = datatypes_taken(datatypes[f], field_role(names[f]));
    // The datatype names in the text, as words ("INT32" is no part of "UINT32").
    std::vector<std::string> listed;
    std::string word;
    // The appended space closes the last word, so it is pushed like the others.
    for (const char c : told + " ") {
      // The cast to unsigned char keeps isalnum defined for characters with the high bit set.
      if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
        word += c;
      } else if (!word.empty()) {
        // std::exchange moves the word into the list and leaves word empty for the next one.
        listed.push_back(std::exchange(word, {}));
      }
    }
    // Codes 1 to 8 are the eight PointCloud2 datatypes, INT8 through FLOAT64.
    for (std::uint8_t code = 1; code <= 8; ++code) {
      std::vector<PointCloud2Field> fields;
      std::uint32_t offset = 0;
      for (std::size_t g = 0; g < names.size(); ++g) {
        // Only field f is redeclared; the other fields keep the layout's own datatypes, so any
        // refusal is due to field f.
        const auto datatype = g == f ? code : static_cast<std::uint8_t>(datatypes[g]);
        fields.push_back({std::string(names[g]), offset, datatype, 1});
        // Fields are packed back to back by the declared width and the step equals the total, so a
        // wider code cannot trip the past-step check.
        offset += static_cast<std::uint32_t>(datatype_width(datatype));
      }
      const PointCloudMessage message = empty_message(fields, offset, 1);
      bool read = true;
      // Opening either succeeds or throws CloudDecodeError, and the throw counts as a refusal.
      try {
        (void)CloudReader<P>::open(message);
      } catch (const CloudDecodeError&) {
        read = false;
      }
      // The code counts as said when its name is one of the listed words; whole-word matching
      // keeps INT32 from matching inside UINT32.
      const bool said = std::find(listed.begin(), listed.end(), datatype_name(code)) != listed.end();
      EXPECT_EQ(read, said) << names[f] << " declared " << datatype_name(code) << "; the refusal lists: " << told;
    }
  }
}

// Robosense's f64 stands unaligned right after its one-byte intensity (offset 21, step 45).
TEST(CloudReader, ReadsRobosenseBigEndianBytesAsPacked) {
  // 90 bytes hold two points of step 45.
  std::vector<std::uint8_t> data(90, 0xEE);  // padding bytes are never read
  const std::uint8_t point0[] = {0x3F, 0x80, 0x00, 0x00,  // x 1.0
                                 0xC0, 0x00, 0x00, 0x00,  // y -2.0
                                 0x3F, 0x00, 0x00, 0x00,  // z 0.5
                                 0xFF,                    // intensity 255
                                 0x3F, 0xD0, 0, 0, 0, 0, 0, 0};  // timestamp 0.25
  // Point 1 holds x 2.0, y and z 0, intensity 1 and timestamp 0.5 (0x3FE0 followed by zeros), in
  // the same big-endian packing.
  const std::uint8_t point1[] = {0x40, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0};
  // Each point's fields start 8 bytes into its record, matching the field offsets declared below.
  std::copy(std::begin(point0), std::end(point0), data.begin() + 8);
  std::copy(std::begin(point1), std::end(point1), data.begin() + 45 + 8);
  // Codes 7, 2 and 8 are FLOAT32, UINT8 and FLOAT64. The timestamp sits at offset 21, the odd byte
  // right after the one-byte intensity, and the last field ends at 29 within the step of 45.
  PointCloudMessage message = empty_message({{"x", 8, 7, 1}, {"y", 12, 7, 1}, {"z", 16, 7, 1},
                                             {"intensity", 20, 2, 1}, {"timestamp", 21, 8, 1}},
                                            45, 2, ByteOrder::Big);
  message.stamp_sec = 0;
  message.stamp_nanosec = 0;
  // The prepared bytes replace the zeroed data; their 90 bytes equal 45 × 2, so the length check
  // passes.
  message.data = data;

  const auto reader = CloudReader<RobosensePoint>::open(message);
  EXPECT_EQ(from_cloud_point<RobosensePoint>(reader.read(0)), (RobosensePoint{1.0f, -2.0f, 0.5f, 255, 0.25}));
  EXPECT_EQ(from_cloud_point<RobosensePoint>(reader.read(1)), (RobosensePoint{2.0f, 0.0f, 0.0f, 1, 0.5}));
}

// Times declared in the other unit keep their meaning, a time before the stamp included (the
// point filter judges it): an Ouster t in float seconds, a Velodyne time in u32 nanoseconds.
TEST(CloudReader, ReadsPointTimesInTheUnitTheirDatatypeDeclares) {
  // intensity is declared UINT16 (code 4) and t FLOAT64 (code 8), which makes the step 24 instead
  // of the layout's 20.
  PointCloudMessage ouster = empty_message(
      {{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}, {"intensity", 12, 4, 1}, {"t", 16, 8, 1}}, 24, 2);
  // The expected processed intensity of 2.0 below is 510 / 255.
  put(ouster.data, 12, std::uint16_t{510}, ByteOrder::Little);
  // 0.0625 is a power of two, so its float equals it exactly.
  put(ouster.data, 16, 0.0625, ByteOrder::Little);
  // A time before the stamp is written into the second point and is expected back as -0.01
  // seconds, not refused.
  put(ouster.data, 24 + 16, -0.01, ByteOrder::Little);
  const auto reader = CloudReader<OusterPoint>::open(ouster);
  // Both fields differ from the layout's own datatypes, so the reader takes the Converted road.
  EXPECT_EQ(reader.road(), CloudRoad::Converted);
  EXPECT_EQ(reader.processed_point(0, kStamp).timestamp, 0.0625f);
  EXPECT_EQ(reader.processed_point(0, kStamp).intensity, 2.0f);
  EXPECT_EQ(reader.processed_point(1, kStamp).timestamp, -0.01f);

  // time is declared UINT32 (code 6), nanoseconds, where the Velodyne layout keeps seconds.
  PointCloudMessage velodyne = empty_message({{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}, {"time", 12, 6, 1}}, 16, 1);
  // 25000000 ns is 0.025 s.
  put(velodyne.data, 12, std::uint32_t{25000000}, ByteOrder::Big);
  // empty_message defaulted to little-endian; switching to big-endian after the write makes the
  // header agree with the bytes.
  velodyne.byte_order = ByteOrder::Big;
  EXPECT_EQ(CloudReader<VelodynePointNoIntensity>::open(velodyne).processed_point(0, kStamp).timestamp, 0.025f);
}

TEST(CloudReader, UsesTheFirstFieldOfADuplicatedName) {
  // The second "x" at offset 12 must be ignored; t is UINT32 and the step is 20.
  PointCloudMessage message = empty_message(
      {{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}, {"x", 12, 7, 1}, {"t", 16, 6, 1}}, 20, 1);
  put(message.data, 0, 1.0f, ByteOrder::Little);
  put(message.data, 12, 2.0f, ByteOrder::Little);
  const auto reader = CloudReader<OusterPointNoIntensity>::open(message);
  // The first occurrence wins: the reader's offset for field 0 is 0, and the value read is 1.0,
  // not 2.0.
  EXPECT_EQ(reader.offset(0), 0u);
  EXPECT_EQ(from_cloud_point<OusterPointNoIntensity>(reader.read(0)).x, 1.0f);
}

TEST(CloudReader, OpensAnEmptyCloud) {
  // The Ouster layout's own fields and step.
  const auto [fields, step] = testing::layout_fields<OusterPoint>();
  // A zero width or a zero height each make an empty cloud.
  for (const auto& [width, height] : {std::pair{0u, 5u}, std::pair{5u, 0u}}) {
    // The data is sized for zero points, so after width and height are set the expected length, 0,
    // still matches the empty buffer.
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

// name becomes the gtest case name, message builds the input, open picks the point type, and text
// and kind are the exact error expected.
struct ErrorCase {
  const char* name;
  std::function<PointCloudMessage()> message;
  std::function<void(const PointCloudMessage&)> open;
  std::string text;
  CloudDecodeError::Kind kind;
};

// The reader is discarded; only whether and how opening throws matters.
template <typename P>
void open_as(const PointCloudMessage& message) {
  (void)CloudReader<P>::open(message);
}

// With the defaults, 2 points of step 20, the data is 40 bytes, which matches the Ouster layout's
// step.
PointCloudMessage ouster_fields(std::vector<PointCloud2Field> fields, std::uint32_t step = 20, std::uint32_t n = 2) {
  return empty_message(std::move(fields), step, n);
}

// x, y and z as FLOAT32 at 0, 4 and 8, the start shared by every error message.
const std::vector<PointCloud2Field> kXyz{{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}};

// Appends more after fields, in order, so the combined field order is fixed.
std::vector<PointCloud2Field> with(std::vector<PointCloud2Field> fields, std::vector<PointCloud2Field> more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

class CloudReaderError : public ::testing::TestWithParam<ErrorCase> {};

// A message that opens reaches FAIL and ends the test as failed; any other exception type escapes
// and fails it as well.
TEST_P(CloudReaderError, FailsWithTheExactText) {
  const ErrorCase& c = GetParam();
  const PointCloudMessage message = c.message();
  try {
    c.open(message);
    FAIL() << "opened";
  } catch (const CloudDecodeError& error) {
    // The text is compared in full, so any change to the wording breaks these cases.
    EXPECT_EQ(error.what(), c.text);
    EXPECT_EQ(error.kind(), c.kind);
  }
}

using Kind = CloudDecodeError::Kind;

// The final lambda names each instantiated case after ErrorCase::name.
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
                  "The field \"y\" is declared with the datatype code 9, which no PointCloud2 field has (the codes "
                  "run from 1, INT8, to 8, FLOAT64): the layout takes FLOAT32 or FLOAT64 there",
                  Kind::UnsupportedDatatype},
        ErrorCase{"FirstUnsupportedInLayoutOrder",
                  [] { return ouster_fields({{"t", 16, 0, 1}, {"intensity", 12, 12, 1}, {"x", 0, 7, 1}}); },
                  open_as<OusterPoint>,
                  "The field \"intensity\" is declared with the datatype code 12, which no PointCloud2 field has (the "
                  "codes run from 1, INT8, to 8, FLOAT64): the layout takes UINT8, UINT16, UINT32, FLOAT32 or FLOAT64 "
                  "there",
                  Kind::UnsupportedDatatype},
        ErrorCase{"DataOneByteShort",
                  [] {
                    // Removing one byte leaves 39 bytes where 2 × 20 = 40 are expected.
                    auto m = ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 16, 6, 1}}));
                    m.data.pop_back();
                    return m;
                  },
                  open_as<OusterPoint>, kLengthError, Kind::LengthMismatch},
        ErrorCase{"DataOneByteLong",
                  [] {
                    // One extra byte makes 41 against the expected 40.
                    auto m = ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 16, 6, 1}}));
                    m.data.push_back(0);
                    return m;
                  },
                  open_as<OusterPoint>, kLengthError, Kind::LengthMismatch},
        ErrorCase{"StepSmallerThanTheLastFieldEnd",
                  [] { return ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 16, 6, 1}}), 19); },
                  open_as<OusterPoint>,
                  "The field \"t\" runs past the end of each point: its UINT32 value at offset 16 ends at byte 20, and "
                  "each point is point_step = 19 bytes long", Kind::FieldPastStep},
        // The message's datatype sets the width read, not the layout's.
        ErrorCase{"MessageDatatypeWiderThanTheStepAllows",
                  [] { return ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 16, 8, 1}})); },
                  open_as<OusterPoint>,
                  "The field \"t\" runs past the end of each point: its FLOAT64 value at offset 16 ends at byte 24, and "
                  "each point is point_step = 20 bytes long", Kind::FieldPastStep},
        ErrorCase{"OffsetFarPastTheStep",
                  [] { return ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 4000000000u, 6, 1}})); },
                  open_as<OusterPoint>,
                  "The field \"t\" runs past the end of each point: its UINT32 value at offset 4000000000 ends at byte 4000000004, and "
                  "each point is point_step = 20 bytes long", Kind::FieldPastStep},
        // offset + width wraps to 2 in 32 bits; it must not pass as a small offset.
        ErrorCase{"OffsetPlusWidthWrapsIn32Bits",
                  [] { return ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 0xFFFFFFFEu, 6, 1}})); },
                  open_as<OusterPoint>,
                  "The field \"t\" runs past the end of each point: its UINT32 value at offset 4294967294 ends at byte 4294967298, and "
                  "each point is point_step = 20 bytes long", Kind::FieldPastStep},
        // A count the data cannot hold is refused before anything is sized by it.
        ErrorCase{"HugeCountWithLittleData",
                  [] {
                    // One point of step 20 gives 20 bytes of data, far from what the huge width
                    // and height demand.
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
        // Declared datatypes whose values would change their meaning in the layout's field.
        ErrorCase{"SignedIntensityForAnUnsignedLayout",
                  [] { return ouster_fields(with(kXyz, {{"t", 12, 6, 1}, {"intensity", 16, 1, 1}})); },
                  open_as<LivoxPoint>,
                  "The field \"intensity\" is declared as INT8, whose values the layout cannot read without changing "
                  "their meaning: it takes UINT8, UINT16, UINT32, FLOAT32 or FLOAT64 there",
                  Kind::FieldNotTaken},
        ErrorCase{"NanosecondsInANarrowInteger",
                  [] { return ouster_fields(with(kXyz, {{"intensity", 12, 7, 1}, {"t", 16, 4, 1}})); },
                  open_as<OusterPoint>,
                  "The field \"t\" is declared as UINT16, whose values the layout cannot read without changing their "
                  "meaning: it takes UINT32 (nanoseconds after the header stamp), FLOAT32 or FLOAT64 (seconds after "
                  "it) there",
                  Kind::FieldNotTaken},
        ErrorCase{"EpochTimeAsAFloat",
                  [] { return ouster_fields(with(kXyz, {{"timestamp", 12, 7, 1}}), 16); },
                  open_as<LivoxMid360PointNoIntensity>,
                  "The field \"timestamp\" is declared as FLOAT32, whose values the layout cannot read without "
                  "changing their meaning: it takes FLOAT64 there",
                  Kind::FieldNotTaken},
        ErrorCase{"CoordinateAsAnInteger",
                  [] { return ouster_fields({{"x", 0, 5, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}, {"t", 12, 6, 1}}, 16); },
                  open_as<OusterPointNoIntensity>,
                  "The field \"x\" is declared as INT32, whose values the layout cannot read without changing their "
                  "meaning: it takes FLOAT32 or FLOAT64 there",
                  Kind::FieldNotTaken},
        ErrorCase{"SecondsTimeAsASignedInteger",
                  [] { return ouster_fields(with(kXyz, {{"time", 12, 5, 1}}), 16); },
                  open_as<VelodynePointNoIntensity>,
                  "The field \"time\" is declared as INT32, whose values the layout cannot read without changing "
                  "their meaning: it takes FLOAT32 or FLOAT64 (seconds after the header stamp), UINT32 (nanoseconds "
                  "after it) there",
                  Kind::FieldNotTaken},
        ErrorCase{"ArrayOfValues",
                  [] { return ouster_fields(with(kXyz, {{"t", 12, 6, 3}}), 24); },
                  open_as<OusterPointNoIntensity>,
                  "The field \"t\" is declared with a count of 3, and the layout reads one value there, of UINT32 "
                  "(nanoseconds after the header stamp), FLOAT32 or FLOAT64 (seconds after it)",
                  Kind::FieldNotTaken},
        ErrorCase{"NoValue",
                  [] { return ouster_fields({{"x", 0, 7, 0}, {"y", 4, 7, 1}, {"z", 8, 7, 1}, {"t", 12, 6, 1}}, 16); },
                  open_as<OusterPointNoIntensity>,
                  "The field \"x\" is declared with a count of 0, and the layout reads one value there, of FLOAT32 "
                  "or FLOAT64",
                  Kind::FieldNotTaken},
        // A missing field is reported before the lengths are looked at.
        ErrorCase{"MissingFieldsBeforeLength",
                  [] {
                    // The buffer is emptied too, yet the missing-field error is still the one
                    // expected.
                    auto m = ouster_fields(kXyz);
                    m.data.clear();
                    return m;
                  },
                  open_as<OusterPointNoIntensity>, R"(Some fields are not found in the message: ["t"])",
                  Kind::MissingFields}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(CloudDecodeError, ReportsTheMissingNames) {
  // missing_fields builds the error directly from the given names.
  const auto error = CloudDecodeError::missing_fields({"t", "intensity"});
  EXPECT_TRUE(error.misses("intensity"));
  EXPECT_FALSE(error.misses("x"));
  // missing_names keeps the order the names were given in, not sorted order.
  EXPECT_THAT(error.missing_names(), ::testing::ElementsAre("t", "intensity"));
}

}  // namespace
}  // namespace tovara
