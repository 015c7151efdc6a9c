#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"
#include "quarn/localmap/livodish.hpp"
#include "quarn/plane.hpp"

namespace quarn {

// A neighbourhood kind. The map keeps the value it was built with; its plane fits always
// visit the 27 cells around a point.
enum class IVoxNearbyType : std::uint8_t { Center = 0, Nearby6 = 1, Nearby18 = 2, Nearby26 = 3 };

inline constexpr std::string_view kIVoxNearbyTypeDescription = "enum IVoxNearbyType";

// A voxel map of Gaussian distributions in processor memory, held in a bounded store.
//
// Not thread-safe: its owner serialises every call. `add` sorts on the process-wide
// worker pool.
class IVoxHashMap {
 public:
  // Capacity 100000, kind Nearby18, resolution 0.2 m, sensitivity 3.
  IVoxHashMap();
  // Throws ostrel_core::Error for a capacity of 0, or a resolution or sensitivity that is
  // not finite and positive.
  IVoxHashMap(std::size_t capacity, IVoxNearbyType nearby, float resolution, float sensitivity);

  // Inserts a scan at `pose` (world ← sensor): identical world points form one
  // distribution, each distribution merges into or takes the voxel of its mean's cell, and
  // the store then re-ranks. Points whose world coordinates are not finite are skipped
  // (logged, rate-limited).
  void add(std::span<const ostrel_core::PointXYZIT> points, const ostrel_core::RigidPose& pose);

  // Empties the store; the insertion count, resolution and kind stay.
  void clear();

  // The means of all stored voxels.
  std::vector<Eigen::Vector3f> get_entire_map() const;

  // The plane through the voxels of the 27 cells around a world point, or nothing when
  // they are too few (fewer than 3 points), too small, too isotropic or degenerate, or
  // when the point is not finite.
  std::optional<Plane> plane_fit_from_distributions(const Eigen::Vector3f& point) const;

  // The same fit over the 27 coarse cells (edge `factor` cells) around the point's coarse
  // cell. A factor ≤ 0 is the broken invariant "Factor must be positive."; factors above
  // kMaxCoarseFactor are rejected too. Factor 1 equals plane_fit_from_distributions.
  std::optional<Plane> plane_fit_from_distributions_lower_res(const Eigen::Vector3f& point,
                                                              std::int32_t factor) const;

  std::uint64_t insert_count() const { return insert_count_; }
  float resolution() const { return resolution_; }
  float inv_resolution() const { return inv_resolution_; }
  IVoxNearbyType nearby() const { return nearby_; }
  const localmap::Livodish& store() const { return store_; }

 private:
  struct ScanRecord {
    float x;
    float y;
    float z;
    std::int32_t sort_key;
  };

  localmap::Livodish store_;
  std::uint64_t insert_count_ = 0;
  float inv_resolution_;
  float resolution_;
  IVoxNearbyType nearby_;
  // Reused by every `add`, so that a scan allocates only when it is larger than all before.
  std::vector<ScanRecord> scratch_;
};

}  // namespace quarn
