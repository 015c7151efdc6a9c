/*
 * Implements the key index over one power-of-two table. An entry whose value is the vacant marker
 * is empty, so stored values must differ from that marker. Probing walks forward from the mixed
 * key's home slot, wrapping with the mask, until it meets the key or a vacant entry.
 */
#include "quarn/localmap/key_index.hpp"

#include <bit>
#include <limits>
#include <stdexcept>

#include "ostrel_core/error.hpp"
#include "ostrel_core/hash_mix.hpp"

namespace quarn::localmap {
namespace {

std::size_t table_size_for(std::size_t max_keys) {
  // At most two thirds full keeps linear probes short.
  if (max_keys > std::numeric_limits<std::size_t>::max() / 4) throw std::length_error("voxel key index too large");
  // Example: 100000 keys need at least 150001 entries, which round up to 262144, so the table is
  // at most about 38% full. The max/4 guard keeps 1.5·k + 1 and the rounding from overflowing.
  return std::bit_ceil(std::max<std::size_t>(8, max_keys + max_keys / 2 + 1));
}

}  // namespace

KeyIndex::KeyIndex(std::size_t max_keys)
    : table_(table_size_for(max_keys)), mask_(table_.size() - 1), max_keys_(max_keys) {}

std::size_t KeyIndex::home(std::uint32_t key) const {
  return static_cast<std::size_t>(ostrel_core::avalanche_mix(key)) & mask_;
}

std::optional<std::uint64_t> KeyIndex::find(std::uint32_t key) const {
  // The loop always ends, because the table is larger than max_keys and so holds at least one
  // vacant entry.
  for (std::size_t i = home(key);; i = (i + 1) & mask_) {
    const Entry& entry = table_[i];
    if (entry.value == kVacant) return std::nullopt;
    if (entry.key == key) return entry.value;
  }
}

void KeyIndex::insert(std::uint32_t key, std::uint64_t value) {
  for (std::size_t i = home(key);; i = (i + 1) & mask_) {
    Entry& entry = table_[i];
    if (entry.value == kVacant) {
      // Only a new key counts against the limit; replacing a value never throws.
      if (size_ >= max_keys_) throw ostrel_core::BrokenInvariant("voxel key index is full");
      entry = {key, value};
      ++size_;
      return;
    }
    if (entry.key == key) {
      entry.value = value;
      return;
    }
  }
}

bool KeyIndex::erase(std::uint32_t key) {
  std::size_t hole = home(key);
  for (;; hole = (hole + 1) & mask_) {
    if (table_[hole].value == kVacant) return false;
    if (table_[hole].key == key) break;
  }
  // Backward-shift deletion: pull later entries of the probe run into the hole unless
  // their home lies cyclically within (hole, current], so no tombstones are needed.
  for (std::size_t current = (hole + 1) & mask_; table_[current].value != kVacant; current = (current + 1) & mask_) {
    const std::size_t wanted = home(table_[current].key);
    // Example with a table of 8: with the hole at 2, an entry at 4 with home 3 stays, and one with
    // home 1 moves into 2. Wrapped around, with the hole at 6, an entry at 1 with home 5 moves,
    // and one with home 0 stays.
    const bool stays = hole <= current ? (hole < wanted && wanted <= current) : (hole < wanted || wanted <= current);
    if (!stays) {
      table_[hole] = table_[current];
      hole = current;
    }
  }
  table_[hole] = Entry{};
  --size_;
  return true;
}

void KeyIndex::clear() {
  std::fill(table_.begin(), table_.end(), Entry{});
  size_ = 0;
}

}  // namespace quarn::localmap
