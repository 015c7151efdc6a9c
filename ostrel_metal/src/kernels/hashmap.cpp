#include "kernels/hashmap.hpp"

#include "compute/kernel.hpp"
#include "kernels/common.hpp"
#include "kernels/pieces.hpp"

namespace ostrel_metal::kernels {
namespace {

// One thread per table slot: marks the slot free.
struct HashmapInit {
  static constexpr std::size_t threads_per_task = compute::kLightThreadsPerTask;

  explicit HashmapInit(const compute::KernelArguments& args)
      : table_keys(args.buffer<std::int32_t>(hashmap_init_args::table_keys)),
        capacity(args.value<std::uint32_t>(hashmap_init_args::capacity)) {}

  void operator()(std::uint32_t idx) const {
    if (idx >= capacity) return;
    std::atomic_ref<std::int32_t>(table_keys[idx]).store(EMPTY_KEY, std::memory_order_relaxed);
  }

  std::int32_t* table_keys;
  std::uint32_t capacity;
};

// One thread per pool slot: enters the slot's key into the table, probing linearly from its
// hash. The table has twice the pool's slots, so a free one is always found. A slot is taken
// only when free: pool slots whose voxels share a key (distinct cells with an equal hash)
// each keep their own entry, one after the other along the probe chain.
struct RebuildHashmapKeyed {
  explicit RebuildHashmapKeyed(const compute::KernelArguments& args)
      : table_keys(args.buffer<std::int32_t>(rebuild_hashmap_keyed_args::table_keys)),
        table_vals(args.buffer<std::uint32_t>(rebuild_hashmap_keyed_args::table_vals)),
        dist_keys(args.buffer<const std::int32_t>(rebuild_hashmap_keyed_args::dist_keys)),
        valid_size(args.value<std::uint32_t>(rebuild_hashmap_keyed_args::valid_size)),
        mask(args.value<std::uint32_t>(rebuild_hashmap_keyed_args::table_cap) - 1) {}

  void operator()(std::uint32_t idx) const {
    if (idx >= valid_size) return;
    const std::int32_t key = dist_keys[idx];
    if (key == EMPTY_KEY) return;
    std::uint32_t slot = hash_fn(key) & mask;
    while (true) {
      std::int32_t expected = EMPTY_KEY;
      if (std::atomic_ref<std::int32_t>(table_keys[slot])
              .compare_exchange_strong(expected, key, std::memory_order_relaxed, std::memory_order_relaxed)) {
        table_vals[slot] = idx;
        return;
      }
      slot = (slot + 1) & mask;
    }
  }

  std::int32_t* table_keys;
  std::uint32_t* table_vals;
  const std::int32_t* dist_keys;
  std::uint32_t valid_size;
  std::uint32_t mask;
};

constexpr std::string_view kRelies[] = {"common"};
constexpr compute::KernelEntry kKernels[] = {
    {"hashmap_init", &compute::run_per_thread<HashmapInit>},
    {"rebuild_hashmap_keyed", &compute::run_per_thread<RebuildHashmapKeyed>},
};

}  // namespace

const compute::ShaderPiece& hashmap_piece() {
  static const compute::ShaderPiece piece{"hashmap", kRelies, kKernels};
  return piece;
}

}  // namespace ostrel_metal::kernels
