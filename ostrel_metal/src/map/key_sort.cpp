#include "map/key_sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <span>

#include "ostrel_core/error.hpp"
#include "ostrel_core/pool.hpp"

namespace ostrel_metal {
namespace {

constexpr unsigned kDigitBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr unsigned kPasses = 32 / kDigitBits;
// Below this many pairs one worker sorts them faster than the pool hands out the work.
constexpr std::uint32_t kParallelFrom = 32768;
constexpr std::uint32_t kChunk = 8192;

std::uint64_t pack(std::int32_t key, std::uint32_t index) {
  return (std::uint64_t{std::bit_cast<std::uint32_t>(key)} << 32) | index;
}
std::size_t digit_of(std::uint32_t key_bits, unsigned pass) { return (key_bits >> (pass * kDigitBits)) & (kBuckets - 1); }

// The pairs live either split (keys, indices) or packed; each pass moves them to the other.
struct Pairs {
  std::int32_t* keys;
  std::uint32_t* indices;
  std::uint64_t* packed;

  std::uint32_t key_bits(bool in_packed, std::size_t i) const {
    return in_packed ? static_cast<std::uint32_t>(packed[i] >> 32) : std::bit_cast<std::uint32_t>(keys[i]);
  }
  // Moves pair i to position `to` of the other form.
  void move(bool in_packed, std::size_t i, std::size_t to) const {
    if (in_packed) {
      keys[to] = std::bit_cast<std::int32_t>(static_cast<std::uint32_t>(packed[i] >> 32));
      indices[to] = static_cast<std::uint32_t>(packed[i]);
    } else {
      packed[to] = pack(keys[i], indices[i]);
    }
  }
};

// counts[c × kBuckets + d]: pairs of chunk c (of `chunks` fixed chunks of kChunk pairs) whose
// digit of `pass` is d.
void count_chunks(const Pairs& pairs, bool in_packed, std::uint32_t n, unsigned pass, std::size_t chunks,
                  std::span<std::uint32_t> counts) {
  ostrel_core::pool::for_each_index(
      chunks,
      [&](std::size_t c) {
        std::uint32_t* own = counts.data() + c * kBuckets;
        std::fill(own, own + kBuckets, 0u);
        const std::size_t end = std::min<std::size_t>(n, (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < end; ++i) ++own[digit_of(pairs.key_bits(in_packed, i), pass)];
      },
      1);
}

void sort_serial(const Pairs& pairs, std::uint32_t n) {
  std::array<std::array<std::uint32_t, kBuckets>, kPasses> counts{};
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t bits = pairs.key_bits(false, i);
    for (unsigned pass = 0; pass < kPasses; ++pass) ++counts[pass][digit_of(bits, pass)];
  }
  bool in_packed = false;
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    // A digit that all keys share leaves the order as it is.
    if (counts[pass][digit_of(pairs.key_bits(in_packed, 0), pass)] == n) continue;
    std::array<std::uint32_t, kBuckets> next;
    std::uint32_t start = 0;
    for (std::size_t d = 0; d < kBuckets; ++d) {
      next[d] = start;
      start += counts[pass][d];
    }
    for (std::uint32_t i = 0; i < n; ++i) pairs.move(in_packed, i, next[digit_of(pairs.key_bits(in_packed, i), pass)]++);
    in_packed = !in_packed;
  }
  if (in_packed) {
    for (std::uint32_t i = 0; i < n; ++i) pairs.move(true, i, i);
  }
}

void sort_parallel(const Pairs& pairs, std::uint32_t n, std::vector<std::uint32_t>& scratch) {
  const std::size_t chunks = (std::size_t{n} + kChunk - 1) / kChunk;
  scratch.resize(chunks * kBuckets);
  const std::span<std::uint32_t> counts(scratch);
  bool in_packed = false;
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    count_chunks(pairs, in_packed, n, pass, chunks, counts);
    // Where each chunk's pairs of each digit go: digits in order, and within a digit the
    // chunks in order, so that equal digits keep their order.
    const std::size_t shared_digit = digit_of(pairs.key_bits(in_packed, 0), pass);
    std::uint32_t with_shared_digit = 0;
    for (std::size_t c = 0; c < chunks; ++c) with_shared_digit += counts[c * kBuckets + shared_digit];
    if (with_shared_digit == n) continue;
    std::uint32_t start = 0;
    for (std::size_t d = 0; d < kBuckets; ++d) {
      for (std::size_t c = 0; c < chunks; ++c) {
        const std::uint32_t count = counts[c * kBuckets + d];
        counts[c * kBuckets + d] = start;
        start += count;
      }
    }
    ostrel_core::pool::for_each_index(
        chunks,
        [&](std::size_t c) {
          std::uint32_t* next = counts.data() + c * kBuckets;
          const std::size_t end = std::min<std::size_t>(n, (c + 1) * kChunk);
          for (std::size_t i = c * kChunk; i < end; ++i) {
            pairs.move(in_packed, i, next[digit_of(pairs.key_bits(in_packed, i), pass)]++);
          }
        },
        1);
    in_packed = !in_packed;
  }
  if (in_packed) {
    ostrel_core::pool::for_each_chunk(n, kChunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) pairs.move(true, i, i);
    });
  }
}

}  // namespace

void sort_keys(const buffer::MetalBuffer& keys, const buffer::MetalBuffer& indices, const buffer::MetalBuffer& packed,
               std::uint32_t n, std::vector<std::uint32_t>& counts) {
  const Pairs pairs{keys.elements<std::int32_t>().data(), indices.elements<std::uint32_t>().data(),
                    packed.elements<std::uint64_t>().data()};
  if (keys.capacity() < n || indices.capacity() < n || packed.capacity() < n) {
    throw ostrel_core::BrokenInvariant("sort buffers smaller than the sort");
  }
  if (n < 2) return;
  if (n < kParallelFrom) {
    sort_serial(pairs, n);
  } else {
    sort_parallel(pairs, n, counts);
  }
}

}  // namespace ostrel_metal
