#pragma once

#include <cstdint>

namespace ostrel_core {

// A full-avalanche 32-bit mix (the murmur3 finaliser, wrapping multiplications). Voxel keys
// are sums or XORs of multiples of a few primes, so their low bits are far from uniform; the
// mix spreads them over a power-of-two table.
constexpr std::uint32_t avalanche_mix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace ostrel_core
