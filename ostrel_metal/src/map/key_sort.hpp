#pragma once

#include <cstdint>

#include "map/gpu_phase.hpp"
#include "ostrel_metal/buffer.hpp"

namespace ostrel_metal {

// Encodes the sort of n (key, point index) pairs into `phase`: pack each pair into one u64
// (the key's bit pattern above the index), pad to the next power of two with entries that sort
// last, run the bitonic network one dispatch per stage, and unpack. Afterwards `keys` holds the
// keys in ascending unsigned order and `indices` the point index of each, ascending within one
// key. `packed` must hold at least bit_ceil(n) entries.
void encode_key_sort(GpuPhase& phase, const buffer::MetalBuffer& keys, const buffer::MetalBuffer& indices,
                     const buffer::MetalBuffer& packed, std::uint32_t n);

}  // namespace ostrel_metal
