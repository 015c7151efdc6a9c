#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "ostrel_core/plane_flatness.hpp"

// The plane fit of the voxel maps: the compute layer's map and the CPU map fit their pooled
// neighbourhoods with this one function, so that both find the same planes.
namespace ostrel_core {

// The plane n · x + d = 0, with a unit normal n.
struct FittedPlane {
  std::array<float, 3> normal;
  float d;
};

// The plane of a neighbourhood of `count` points with this mean and covariance (row-major,
// symmetric). `eigenvalues` are those of `cov`, in any order: each map computes them with its
// own routine, the one its other merge rules use.
//
// The normal is the eigenvector of the smallest eigenvalue λ0: the rows of cov − λ0 I span the
// plane, so their longest cross product is its most reliable direction (of r0 × r1, r1 × r2 and
// r2 × r0, the last of equally long ones). Its sign is the one that product has; the plane
// passes through the mean.
//
// None for fewer than three points, a largest eigenvalue below 1e-9, a neighbourhood that is not
// flat (is_flat with `flatness`), a cross product shorter than 1e-9 (rows too short or too
// nearly parallel to give a direction) or so long that its length overflows, and anything not
// finite: NaN never passes.
std::optional<FittedPlane> fit_plane(std::uint64_t count, const std::array<float, 3>& mean,
                                     const std::array<float, 9>& cov, std::array<float, 3> eigenvalues,
                                     float flatness = kPlaneFlatness);

}  // namespace ostrel_core
