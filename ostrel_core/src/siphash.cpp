/*
 * Computes SipHash of a byte span under a key given as two words, with the compression and
 * finalisation round counts as template parameters. Only the 1-3 and 2-4 variants are
 * instantiated. Bytes are read as little-endian words and mixed into the four-word state by
 * compress. A length-tagged last word and the finalisation rounds follow.
 */
#include "ostrel_core/siphash.hpp"

#include <bit>

namespace ostrel_core {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Little-endian word from up to eight bytes; missing high bytes are zero.
std::uint64_t load_le(const std::byte* bytes, std::size_t count) {
  std::uint64_t word = 0;
  // Byte i goes to bits 8i..8i+7, so {0x01,0x02} gives 0x0201.
  for (std::size_t i = 0; i < count; ++i) word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return word;
}

}  // namespace

template <int CompressionRounds, int FinalisationRounds>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::byte> bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  auto compress = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < CompressionRounds; ++i) s.round();
    s.v0 ^= m;
  };

  // With a length that is a multiple of 8, tail is 0 and the last word holds only the length. For
  // 8 bytes that is one full word, then 8 << 56.
  const std::size_t full_words = bytes.size() / 8;
  for (std::size_t w = 0; w < full_words; ++w) compress(load_le(bytes.data() + 8 * w, 8));
  const std::size_t tail = bytes.size() % 8;
  // The last word carries the message length (mod 256) in its top byte.
  compress(load_le(bytes.data() + 8 * full_words, tail) | (static_cast<std::uint64_t>(bytes.size()) << 56));

  // Finalisation starts by changing v2, so that it differs from one more compression.
  s.v2 ^= 0xff;
  for (int i = 0; i < FinalisationRounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template std::uint64_t siphash<1, 3>(std::uint64_t, std::uint64_t, std::span<const std::byte>);
template std::uint64_t siphash<2, 4>(std::uint64_t, std::uint64_t, std::span<const std::byte>);

}  // namespace ostrel_core
