#pragma once

#include <cstdint>
#include <optional>

#include "quarn/cell.hpp"

// Coarse cells of edge `factor` fine cells, and the walk over the fine cells of one of them.
namespace quarn {

// The largest factor whose cube still fits a signed 32-bit count.
inline constexpr std::int32_t kMaxCoarseFactor = 1290;

// Throws BrokenInvariant unless 1 ≤ factor ≤ kMaxCoarseFactor ("Factor must be positive."
// for a factor ≤ 0).
void check_coarse_factor(std::int32_t factor);

// ⌊cell / factor⌋ per axis (floor division). The factor must be valid.
Cell coarse_cell(const Cell& cell, std::int32_t factor);

// The lowest fine cell of a coarse cell: factor × coarse per axis, wrapping.
Cell lowest_fine_cell(const Cell& coarse, std::int32_t factor);

// The index-th fine cell of the coarse cell whose lowest fine cell is `base`, x fastest:
// base + (i mod f, (i mod f²) div f, i div f²), wrapping. Requires 0 ≤ index < f³.
Cell fine_cell(const Cell& base, std::int32_t factor, std::int32_t index);

// Lists the f³ fine cells of the coarse cell of edge f that contains a given cell.
class EncompassingVoxelIter {
 public:
  EncompassingVoxelIter(const Cell& base, std::int32_t factor);

  // The next fine cell, or nothing once all f³ have been listed.
  std::optional<Cell> next();

  const Cell& base() const { return base_; }
  std::int32_t factor() const { return factor_; }
  std::int32_t index() const { return index_; }
  std::int32_t total() const { return total_; }

 private:
  Cell base_;
  std::int32_t factor_;
  std::int32_t index_ = 0;
  std::int32_t total_;
};

// The iterator over the coarse cell of edge `factor` that contains `cell`. A factor ≤ 0 is
// the broken invariant "Factor must be positive."; one above kMaxCoarseFactor is one too.
EncompassingVoxelIter encompassing_voxel_iter(const Cell& cell, std::int32_t factor);

}  // namespace quarn
