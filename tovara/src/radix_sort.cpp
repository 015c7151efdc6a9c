#include "radix_sort.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>

#include "ostrel_core/pool.hpp"

namespace tovara {
namespace {

namespace pool = ostrel_core::pool;

constexpr unsigned kDigitBits = RadixSortScratch::kDigitBits;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
// Below this many words per block the pool's dispatch costs more than it saves.
constexpr std::size_t kMinBlock = 8192;

using Histogram = RadixSortScratch::Histogram;

std::size_t digit(std::uint64_t word, unsigned shift) {
  return static_cast<std::size_t>((word >> shift) & (kBuckets - 1));
}

}  // namespace

void radix_sort(UninitializedBuffer<std::uint64_t>& words, unsigned low_bit, RadixSortScratch& scratch,
                std::uint64_t varying) {
  const std::size_t n = words.size();
  if (n < 2 || low_bit >= 64) return;
  varying &= ~std::uint64_t{0} << low_bit;
  if (varying == 0) return;
  // Each block counts and scatters its own stretch of the words; the blocks' offsets are
  // laid out bucket by bucket, block by block, so that the scatter is stable.
  const std::size_t blocks = std::clamp<std::size_t>(n / kMinBlock, 1, pool::worker_count());
  const std::size_t block_size = (n + blocks - 1) / blocks;
  const auto block_begin = [&](std::size_t b) { return std::min(n, b * block_size); };
  const auto for_each_block = [&](const auto& body) {
    if (blocks == 1) {
      body(0);
    } else {
      pool::for_each_index(blocks, body, 1);
    }
  };

  scratch.words.resize_discarding(n);
  scratch.counts.resize(blocks);
  // Digits start at the lowest bit that varies; those above the highest one order nothing.
  const auto first_bit = static_cast<unsigned>(std::countr_zero(varying));
  const unsigned end_bit = 64 - static_cast<unsigned>(std::countl_zero(varying));
  for (unsigned shift = first_bit; shift < end_bit; shift += kDigitBits) {
    if (digit(varying, shift) == 0) continue;
    // Bounds and pointers in locals: the counts and words are integers of the same type as
    // the bounds, which the compiler would otherwise reload after every store.
    for_each_block([&](std::size_t b) {
      Histogram& histogram = scratch.counts[b];
      histogram.fill(0);
      const std::uint64_t* const in = words.data();
      const std::size_t end = block_begin(b + 1);
      for (std::size_t i = block_begin(b); i < end; ++i) ++histogram[digit(in[i], shift)];
    });
    std::size_t sum = 0;
    bool shared = false;  // one bucket holds every word: this digit orders nothing
    for (std::size_t bucket = 0; bucket < kBuckets && !shared; ++bucket) {
      const std::size_t bucket_begin = sum;
      for (Histogram& histogram : scratch.counts) sum += std::exchange(histogram[bucket], sum);
      shared = sum - bucket_begin == n;
    }
    if (shared) continue;
    for_each_block([&](std::size_t b) {
      Histogram& next = scratch.counts[b];
      const std::uint64_t* const in = words.data();
      std::uint64_t* const out = scratch.words.data();
      const std::size_t end = block_begin(b + 1);
      for (std::size_t i = block_begin(b); i < end; ++i) {
        const std::uint64_t word = in[i];
        out[next[digit(word, shift)]++] = word;
      }
    });
    words.swap(scratch.words);
  }
}

}  // namespace tovara
