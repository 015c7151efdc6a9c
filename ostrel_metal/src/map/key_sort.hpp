#pragma once

#include <cstdint>
#include <vector>

#include "ostrel_metal/buffer.hpp"

namespace ostrel_metal {

// Sorts the first n (key, point index) pairs of `keys` and `indices` in place by the key's
// unsigned bit pattern, and within one key by point index: the order of the packed values
// (key bits) × 2^32 + index, which are distinct, so any correct sort gives this very order.
// The indices must arrive ascending (as the key kernel writes them, 0 … n − 1): the sort is a
// stable radix sort on the key. `packed` (u64 elements, at least n of them) is its other
// buffer; `counts` is host scratch that keeps its memory between calls. Large sorts run on the
// worker pool, in fixed chunks, so the result never depends on the number of workers.
void sort_keys(const buffer::MetalBuffer& keys, const buffer::MetalBuffer& indices, const buffer::MetalBuffer& packed,
               std::uint32_t n, std::vector<std::uint32_t>& counts);

}  // namespace ostrel_metal
