/*
 * Tests the lifecycle of the process map and its table rebuild kernel. `map_sizes` rounds a
 * capacity up to a power-of-two pool with a table twice as large, and `init_map` validates its
 * arguments and allocates the buffers counted by `get_used_memory`. A failed argument check or
 * device refusal must release anything half-built and leave the installed map in place. A failure
 * inside `with_map_lock` poisons the lock only when it happens mid-rewrite. The last test drives
 * the hashmap_init and rebuild kernels directly on colliding keys.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "ostrel_metal/device_faults.hpp"
#include "kernels/common.hpp"
#include "kernels/hashmap.hpp"
#include "map/gpu_map.hpp"
#include "map/gpu_phase.hpp"
#include "map/map_cell.hpp"
#include "ostrel_metal/map.hpp"
#include "pipeline_set.hpp"
#include "test_support.hpp"

namespace ostrel_metal {
namespace {

using buffer::MetalBuffer;
using compute::DeviceFault;
using compute::ScopedDeviceFault;
using testing::error_of;

// Per table slot a key and a pool slot; per pool slot a 112-byte voxel record (distribution
// and cell) and its key; nine one-element buffers.
constexpr std::size_t map_bytes(std::uint32_t dist_cap) { return 8 * (2 * dist_cap) + 116 * dist_cap + 56; }

TEST(MapSizes, PowerOfTwoPoolAndTwiceTheTable) {
  struct Case {
    std::size_t capacity;
    MapSizes sizes;
  };
  const Case cases[] = {
      {1, {1, 2}},
      {2, {2, 4}},
      {3, {4, 8}},
      {100000, {131072, 262144}},
      {131072, {131072, 262144}},
      {131073, {262144, 524288}},
      {kMaxMapCapacity, {1u << 30, 1u << 31}},
  };
  // The pool is the capacity rounded up to a power of two (3 → 4, 100000 → 131072, 131073 →
  // 262144), and the table is twice the pool.
  for (const Case& c : cases) EXPECT_EQ(map_sizes(c.capacity), c.sizes) << c.capacity;
  EXPECT_EQ(error_of([] { map_sizes(0); }), "capacity must be > 0");
  EXPECT_EQ(error_of([] { map_sizes(kMaxMapCapacity + 1); }), "capacity must be at most 1073741824 (got 1073741825)");
  // Without the limit the table size would wrap to 0 in 32 bits.
  EXPECT_NE(error_of([] { map_sizes(std::size_t{1} << 31); }), "");
}

class MapStore : public ::testing::Test {
 protected:
  void SetUp() override { cleanup_map(); }
  void TearDown() override { cleanup_map(); }
  stream::Stream stream_;
};

TEST_F(MapStore, InitCountsItsBuffersAndCleanupReleasesThem) {
  // The baseline is read after `SetUp` cleared any map, so the only expected difference is the
  // map's own buffers.
  const std::size_t before = get_used_memory();
  EXPECT_FALSE(has_map());
  init_map(stream_, 3, false, 0.5f, 10.0f, 0.0f);
  EXPECT_TRUE(has_map());
  EXPECT_EQ(get_map_size(), 0u);
  EXPECT_TRUE(get_map().empty());
  // A capacity of 3 rounds up to a pool of 4.
  EXPECT_EQ(get_used_memory(), before + map_bytes(4));

  // A second map replaces the first whole.
  init_map(stream_, 100, true, 1.0f, 1.0f, 2.0f);
  // The total is the new map's size alone (capacity 100 → pool 128), so the first map's buffers
  // were released.
  EXPECT_EQ(get_used_memory(), before + map_bytes(128));

  cleanup_map();
  EXPECT_FALSE(has_map());
  EXPECT_EQ(get_used_memory(), before);
  // A second cleanup with no map installed is a no-op.
  cleanup_map();
  EXPECT_EQ(get_used_memory(), before);
  EXPECT_EQ(get_map_size(), 0u);
  EXPECT_TRUE(get_map().empty());
}

TEST_F(MapStore, BadArgumentsFailAndLeaveTheMapInPlace) {
  init_map(stream_, 8, false, 0.5f, 10.0f, 0.0f);
  const std::size_t with_map = get_used_memory();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::size_t capacity;
    float resolution;
    float sensitivity;
    std::string message;
  };
  const Case cases[] = {
      {0, 0.5f, 10.0f, "capacity must be > 0"},
      {kMaxMapCapacity + 1, 0.5f, 10.0f, "capacity must be at most 1073741824 (got 1073741825)"},
      {8, 0.0f, 10.0f, "resolution must be finite and > 0 (got 0)"},
      {8, -0.5f, 10.0f, "resolution must be finite and > 0 (got -0.5)"},
      {8, nan, 10.0f, "resolution must be finite and > 0 (got nan)"},
      {8, inf, 10.0f, "resolution must be finite and > 0 (got inf)"},
      {8, 0.5f, 0.0f, "distribution update sensitivity must be finite and > 0 (got 0)"},
      {8, 0.5f, nan, "distribution update sensitivity must be finite and > 0 (got nan)"},
  };
  for (const Case& c : cases) {
    // Each failure is checked for leaving the earlier map installed and the memory count
    // unchanged.
    EXPECT_EQ(error_of([&] { init_map(stream_, c.capacity, false, c.resolution, c.sensitivity, 0.0f); }), c.message);
    EXPECT_TRUE(has_map());
    EXPECT_EQ(get_used_memory(), with_map);
  }
}

TEST_F(MapStore, DeviceRefusalsFailInitAndReleaseWhatWasBuilt) {
  init_map(stream_, 8, false, 0.5f, 10.0f, 0.0f);
  const std::size_t with_map = get_used_memory();
  for (const std::uint32_t granted : {0u, 3u, 12u}) {
    // The device hands out `granted` buffers before refusing. Cases 0, 3 and 12 make init fail at
    // different points, and memory must return to the level with only the first map.
    const ScopedDeviceFault refuse(DeviceFault::NoBuffer, granted);
    EXPECT_EQ(error_of([&] { init_map(stream_, 16, false, 0.5f, 10.0f, 0.0f); }), "Failed to create buffer")
        << granted << " buffers granted";
    EXPECT_EQ(get_used_memory(), with_map);
  }
  {
    const ScopedDeviceFault refuse(DeviceFault::NoCommandBuffer);
    EXPECT_EQ(error_of([&] { init_map(stream_, 16, false, 0.5f, 10.0f, 0.0f); }), "cb");
  }
  {
    const ScopedDeviceFault refuse(DeviceFault::NoEncoder);
    EXPECT_EQ(error_of([&] { init_map(stream_, 16, false, 0.5f, 10.0f, 0.0f); }), "enc");
  }
  EXPECT_EQ(get_used_memory(), with_map);
  // None of these touched the installed map or its lock.
  EXPECT_TRUE(has_map());
  // The installed map is still the empty one from the start of the test.
  EXPECT_EQ(get_map_size(), 0u);
}

TEST_F(MapStore, FailuresThatLeaveTheMapConsistentDoNotPoisonTheLock) {
  init_map(stream_, 8, false, 0.5f, 10.0f, 0.0f);
  // The throw happens without `rewriting` set, so the map is still consistent and the lock stays
  // usable.
  EXPECT_EQ(error_of([] { with_map_lock([](MapAccess&) { throw ostrel_core::Error("Map not initialised"); }); }),
            "Map not initialised");
  EXPECT_FALSE(map_cell().is_poisoned());
  EXPECT_TRUE(has_map());
}

TEST(MapStoreDeathTest, FailureWhileRewritingPoisonsTheLockForGood) {
  // The poisoned lock lives in process-wide state, so the test runs in a child process and cannot
  // affect later tests. The threadsafe style re-executes the test binary for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const stream::Stream stream;
        init_map(stream, 8, false, 0.5f, 10.0f, 0.0f);
        try {
          with_map_lock([](MapAccess& access) {
            // Setting `rewriting` marks the map as possibly half-rewritten. A throw from this
            // point on poisons the lock.
            access.rewriting = true;
            throw ostrel_core::Error("failed half-way");
          });
        } catch (const ostrel_core::Error&) {
        }
        const bool refused = error_of([] { get_map_size(); }) == "poisoned lock: another thread failed while holding it";
        // Leaving runs the exit handler, which must not throw on the poisoned lock.
        std::exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Table rebuild over a full pool whose keys all start probing at the same table slot.
TEST(HashTable, FullPoolOfCollidingKeysIsFoundAfterRebuild) {
  const stream::Stream stream;
  constexpr std::uint32_t dist_cap = 8;
  constexpr std::uint32_t table_cap = 16;
  std::vector<std::int32_t> colliding;
  // Scans keys upward until 8 of them share home slot 5 in a table of 16, so every insertion must
  // probe past the keys placed before it.
  for (std::int32_t key = 1; colliding.size() < dist_cap; ++key) {
    if ((kernels::hash_fn(key) & (table_cap - 1)) == 5) colliding.push_back(key);
  }
  MetalBuffer table_keys(stream, 4, table_cap);
  MetalBuffer table_vals(stream, 4, table_cap);
  MetalBuffer dist_keys(stream, 4, dist_cap);
  // The pool slot of each key is its index in `colliding`, which is the value that lookups are
  // expected to return.
  std::ranges::copy(colliding, dist_keys.elements<std::int32_t>().begin());

  const PipelineSet& pipelines = ensure_pipelines(stream.device());
  // Twice, so that the second rebuild starts from a full table rather than fresh memory.
  for (int round = 0; round < 2; ++round) {
    GpuPhase phase(stream, pipelines);
    namespace init = kernels::hashmap_init_args;
    namespace rebuild = kernels::rebuild_hashmap_keyed_args;
    phase.kernel(KernelSlot::hashmap_init)
        .buffer(init::table_keys, table_keys)
        .value(init::capacity, table_cap)
        .dispatch(table_cap)
        .barrier();
    phase.kernel(KernelSlot::rebuild_hashmap_keyed)
        .buffer(rebuild::table_keys, table_keys)
        .buffer(rebuild::table_vals, table_vals)
        .buffer(rebuild::dist_keys, dist_keys)
        .value(rebuild::valid_size, dist_cap)
        .value(rebuild::table_cap, table_cap)
        .dispatch(dist_cap);
    phase.commit_and_wait();
  }

  std::int32_t* keys = table_keys.elements<std::int32_t>().data();
  const std::uint32_t* vals = table_vals.elements<std::uint32_t>().data();
  for (std::uint32_t slot = 0; slot < dist_cap; ++slot) {
    EXPECT_EQ(kernels::hashmap_lookup(keys, vals, table_cap, colliding[slot]), slot);
  }
  // Exactly 8 of the 16 slots are filled, so each key was stored once, even on the round that
  // started from an already full table.
  EXPECT_EQ(std::count(keys, keys + table_cap, kernels::EMPTY_KEY), table_cap - dist_cap);
  // The probe key is larger than every stored key (`colliding` ascends), so it cannot be among
  // them and must be reported missing after walking the colliding chain.
  EXPECT_EQ(kernels::hashmap_lookup(keys, vals, table_cap, colliding.back() + 1000003), kernels::NOT_FOUND);
}

}  // namespace
}  // namespace ostrel_metal
