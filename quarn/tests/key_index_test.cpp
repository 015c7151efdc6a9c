#include "quarn/localmap/key_index.hpp"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "ostrel_core/error.hpp"

namespace quarn::localmap {
namespace {

TEST(KeyIndex, AgreesWithAReferenceMapUnderRandomInsertsAndErases) {
  // A small table and a small key universe force long probe runs, wrap-around at the end
  // of the table and many backward shifts.
  constexpr std::size_t kMaxKeys = 40;
  KeyIndex index(kMaxKeys);
  std::unordered_map<std::uint32_t, std::uint64_t> reference;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::uint32_t> key_of(0, 200);
  for (int step = 0; step < 200000; ++step) {
    const std::uint32_t key = key_of(rng) * 2654435761u;  // spread over the whole 32-bit range
    if (rng() % 3 == 0) {
      EXPECT_EQ(index.erase(key), reference.erase(key) == 1);
    } else if (reference.size() < kMaxKeys || reference.count(key) == 1) {
      const std::uint64_t value = rng();
      index.insert(key, value);
      reference[key] = value;
    }
    if (step % 97 == 0) {
      ASSERT_EQ(index.size(), reference.size());
      for (std::uint32_t k = 0; k <= 200; ++k) {
        const std::uint32_t probe = k * 2654435761u;
        const auto found = index.find(probe);
        const auto it = reference.find(probe);
        ASSERT_EQ(found.has_value(), it != reference.end()) << step;
        if (found) {
          ASSERT_EQ(*found, it->second);
        }
      }
    }
  }
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  for (const auto& [key, value] : reference) EXPECT_FALSE(index.find(key).has_value());
}

TEST(KeyIndex, RefusesMoreKeysThanItWasSizedFor) {
  KeyIndex index(2);
  index.insert(1, 10);
  index.insert(2, 20);
  index.insert(2, 21);  // replacing a value needs no room
  EXPECT_THROW(index.insert(3, 30), ostrel_core::BrokenInvariant);
  EXPECT_EQ(index.find(2), 21u);
}

}  // namespace
}  // namespace quarn::localmap
