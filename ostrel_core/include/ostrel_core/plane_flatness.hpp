#pragma once

namespace ostrel_core {

// How flat a neighbourhood of the voxel maps must be for its plane fit: the smallest eigenvalue
// λ0 of its covariance, the spread across the plane, may be at most this fraction of the middle
// one λ1, the spread along the plane's narrower direction (a thickness of at most √0.03, about
// 17 %, of that width, in standard deviations). Measured with lidar range noise of 1 to 1.5 cm
// at map resolutions of 25 cm to 1 m, real walls, floors and faces of objects stay well inside
// it, while a corner, an edge or a blob whose tilted "plane" would pull the point-to-plane
// optimum off the true pose does not: with λ0 / λ2 ≤ 0.5 a vehicle standing still was placed
// 5 to 7 cm from where it stood. Judging λ0 against λ1 rather than the largest λ2 also refuses
// a long narrow neighbourhood (an edge), which is thin compared with its length but not across
// its width, and whose normal is therefore ill-defined.
inline constexpr float kPlaneFlatness = 0.03f;

// The eigenvalue routine leaves a spread that is truly zero at up to about 2e-4 of the largest
// eigenvalue; a middle eigenvalue below this fraction of the largest is such a zero: the points
// lie on a line, and any direction across it could be the normal.
inline constexpr float kLineSpread = 1e-3f;

// Whether a neighbourhood whose covariance has the eigenvalues smallest ≤ middle ≤ largest is
// flat enough to have a plane. NaN never passes.
constexpr bool is_flat(float smallest, float middle, float largest, float flatness = kPlaneFlatness) {
  return middle > kLineSpread * largest && smallest <= flatness * middle;
}

}  // namespace ostrel_core
