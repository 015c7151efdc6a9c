#pragma once

#include <cstdint>

// Edits of the map's hash table in place, for insertions that change a few pool slots: the
// table then holds the same entries as a rebuild from the pool keys would, in positions that
// may differ where keys collide. Lookups match key and cell, and a cell has at most one pool
// slot, so they find the same voxels either way.
namespace ostrel_metal {

struct HashTable {
  std::int32_t* keys;
  std::uint32_t* vals;
  std::uint32_t mask;  // slots − 1, a power of two minus one
};

// Enters key → pool slot at the first free position of the key's probe chain. The table must
// have a free position (it is at most half full).
void table_insert(const HashTable& table, std::int32_t key, std::uint32_t pool_slot);

// Removes the entry key → pool slot and closes the gap by moving later entries of the run back,
// so that every entry stays reachable from its hash position without crossing a free one.
// Throws ostrel_core::BrokenInvariant when the table has no such entry.
void table_erase(const HashTable& table, std::int32_t key, std::uint32_t pool_slot);

}  // namespace ostrel_metal
