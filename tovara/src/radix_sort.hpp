#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "uninitialized_buffer.hpp"

namespace tovara {

// What a radix sort works in besides the words themselves; kept across sorts so that a sort
// of no more words than before allocates nothing.
struct RadixSortScratch {
  static constexpr unsigned kDigitBits = 11;
  using Histogram = std::array<std::size_t, std::size_t{1} << kDigitBits>;

  UninitializedBuffer<std::uint64_t> words;
  std::vector<Histogram> counts;
};

// Stable least-significant-digit radix sort of 64-bit words on their bits low_bit … 63, in
// eleven-bit digits on the worker pool. With low_bit = 0 the words end in ascending order;
// with a higher low_bit, words that agree on the sorted bits keep their order. `varying`
// holds every bit in which two of the words may differ (all bits when unknown): digits
// outside it are not visited, and a digit that every word shares costs no scatter.
void radix_sort(UninitializedBuffer<std::uint64_t>& words, unsigned low_bit, RadixSortScratch& scratch,
                std::uint64_t varying = ~std::uint64_t{0});

inline void radix_sort(UninitializedBuffer<std::uint64_t>& words, unsigned low_bit) {
  RadixSortScratch scratch;
  radix_sort(words, low_bit, scratch);
}

}  // namespace tovara
