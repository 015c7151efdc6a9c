#pragma once

#include <cstdint>

#include "uninitialized_buffer.hpp"

namespace tovara {

// Stable least-significant-digit radix sort of 64-bit words on their bits low_bit … 63, in
// eleven-bit digits on the worker pool; a digit that every word shares costs no scatter. With
// low_bit = 0 the words end in ascending order; with a higher low_bit, words that agree on
// the sorted bits keep their order.
void radix_sort(UninitializedBuffer<std::uint64_t>& words, unsigned low_bit);

}  // namespace tovara
