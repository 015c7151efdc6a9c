/*
 * Checks the point structs that carry LiDAR points to and from decoded clouds. A DecodedCloudPoint
 * holds one value per field, each with eight bytes, a byte order and a datatype. A typed suite
 * sends every point type through a bit-exact round trip in both byte orders and matches its fields
 * against its named layout entries. The other tests pin each written layout and single decoding
 * cases: big-endian bytes, bits kept across a mismatched datatype, and a narrower cloud value read
 * into a wider field. P::fields() supplies member pointers, which the helpers walk with
 * std::apply.
 */
#include "ostrel_core/point_types.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "ostrel_core/vendor_points.hpp"

namespace ostrel_core {
namespace {

// Lays the value's bits into eight bytes, least significant first for Little and most significant
// first for Big, and leaves the bytes past sizeof(T) zero. For example, 1.0f gives 00 00 80 3F in
// little order and 3F 80 00 00 in big order.
template <typename T>
std::array<std::uint8_t, 8> bytes_of(T value, ByteOrder order) {
  std::array<std::uint8_t, 8> out{};
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t shift = order == ByteOrder::Little ? 8 * i : 8 * (sizeof(T) - 1 - i);
    out[i] = static_cast<std::uint8_t>(bits >> shift);
  }
  return out;
}

// Fills every field with random bits (NaN payloads included) so that a round trip must
// keep bits, not values.
template <CloudPoint P>
P random_point(std::mt19937_64& rng) {
  P point{};
  // For each member, one 64-bit draw is cut to an unsigned integer of the member's width (one,
  // four, or otherwise eight bytes) and bit_cast to the member type. Float fields can therefore
  // get NaN or subnormal patterns.
  std::apply(
      [&](auto... members) {
        ((point.*members = std::bit_cast<std::remove_cvref_t<decltype(point.*members)>>(
              static_cast<std::conditional_t<sizeof(point.*members) == 1, std::uint8_t,
                                             std::conditional_t<sizeof(point.*members) == 4, std::uint32_t,
                                                                std::uint64_t>>>(rng()))),
         ...);
      },
      P::fields());
  return point;
}

template <CloudPoint P>
bool bit_identical(const P& a, const P& b) {
  bool same = true;
  // memcmp per field compares bits, so NaNs with equal payloads match where == would fail, and
  // bytes between fields are never compared.
  std::apply([&](auto... members) { ((same = same && std::memcmp(&(a.*members), &(b.*members), sizeof(a.*members)) == 0), ...); },
             P::fields());
  return same;
}

// Re-encodes a decoded point in the given byte order, as a cloud with that order holds it.
DecodedCloudPoint in_order(DecodedCloudPoint decoded, ByteOrder order, std::size_t widths[5]) {
  // to_cloud_point writes little-endian, so big order is made by reversing each value's first
  // widths[i] bytes. The bytes past the width stay zero.
  if (order == ByteOrder::Big) {
    for (std::size_t i = 0; i < decoded.size; ++i) {
      std::reverse(decoded.values[i].bytes.begin(), decoded.values[i].bytes.begin() + widths[i]);
      decoded.values[i].byte_order = ByteOrder::Big;
    }
  }
  return decoded;
}

template <typename P>
class PointTypeTest : public ::testing::Test {};

using AllPointTypes =
    ::testing::Types<PointXYZIT, VelodynePoint, VelodynePointNoIntensity, OusterPoint, OusterPointNoIntensity,
                     LivoxPoint, LivoxPointNoIntensity, LivoxMid360Point, LivoxMid360PointNoIntensity, RobosensePoint,
                     RobosensePointNoIntensity>;
// Every typed test below runs once for each type in AllPointTypes.
TYPED_TEST_SUITE(PointTypeTest, AllPointTypes);

TYPED_TEST(PointTypeTest, RoundTripIsBitIdenticalInBothByteOrders) {
  using P = TypeParam;
  std::mt19937_64 rng(7);
  // Each field's byte width, in the order of P::fields(); the array has room for five fields.
  std::size_t widths[5] = {};
  {
    std::size_t i = 0;
    std::apply([&](auto... members) { ((widths[i++] = sizeof(P{}.*members)), ...); }, P::fields());
  }
  for (int n = 0; n < 200; ++n) {
    const P point = random_point<P>(rng);
    const DecodedCloudPoint decoded = to_cloud_point(point);
    // to_cloud_point yields one value per field.
    ASSERT_EQ(decoded.size, field_count_v<P>);
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
      // Both byte orders must decode to exactly the bits the random point started with.
      const P back = from_cloud_point<P>(in_order(decoded, order, widths));
      ASSERT_TRUE(bit_identical(point, back)) << "order " << static_cast<int>(order);
    }
  }
}

template <typename T>
constexpr CloudDatatype datatype_of() {
  // Maps a field's C++ type to the cloud datatype that describes it.
  if constexpr (std::is_same_v<T, float>) return DT::Float32;
  if constexpr (std::is_same_v<T, double>) return DT::Float64;
  if constexpr (std::is_same_v<T, std::uint32_t>) return DT::UInt32;
  if constexpr (std::is_same_v<T, std::uint8_t>) return DT::UInt8;
}

// Field i of the type (declaration order) is read from value i of a decoded point, which the
// decoder fills from the i-th named layout entry: their types must agree one by one.
TYPED_TEST(PointTypeTest, FieldsFollowTheNamedLayoutEntriesInOrderAndType) {
  using P = TypeParam;
  std::vector<CloudDatatype> field_types;
  std::apply([&](auto... members) { (field_types.push_back(datatype_of<std::remove_cvref_t<decltype(P{}.*members)>>()), ...); },
             P::fields());
  std::vector<CloudDatatype> named_types;
  // Padding entries have no datatype and back no field, so they are skipped.
  for (const auto& entry : cloud_layout<P>()) {
    if (!entry.is_padding()) named_types.push_back(*entry.datatype);
  }
  EXPECT_EQ(field_types, named_types);
}

// One point type's computed layout and names, beside the entries written out for it.
struct LayoutCase {
  const char* type;
  std::vector<CloudLayoutEntry> layout;
  std::vector<std::string_view> names;
  std::vector<CloudLayoutEntry> written;
};

template <CloudPoint P>
LayoutCase layout_case(const char* type, std::vector<CloudLayoutEntry> written) {
  // The names are copied into a vector so that they compare with the expected list.
  const auto names = layout_names<P>();
  return {type, cloud_layout<P>(), {names.begin(), names.end()}, std::move(written)};
}

// Each layout entry for entry as the layout tables write them; a field called "t" where
// "time" belongs, a wrong datatype or a missing padding run fails here.
TEST(PointTypes, LayoutsAreTheWrittenOnes) {
  // Sizes and counts written out: a field is as wide as its datatype and counts 1.
  const auto f32 = [](std::string_view name) { return CloudLayoutEntry{name, DT::Float32, 4, 1}; };
  // Ouster and Livox name their time field t and store it as UInt32.
  const CloudLayoutEntry u32_t{"t", DT::UInt32, 4, 1};
  const CloudLayoutEntry f64_timestamp{"timestamp", DT::Float64, 8, 1};
  // Padding has no name and no datatype, only its byte size, and counts 0.
  const auto pad = [](std::uint32_t bytes) { return CloudLayoutEntry{{}, std::nullopt, bytes, 0}; };
  const LayoutCase cases[] = {
      layout_case<PointXYZIT>("PointXYZIT", {f32("x"), f32("y"), f32("z"), f32("intensity"), f32("timestamp")}),
      layout_case<VelodynePoint>("VelodynePoint", {f32("x"), f32("y"), f32("z"), f32("intensity"), f32("time")}),
      layout_case<VelodynePointNoIntensity>("VelodynePointNoIntensity", {f32("x"), f32("y"), f32("z"), f32("time")}),
      layout_case<OusterPoint>("OusterPoint", {f32("x"), f32("y"), f32("z"), f32("intensity"), u32_t}),
      layout_case<OusterPointNoIntensity>("OusterPointNoIntensity", {f32("x"), f32("y"), f32("z"), u32_t}),
      layout_case<LivoxPoint>("LivoxPoint", {f32("x"), f32("y"), f32("z"), u32_t, {"intensity", DT::UInt32, 4, 1}}),
      layout_case<LivoxPointNoIntensity>("LivoxPointNoIntensity", {f32("x"), f32("y"), f32("z"), u32_t}),
      layout_case<LivoxMid360Point>(
          "LivoxMid360Point", {pad(8), f32("x"), f32("y"), f32("z"), f32("intensity"), f64_timestamp, pad(16)}),
      layout_case<LivoxMid360PointNoIntensity>("LivoxMid360PointNoIntensity",
                                               {pad(8), f32("x"), f32("y"), f32("z"), f64_timestamp, pad(16)}),
      layout_case<RobosensePoint>("RobosensePoint", {pad(8), f32("x"), f32("y"), f32("z"),
                                                     {"intensity", DT::UInt8, 1, 1}, f64_timestamp, pad(16)}),
      layout_case<RobosensePointNoIntensity>("RobosensePointNoIntensity",
                                             {pad(8), f32("x"), f32("y"), f32("z"), f64_timestamp, pad(16)}),
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.layout, c.written);
    std::vector<std::string_view> written_names;
    // The expected names are the written entries that have a datatype, in order. The layout's
    // names must therefore skip padding exactly where the table does.
    for (const auto& entry : c.written) {
      if (entry.datatype) written_names.push_back(entry.name);
    }
    EXPECT_EQ(c.names, written_names);
  }
}

TEST(PointTypes, RobosenseLayoutHasPaddingAndAnUnalignedTimestamp) {
  // Laid end to end, the entries before the timestamp take 8 + 4 + 4 + 4 + 1 = 21 bytes, so the
  // 8-byte timestamp starts off an 8-byte boundary.
  const auto layout = cloud_layout<RobosensePoint>();
  // This is the same layout as the Robosense row in the table above, built with LE::padding and
  // LE::field.
  const std::vector<CloudLayoutEntry> expected{
      LE::padding(8),
      LE::field("x", DT::Float32),
      LE::field("y", DT::Float32),
      LE::field("z", DT::Float32),
      LE::field("intensity", DT::UInt8),
      LE::field("timestamp", DT::Float64),
      LE::padding(16),
  };
  EXPECT_EQ(layout, expected);
  const auto names = layout_names<RobosensePoint>();
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()),
            (std::vector<std::string_view>{"x", "y", "z", "intensity", "timestamp"}));
}

TEST(PointTypes, LivoxCarriesTimeBeforeIntensity) {
  const auto names = layout_names<LivoxPoint>();
  // Livox puts t at index 3 with intensity after it, whereas Velodyne and Ouster carry their time
  // field last.
  EXPECT_EQ(names[3], "t");
  EXPECT_EQ(names[4], "intensity");
}

TEST(PointTypes, BigEndianBytesDecodeToTheirValue) {
  DecodedCloudPoint decoded;
  decoded.size = 5;
  const float values[5] = {1.0f, -2.5f, 3.25f, 100.0f, 0.125f};
  // Five big-endian Float32 values are decoded. VelodynePoint and PointXYZIT both have five
  // Float32 fields, so the same decoded point fills either type.
  for (int i = 0; i < 5; ++i) decoded.values[i] = {bytes_of(values[i], ByteOrder::Big), ByteOrder::Big, DT::Float32};
  // 1.0f has the bits 0x3F800000, so big order begins with 0x3F, 0x80.
  EXPECT_EQ(decoded.values[0].bytes[0], 0x3F);
  EXPECT_EQ(decoded.values[0].bytes[1], 0x80);
  const auto velodyne = from_cloud_point<VelodynePoint>(decoded);
  const auto processed = from_cloud_point<PointXYZIT>(decoded);
  EXPECT_EQ(velodyne.x, 1.0f);
  EXPECT_EQ(velodyne.time, 0.125f);
  EXPECT_EQ(processed, (PointXYZIT{1.0f, -2.5f, 3.25f, 100.0f, 0.125f}));
}

TEST(PointTypes, SameBytesInLittleOrderAreADenormal) {
  DecodedCloudPoint decoded;
  decoded.size = 5;
  decoded.values[0] = {{0x3F, 0x80, 0, 0, 0, 0, 0, 0}, ByteOrder::Little, DT::Float32};
  // Read little-endian, the bytes 3F 80 00 00 give the bits 0x0000803F. The exponent is zero, so
  // the value is a subnormal of 0x803F × 2^-149, about 4.6e-41.
  const float x = from_cloud_point<PointXYZIT>(decoded).x;
  EXPECT_EQ(std::fpclassify(x), FP_SUBNORMAL);
  EXPECT_NEAR(x, 4.6e-41f, 1e-43f);
}

TEST(PointTypes, Float32FieldReadIntoU32KeepsTheBits) {
  DecodedCloudPoint decoded;
  decoded.size = 5;
  for (int i = 0; i < 5; ++i) decoded.values[i] = {bytes_of(1.5f, ByteOrder::Little), ByteOrder::Little, DT::Float32};
  const OusterPoint point = from_cloud_point<OusterPoint>(decoded);
  // OusterPoint's t is a uint32 field, so the Float32 value arrives as its raw bits, not converted
  // to the number 1.
  EXPECT_EQ(point.t, std::bit_cast<std::uint32_t>(1.5f));
}

TEST(PointTypes, F64FieldFromAFourByteCloudFieldReadsZeroUpperBytes) {
  DecodedCloudPoint decoded;
  decoded.size = 4;
  // RobosensePointNoIntensity has four fields, the last a Float64 timestamp.
  for (int i = 0; i < 3; ++i) decoded.values[i] = {bytes_of(0.0f, ByteOrder::Big), ByteOrder::Big, DT::Float32};
  // A four-byte value is followed by four zero bytes. Read as an eight-byte big-endian double,
  // these bytes are 0x4000000000000000, which is 2.0. The float bits 0x40000000 also hold 2.0.
  decoded.values[3] = {{0x40, 0x00, 0x00, 0x00, 0, 0, 0, 0}, ByteOrder::Big, DT::Float32};
  EXPECT_EQ(from_cloud_point<RobosensePointNoIntensity>(decoded).timestamp, 2.0);
}

TEST(PointTypes, ToCloudPointWritesLittleEndianValuesOfTheFieldTypes) {
  const DecodedCloudPoint decoded = to_cloud_point(RobosensePoint{1.0f, 2.0f, 3.0f, 200, 0.5});
  ASSERT_EQ(decoded.size, 5);
  EXPECT_EQ(decoded.values[3].datatype, DT::UInt8);
  // The one-byte intensity keeps its value in the first byte, with zeros after it.
  EXPECT_EQ(decoded.values[3].bytes, (std::array<std::uint8_t, 8>{200, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(decoded.values[4].datatype, DT::Float64);
  EXPECT_EQ(decoded.values[4].bytes, bytes_of(0.5, ByteOrder::Little));
  // Every value is written in little order.
  EXPECT_EQ(decoded.values[0].byte_order, ByteOrder::Little);
}

TEST(PointTypes, VendorPairsShareTheirFirstNames) {
  static_assert(std::is_same_v<VendorPoints<LidarVendor::Livox>::WithoutIntensity, LivoxPointNoIntensity>);
  // dispatch_vendor calls the lambda with the runtime vendor as its template argument; Robosense's
  // point with intensity has five fields.
  EXPECT_EQ(dispatch_vendor(LidarVendor::Robosense,
                            []<LidarVendor V>() { return field_count_v<typename VendorPoints<V>::WithIntensity>; }),
            5u);
}

}  // namespace
}  // namespace ostrel_core
