#include "quarn/localmap/livodish.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <limits>
#include <string>

#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"

namespace quarn::localmap {
namespace {

using ostrel_core::log::Capture;
using ostrel_core::log::Level;

constexpr const char* kWarning = "Replacing too many points inside LRU Cache. Increase the map capacity!";

// A voxel whose mean names it, so that slots can be told apart through get_map.
VoxelDistribution voxel(std::uint32_t id, std::uint64_t count = 1, std::uint64_t last_scan = 1) {
  VoxelDistribution d;
  d.point_count = count;
  d.last_scan = last_scan;
  d.mean = Eigen::Vector3f(static_cast<float>(id), 0, 0);
  return d;
}

bool stored(const Livodish& store, std::uint32_t key) { return store.find(key).has_value(); }

std::size_t warnings(const Capture& capture) {
  std::size_t n = 0;
  for (const auto& r : capture.records(Level::Warn, "quarn::localmap")) n += r.message == kWarning ? 1 : 0;
  return n;
}

TEST(Livodish, RejectsAnUnusableConfiguration) {
  EXPECT_THROW(Livodish(0, 3.0f, 0.05f), ostrel_core::Error);
  for (const float sensitivity : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity()}) {
    EXPECT_THROW(Livodish(4, sensitivity, 0.05f), ostrel_core::Error) << sensitivity;
  }
}

TEST(Livodish, FillsSlotsInOrderAndFindsByKey) {
  Livodish store(4, 3.0f, 0.05f);
  store.add(voxel(7), 7, 1);
  store.add(voxel(3), 3, 1);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.find(7), voxel(7));
  EXPECT_FALSE(stored(store, 4));
  EXPECT_THAT(store.get_map(), testing::ElementsAre(voxel(7).mean, voxel(3).mean));
}

TEST(Livodish, AnExistingKeyMergesWithoutTakingASlot) {
  Livodish store(2, 3.0f, 0.05f);
  store.add(voxel(1, 2, 1), 1, 1);
  store.add(voxel(1, 3, 2), 1, 2);
  EXPECT_EQ(store.size(), 1u);
  const auto merged = store.find(1);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->point_count, 5u);
  EXPECT_EQ(merged->last_scan, 2u);
}

TEST(Livodish, BeforeAnyRankingReplacementsOverwriteTheOldestSlotsFirst) {
  Livodish store(2, 3.0f, 0.05f);
  store.add(voxel(0xA), 0xA, 1);
  store.add(voxel(0xB), 0xB, 1);
  store.add(voxel(0xC), 0xC, 1);
  EXPECT_FALSE(stored(store, 0xA));
  EXPECT_TRUE(stored(store, 0xB));
  EXPECT_TRUE(stored(store, 0xC));
  EXPECT_THAT(store.get_map(), testing::ElementsAre(voxel(0xC).mean, voxel(0xB).mean));
}

TEST(Livodish, RankingReplacesByAgePerPointWithEmptyVoxelsFirstAndFutureOnesLast) {
  Livodish store(4, 3.0f, 0.05f);
  store.add(voxel(1, 1, 12), 1, 12);  // last_scan after the ranking stamp: age 0
  store.add(voxel(2, 4, 2), 2, 2);    // age 8, 2 per point
  store.add(voxel(3, 1, 6), 3, 6);    // age 4, 4 per point
  store.add(voxel(4, 0, 9), 4, 9);    // an empty voxel
  store.build(10);

  const std::uint32_t expected_victims[] = {4, 3, 2, 1};
  std::uint32_t next_key = 100;
  for (const std::uint32_t victim : expected_victims) {
    EXPECT_TRUE(stored(store, victim));
    store.add(voxel(next_key), next_key, 10);
    EXPECT_FALSE(stored(store, victim)) << victim;
    EXPECT_TRUE(stored(store, next_key));
    ++next_key;
  }
}

TEST(Livodish, ABatchBeyondCapacityOverwritesEverySlotOnceThenDropsWithAWarning) {
  Livodish store(3, 3.0f, 0.05f);
  for (std::uint32_t key = 1; key <= 3; ++key) store.add(voxel(key), key, 1);
  store.build(1);

  Capture capture;
  for (std::uint32_t key = 11; key <= 14; ++key) store.add(voxel(key, 1, 2), key, 2);
  EXPECT_EQ(warnings(capture), 1u);
  for (std::uint32_t key : {1u, 2u, 3u, 14u}) EXPECT_FALSE(stored(store, key)) << key;
  for (std::uint32_t key : {11u, 12u, 13u}) EXPECT_TRUE(stored(store, key)) << key;

  // A merge needs no replacement, so it still happens in the exhausted batch.
  store.add(voxel(12, 1, 2), 12, 2);
  EXPECT_EQ(store.find(12)->point_count, 2u);
  EXPECT_EQ(warnings(capture), 1u);

  // The next ranking restores room for a new batch.
  store.build(2);
  store.add(voxel(20, 1, 3), 20, 3);
  EXPECT_TRUE(stored(store, 20));
  EXPECT_EQ(warnings(capture), 1u);
}

TEST(Livodish, AClearedStoreFillsAgain) {
  Livodish store(2, 3.0f, 0.05f);
  store.add(voxel(1), 1, 1);
  store.add(voxel(2), 2, 1);
  store.build(1);
  store.clear();
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(store.get_map().empty());
  EXPECT_FALSE(stored(store, 1));

  Capture capture;
  for (std::uint32_t key = 5; key <= 7; ++key) store.add(voxel(key), key, 2);
  store.build(2);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_FALSE(stored(store, 5));  // the oldest slot was overwritten, as in a new store
  EXPECT_TRUE(stored(store, 6));
  EXPECT_TRUE(stored(store, 7));
  EXPECT_EQ(warnings(capture), 0u);
}

// Every key that is found has a slot of its own, every occupied slot is found by its key,
// and the store never holds more than its capacity, whatever mix of operations ran.
TEST(Livodish, IndexAndSlotsAgreeUnderRandomOperations) {
  constexpr std::size_t kCapacity = 16;
  constexpr std::uint32_t kKeys = 60;
  Livodish store(kCapacity, 3.0f, 0.05f);
  Capture capture;  // keeps the exhaustion warnings off the console
  std::mt19937 rng(2024);
  std::uint64_t stamp = 1;
  for (int step = 0; step < 20000; ++step) {
    const auto action = rng() % 100;
    if (action < 85) {
      const auto k = static_cast<std::uint32_t>(rng() % kKeys);
      store.add(voxel(k, 1 + rng() % 4, stamp), k * 2246822519u, stamp);
    } else if (action < 99) {
      store.build(++stamp);
    } else {
      store.clear();
    }

    const auto means = store.get_map();
    ASSERT_LE(store.size(), kCapacity);
    ASSERT_EQ(means.size(), store.size());
    std::size_t found = 0;
    for (std::uint32_t k = 0; k < kKeys; ++k) {
      const std::uint32_t key = k * 2246822519u;
      const auto d = store.find(key);
      if (!d) continue;
      ++found;
      // Merges of a key blend equal means, so the mean still names the key.
      ASSERT_EQ(d->mean, voxel(k).mean) << step;
      ASSERT_EQ(std::count(means.begin(), means.end(), d->mean), 1) << step;
    }
    ASSERT_EQ(found, means.size()) << step;
  }
}

}  // namespace
}  // namespace quarn::localmap
