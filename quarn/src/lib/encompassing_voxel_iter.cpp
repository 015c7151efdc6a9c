/*
 * Maps fine voxel cells to the coarse cells of edge `factor` that contain them, and enumerates the
 * f³ fine cells of a coarse cell. Floor division keeps negative cells in the correct coarse cell.
 * Wrapping multiplication and offsets make cells near the ends of the i32 range wrap instead of
 * overflowing. The factor check runs before any f² or f³ is formed.
 */
#include "quarn/encompassing_voxel_iter.hpp"

#include "ostrel_core/error.hpp"

namespace quarn {
namespace {

// Rounds toward negative infinity, unlike `/`: floor_div(-1, 4) gives -1, where -1 / 4 gives 0.
std::int32_t floor_div(std::int32_t value, std::int32_t factor) {
  std::int32_t quotient = value / factor;
  if (value % factor != 0 && value < 0) --quotient;
  return quotient;
}

// Multiplies in unsigned arithmetic, so overflow wraps modulo 2³² instead of being undefined.
std::int32_t wrapping_mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

}  // namespace

void check_coarse_factor(std::int32_t factor) {
  if (factor <= 0) throw ostrel_core::BrokenInvariant("Factor must be positive.");
  // f³ is counted in a signed 32-bit integer.
  if (factor > kMaxCoarseFactor) throw ostrel_core::BrokenInvariant("Factor must be at most 1290.");
}

Cell coarse_cell(const Cell& cell, std::int32_t factor) {
  return {floor_div(cell[0], factor), floor_div(cell[1], factor), floor_div(cell[2], factor)};
}

Cell lowest_fine_cell(const Cell& coarse, std::int32_t factor) {
  return {wrapping_mul(coarse[0], factor), wrapping_mul(coarse[1], factor), wrapping_mul(coarse[2], factor)};
}

// The index runs x fastest, then y, then z: with factor 2, index 5 gives the offsets (1, 0, 1).
Cell fine_cell(const Cell& base, std::int32_t factor, std::int32_t index) {
  const std::int32_t square = factor * factor;
  return offset_cell(base, {index % factor, (index % square) / factor, index / square});
}

EncompassingVoxelIter::EncompassingVoxelIter(const Cell& base, std::int32_t factor)
    : base_(base), factor_(factor), total_(0) {
  check_coarse_factor(factor);
  total_ = factor * factor * factor;
}

std::optional<Cell> EncompassingVoxelIter::next() {
  if (index_ >= total_) return std::nullopt;
  const Cell cell = fine_cell(base_, factor_, index_);
  ++index_;
  return cell;
}

EncompassingVoxelIter encompassing_voxel_iter(const Cell& cell, std::int32_t factor) {
  check_coarse_factor(factor);
  // Near the ends of the i32 range the lowest fine cell lies outside it; it wraps like
  // every other cell.
  return EncompassingVoxelIter(lowest_fine_cell(coarse_cell(cell, factor), factor), factor);
}

}  // namespace quarn
