#include "ostrel_core/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_core {
namespace {

std::vector<std::byte> counting_bytes(std::size_t count) {
  std::vector<std::byte> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::byte>(i);
  return bytes;
}

constexpr std::uint64_t kKey0 = 0x0706050403020100ULL;  // key bytes 00 01 .. 0f
constexpr std::uint64_t kKey1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, ReferenceVectors) {
  // The algorithm paper's example: SipHash-2-4, key 00..0f, message 00..0e.
  EXPECT_EQ((siphash<2, 4>(kKey0, kKey1, counting_bytes(15))), 0xa129ca6149be45e5ULL);
  // SipHash-1-3, key 00..0f: the published vector of the empty message, and further lengths.
  EXPECT_EQ((siphash<1, 3>(kKey0, kKey1, counting_bytes(0))), 0xabac0158050fc4dcULL);
  EXPECT_EQ((siphash<1, 3>(kKey0, kKey1, counting_bytes(15))), 0xd320d86d2a519956ULL);
  EXPECT_EQ((siphash<1, 3>(kKey0, kKey1, counting_bytes(64))), 0xf17997ec4b4a6065ULL);
}

// Zero keys, message bytes 00 01 ..: every tail length and both sides of a word boundary.
TEST(SipHash, OneThreeWithZeroKeysAtEveryTailLength) {
  const std::array<std::uint64_t, 17> expected = {
      0xd1fba762150c532cULL, 0x68a914128e01e473ULL, 0x010bac45c41e3669ULL, 0x4d4c9a4a8ef6e0adULL,
      0x7cc43f98813e4dbdULL, 0x5abe2169dff36275ULL, 0xe3c25f87624f1cdbULL, 0x2f098ab0c751325aULL,
      0xead411e67ebe2eeaULL, 0x75927f9d95124362ULL, 0xaf9f77a65ab51a1dULL, 0xfe64ce8b6617fcffULL,
      0xa6baf4fb0f9fe1c2ULL, 0xa0cf3211850f8e0dULL, 0x7f86049379fbfe67ULL, 0xf30eb725bb91c9eaULL,
      0x8972188433a5c5b7ULL,
  };
  for (std::size_t length = 0; length < expected.size(); ++length) {
    EXPECT_EQ((siphash<1, 3>(0, 0, counting_bytes(length))), expected[length]) << length << " bytes";
  }
}

TEST(SipHash, TextKeysHashTheirBytesOnly) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"", 0xd1fba762150c532cULL},
      {"a", 0x407448d2b89b1813ULL},
      {"odom_msg_too_early", 0xfea29ceaf2fb52f4ULL},
      {"odom_msg_too_late", 0x46bf288caa2565ddULL},
      {"odometry_msg_older_than_filter", 0x22f8656882ee9cf0ULL},
      {"skip_odom_non_positive_dt", 0x63aaeb0aa9fab7b4ULL},
  };
  for (const auto& [text, hash] : cases) EXPECT_EQ(siphash_1_3(0, 0, text), hash) << text;
  // Bytes after an embedded NUL count too.
  EXPECT_NE(siphash_1_3(0, 0, std::string("a\0b", 3)), siphash_1_3(0, 0, "a"));
}

}  // namespace
}  // namespace ostrel_core
