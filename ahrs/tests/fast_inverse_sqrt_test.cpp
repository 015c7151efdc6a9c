#include "ahrs/fast_inverse_sqrt.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace ahrs {
namespace {

// Expected bits computed independently in NumPy float32 arithmetic.
struct Case {
  float input;
  std::uint32_t bits;
};

TEST(FastInverseSqrt, MatchesReferenceBits) {
  const Case cases[] = {
      {1.0f, 0x3f8003e4}, {2.0f, 0x3f351b58}, {0.25f, 0x400003e4}, {4.0f, 0x3f0003e4},
      {100.0f, 0x3dccae46}, {1e-6f, 0x447a2140}, {0.5f, 0x3fb51b58}, {3.0f, 0x3f13b85b},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(fast_inverse_sqrt(c.input)), c.bits) << "input " << c.input;
  }
}

TEST(FastInverseSqrt, IsUsableAtCompileTime) {
  static_assert(std::bit_cast<std::uint32_t>(fast_inverse_sqrt(4.0f)) == 0x3f0003e4);
}

// Inputs with the sign bit set never come from a sum of squares, but the function is public:
// its integer step must stay defined for them (a constant expression rejects any overflow).
TEST(FastInverseSqrt, IsDefinedForInputsWithTheSignBitSet) {
  static_assert(std::bit_cast<std::uint32_t>(fast_inverse_sqrt(-0.0f)) == 0x9f866be3);
  static_assert(std::bit_cast<std::uint32_t>(fast_inverse_sqrt(-1e-30f)) == 0x98ae06e6);
  volatile float negative_zero = -0.0f;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(fast_inverse_sqrt(negative_zero)), 0x9f866be3u);
}

}  // namespace
}  // namespace ahrs
