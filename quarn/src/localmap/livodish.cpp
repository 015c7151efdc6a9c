/*
 * Keeps each voxel in one of a fixed number of slots, with a key index from voxel key to slot.
 * Slots fill in order 0, 1, … until all are taken. From then on, a new key overwrites the slot
 * that `order_` names at `cursor_`, and `build` rewrites `order_` from a ranking of every slot, so
 * the `add` calls of one batch must come before its `build`. Filled slots stay occupied until
 * `clear`.
 */
#include "quarn/localmap/livodish.hpp"

#include <cmath>

#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/pool.hpp"

namespace quarn::localmap {
namespace {

constexpr std::string_view kLogTarget = "quarn::localmap";

std::size_t checked_capacity(std::size_t capacity) {
  if (capacity == 0) throw ostrel_core::Error("Map capacity must be at least 1.");
  return capacity;
}

float checked_sensitivity(float sensitivity) {
  if (!(std::isfinite(sensitivity) && sensitivity > 0.0f)) {
    throw ostrel_core::Error::format("Map sensitivity must be finite and positive, got {}.", sensitivity);
  }
  return sensitivity;
}

}  // namespace

Livodish::Livodish(std::size_t capacity, float sensitivity, float distance_limit)
    : slots_(checked_capacity(capacity)),
      order_(capacity),
      ranking_(capacity),
      lookup_(capacity),
      capacity_(capacity),
      sensitivity_(checked_sensitivity(sensitivity)),
      distance_limit_(distance_limit) {}

void Livodish::add(const VoxelDistribution& distribution, std::uint32_t key, std::uint64_t stamp) {
  if (const auto index = lookup_.find(key)) {
    Slot& slot = slots_[*index];
    // An index entry always points at a filled slot; an empty one means the index and the slots
    // disagree.
    if (slot.occupied == 0) throw ostrel_core::BrokenInvariant("unresolved ref");
    slot.distribution.update(distribution, stamp, sensitivity_, distance_limit_);
    return;
  }
  if (count_ < capacity_) {
    fill_next_slot(distribution, key);
  } else {
    replace_ranked_slot(distribution, key);
  }
}

void Livodish::fill_next_slot(const VoxelDistribution& distribution, std::uint32_t key) {
  if (count_ >= slots_.size() || count_ >= order_.size()) {
    throw ostrel_core::BrokenInvariant("map must have been unexpectedly cleared before");
  }
  slots_[count_] = Slot{1, key, distribution};
  // Before the first ranking, the replacement order is simply the fill order.
  order_[count_] = count_;
  lookup_.insert(key, count_);
  ++count_;
}

void Livodish::replace_ranked_slot(const VoxelDistribution& distribution, std::uint32_t key) {
  if (cursor_ >= capacity_) {
    // Every slot has already been overwritten since the last ranking.
    ostrel_core::log::warn(kLogTarget, "Replacing too many points inside LRU Cache. Increase the map capacity!");
    return;
  }
  const auto index = order_[cursor_];
  if (!index) throw ostrel_core::BrokenInvariant("none at cursor but full map");
  ++cursor_;

  Slot& slot = slots_[*index];
  if (slot.occupied == 0) throw ostrel_core::BrokenInvariant("unresolved ref");
  // The old key is erased before the new one is inserted, because the index already holds
  // `capacity` keys and insert would throw on a full index.
  if (!lookup_.erase(slot.key)) throw ostrel_core::BrokenInvariant("voxel not found in lookup");
  slot.key = key;
  // The incoming record replaces the old one whole; nothing of the evicted voxel is kept.
  slot.distribution = distribution;
  lookup_.insert(key, *index);
}

std::optional<VoxelDistribution> Livodish::find(std::uint32_t key) const {
  const auto index = lookup_.find(key);
  if (!index) return std::nullopt;
  const Slot& slot = slots_[*index];
  if (slot.occupied == 0) return std::nullopt;
  return slot.distribution;
}

bool Livodish::replaced_earlier(const RankEntry& a, const RankEntry& b) {
  // Empty voxels go first; the others by descending age per point, compared as exact
  // cross products. Equal ranks fall back on the slot number, so that the replacement
  // order does not depend on how the parallel sort splits its work.
  if ((a.count == 0) != (b.count == 0)) return a.count == 0;
  if (a.count != 0) {
    // 128-bit products compare age_a/count_a with age_b/count_b exactly, without division or
    // 64-bit overflow. Example: age 10 with 2 points (5 per point) against age 6 with 1 point
    // gives 10·1 < 6·2, so the second is replaced earlier.
    const unsigned __int128 left = static_cast<unsigned __int128>(a.age) * b.count;
    const unsigned __int128 right = static_cast<unsigned __int128>(b.age) * a.count;
    if (left != right) return left > right;
  }
  return a.slot < b.slot;
}

void Livodish::build(std::uint64_t stamp) {
  // Before the store is full no slot is ever replaced, so there is nothing to rank.
  if (count_ < capacity_) return;
  cursor_ = 0;
  ostrel_core::pool::for_each_index(ranking_.size(), [&](std::size_t position) {
    const auto index = order_[position];
    if (!index) return;
    const VoxelDistribution& voxel = slots_[*index].distribution;
    // An age of 0 covers a voxel touched by this very scan; a stamp older than the voxel's also
    // clamps to 0.
    const std::uint64_t age = stamp > voxel.last_scan ? stamp - voxel.last_scan : 0;
    ranking_[position] = RankEntry{*index, age, voxel.point_count};
  });
  ostrel_core::pool::parallel_sort(ranking_.begin(), ranking_.end(), &Livodish::replaced_earlier);
  ostrel_core::pool::for_each_index(ranking_.size(),
                                    [&](std::size_t position) { order_[position] = ranking_[position].slot; });
}

void Livodish::clear() {
  // Back to the state of a new store, so that it fills again; the ranking scratch is
  // overwritten by the next ranking.
  std::fill(slots_.begin(), slots_.end(), Slot{});
  std::fill(order_.begin(), order_.end(), std::nullopt);
  lookup_.clear();
  count_ = 0;
  cursor_ = 0;
}

std::vector<Eigen::Vector3f> Livodish::get_map() const {
  std::vector<Eigen::Vector3f> means;
  means.reserve(static_cast<std::size_t>(count_));
  // Slots fill from 0 upward and only clear empties them, so the occupied slots are exactly the
  // first count_ slots.
  for (const Slot& slot : slots_) {
    if (slot.occupied != 0) means.push_back(slot.distribution.mean);
  }
  return means;
}

}  // namespace quarn::localmap
