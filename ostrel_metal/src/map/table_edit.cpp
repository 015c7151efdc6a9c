#include "map/table_edit.hpp"

#include "kernels/common.hpp"
#include "ostrel_core/error.hpp"

namespace ostrel_metal {

using kernels::EMPTY_KEY;
using kernels::hash_fn;

void table_insert(const HashTable& table, std::int32_t key, std::uint32_t pool_slot) {
  std::uint32_t pos = hash_fn(key) & table.mask;
  while (table.keys[pos] != EMPTY_KEY) pos = (pos + 1) & table.mask;
  table.keys[pos] = key;
  table.vals[pos] = pool_slot;
}

void table_erase(const HashTable& table, std::int32_t key, std::uint32_t pool_slot) {
  std::uint32_t gap = hash_fn(key) & table.mask;
  while (!(table.keys[gap] == key && table.vals[gap] == pool_slot)) {
    if (table.keys[gap] == EMPTY_KEY) throw ostrel_core::BrokenInvariant("map table lost the entry of a pool slot");
    gap = (gap + 1) & table.mask;
  }
  // Each later entry of the run moves into the gap unless its own hash position lies
  // cyclically after the gap (then the gap would cut it off from its chain's start).
  for (std::uint32_t next = (gap + 1) & table.mask; table.keys[next] != EMPTY_KEY; next = (next + 1) & table.mask) {
    const std::uint32_t home = hash_fn(table.keys[next]) & table.mask;
    const std::uint32_t home_distance = (next - home) & table.mask;
    const std::uint32_t gap_distance = (next - gap) & table.mask;
    if (home_distance < gap_distance) continue;
    table.keys[gap] = table.keys[next];
    table.vals[gap] = table.vals[next];
    gap = next;
  }
  table.keys[gap] = EMPTY_KEY;
}

}  // namespace ostrel_metal
