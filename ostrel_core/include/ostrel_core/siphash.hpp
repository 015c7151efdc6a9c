#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel_core {

// SipHash with C compression and D finalisation rounds, keyed by (k0, k1), over exactly
// the given bytes, giving 64 bits. Deterministic across runs and processes.
template <int CompressionRounds, int FinalisationRounds>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::byte> bytes);

extern template std::uint64_t siphash<1, 3>(std::uint64_t, std::uint64_t, std::span<const std::byte>);
extern template std::uint64_t siphash<2, 4>(std::uint64_t, std::uint64_t, std::span<const std::byte>);

// SipHash-1-3 of the text's bytes (nothing appended).
inline std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1, std::string_view text) {
  return siphash<1, 3>(k0, k1, std::as_bytes(std::span<const char>(text.data(), text.size())));
}

}  // namespace ostrel_core
