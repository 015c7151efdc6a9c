#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "quarn/localmap/key_index.hpp"
#include "quarn/voxel_distribution.hpp"

namespace quarn::localmap {

// The bounded voxel store of the CPU map: a fixed number of slots, found by voxel key.
// A present key merges (VoxelDistribution::update); a new key takes the next free slot
// while there is one. Once full, new keys overwrite slots in a replacement order that
// `build` ranks after each insertion batch (longest without update per point first); a
// batch that needs more replacements than there are slots drops the rest with a warning.
//
// Not thread-safe: one owner. `build` runs its ranking on the process-wide worker pool.
class Livodish {
 public:
  // Throws ostrel_core::Error for a capacity of 0 or a sensitivity that is not finite and
  // positive. `distance_limit` is passed to every merge as its last argument.
  Livodish(std::size_t capacity, float sensitivity, float distance_limit);

  void add(const VoxelDistribution& distribution, std::uint32_t key, std::uint64_t stamp);

  // A copy of the key's distribution; nothing when the key is absent.
  std::optional<VoxelDistribution> find(std::uint32_t key) const;

  // Re-ranks the replacement order and resets the replacement cursor, once the store is
  // full; does nothing before.
  void build(std::uint64_t stamp);

  // Empties the store; it keeps its capacity and fills again from slot 0.
  void clear();

  // The means of the occupied slots, in slot order.
  std::vector<Eigen::Vector3f> get_map() const;

  // Slots filled so far.
  std::size_t size() const { return static_cast<std::size_t>(count_); }
  std::size_t capacity() const { return static_cast<std::size_t>(capacity_); }
  float sensitivity() const { return sensitivity_; }
  float distance_limit() const { return distance_limit_; }

 private:
  struct Slot {
    std::uint64_t occupied = 0;
    std::uint32_t key = 0;
    VoxelDistribution distribution;
  };

  struct RankEntry {
    std::uint64_t slot = 0;
    std::uint64_t age = 0;
    std::uint64_t count = 0;
  };

  static bool replaced_earlier(const RankEntry& a, const RankEntry& b);

  void fill_next_slot(const VoxelDistribution& distribution, std::uint32_t key);
  void replace_ranked_slot(const VoxelDistribution& distribution, std::uint32_t key);

  std::vector<Slot> slots_;
  std::vector<std::optional<std::uint64_t>> order_;
  std::vector<RankEntry> ranking_;
  KeyIndex lookup_;
  std::uint64_t count_ = 0;
  std::uint64_t cursor_ = 0;
  std::uint64_t capacity_;
  float sensitivity_;
  float distance_limit_;
};

}  // namespace quarn::localmap
