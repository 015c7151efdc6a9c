#include "radix_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tovara {
namespace {

struct RadixCase {
  std::size_t size;
  unsigned low_bit;
  std::uint64_t mask;  // bits the random words may carry
};

class RadixSort : public ::testing::TestWithParam<RadixCase> {};

// Against a stable sort on the same bits: words equal there keep their order.
TEST_P(RadixSort, MatchesAStableSortOnTheSortedBits) {
  const RadixCase c = GetParam();
  std::mt19937_64 rng(c.size + c.low_bit);
  std::vector<std::uint64_t> expected(c.size);
  for (auto& word : expected) word = rng() & c.mask;
  UninitializedBuffer<std::uint64_t> words(c.size);
  std::copy(expected.begin(), expected.end(), words.begin());

  radix_sort(words, c.low_bit);
  std::stable_sort(expected.begin(), expected.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return (a >> c.low_bit) < (b >> c.low_bit); });
  ASSERT_TRUE(std::equal(expected.begin(), expected.end(), words.begin()));
}

INSTANTIATE_TEST_SUITE_P(Cases, RadixSort,
                         ::testing::Values(RadixCase{0, 0, ~0ull}, RadixCase{1, 0, ~0ull}, RadixCase{1000, 0, ~0ull},
                                           RadixCase{100000, 0, ~0ull}, RadixCase{100000, 32, ~0ull},
                                           // Few distinct ranks and whole digits shared by every word.
                                           RadixCase{100000, 32, 0x0000'0003'FFFF'FFFFull},
                                           RadixCase{100000, 32, 0x8000'0700'0000'FFFFull},
                                           RadixCase{70000, 0, 0x0000'0000'0000'0000ull},
                                           RadixCase{50000, 0, 0xFFFF'0000'0000'00FFull}));

}  // namespace
}  // namespace tovara
