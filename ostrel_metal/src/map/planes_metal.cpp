#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

#include "kernels/planes.hpp"
#include "map/duration_text.hpp"
#include "map/gpu_map.hpp"
#include "map/gpu_phase.hpp"
#include "map/kernel_pose.hpp"
#include "map/map_cell.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/plane_flatness.hpp"
#include "ostrel_core/pool.hpp"
#include "ostrel_metal/plane_cache.hpp"
#include "ostrel_metal/planes.hpp"
#include "pipeline_set.hpp"

namespace ostrel_metal {

using buffer::MetalBuffer;
using Clock = std::chrono::steady_clock;
using ostrel_core::Error;

namespace {

constexpr std::string_view kLogTarget = "ostrel_metal::map";
constexpr std::size_t kCopyGrain = 2048;

}  // namespace

struct PlaneCacheAccess {
  // Makes the cache ready for a query of `points` points against `map` and binds it to the
  // plane kernel: the fits of another map state are dropped by moving to a new epoch.
  static void bind(PlaneCache& cache, const stream::Stream& stream, std::size_t points, const GpuMap& map,
                   GpuPhase& phase) {
    bool few_fits_expected = false;
    if (!cache.entries_ || cache.entries_->capacity() < points) {
      const std::size_t grown = std::max(points, points + points / 2);
      MetalBuffer entries(stream, sizeof(kernels::CachedPlane), grown);
      MetalBuffer block_records(stream, sizeof(std::uint32_t), grown / kernels::kPlaneBlock + 1);
      // A scan has fewer cells than points; four slots per point keep the table sparse.
      MetalBuffer cell_fits(stream, sizeof(kernels::CellFit), std::bit_ceil(4 * grown));
      MetalBuffer fits(stream, sizeof(std::uint32_t), 1);
      cache.entries_ = std::move(entries);
      cache.block_records_ = std::move(block_records);
      cache.cell_fits_ = std::move(cell_fits);
      cache.fits_ = std::move(fits);
      forget_all(cache);
    } else if (cache.map_version_ != map.version) {
      if (++cache.epoch_ >= kernels::CellFit::kEpochLimit) forget_all(cache);
    } else {
      // A later pass of the same update: the points moved a little since the last query, and
      // when that one needed few fits, so does this one.
      few_fits_expected = cache.fits_->elements<const std::uint32_t>()[0] <= kFewFits;
    }
    cache.map_version_ = map.version;
    cache.fits_->elements<std::uint32_t>()[0] = 0;
    // Expected work of a few dozen microseconds is not worth waking the workers for.
    const std::uint32_t blocks_per_task = few_fits_expected ? std::numeric_limits<std::uint32_t>::max() : 1;
    namespace a = kernels::plane_krnl_args;
    phase.buffer(a::cache, *cache.entries_)
        .value(a::cache_epoch, cache.epoch_)
        .buffer(a::block_records, *cache.block_records_)
        .buffer(a::cell_fits, *cache.cell_fits_)
        .buffer(a::fits, *cache.fits_)
        .value(a::blocks_per_task, blocks_per_task);
  }

  // Clean entries and epoch 1: no stamp of an earlier epoch can come back.
  static void forget_all(PlaneCache& cache) {
    std::memset(cache.entries_->contents(), 0, cache.entries_->byte_length());
    std::memset(cache.cell_fits_->contents(), 0, cache.cell_fits_->byte_length());
    cache.epoch_ = 1;
  }

  static constexpr std::uint32_t kFewFits = 32;
};

void planes_metal(const stream::Stream& stream, const MetalBuffer& cloud, const std::array<double, 3>& imu_position,
                  const types::Quaternion& imu_rotation, const std::array<double, 3>& lidar_to_imu_translation,
                  const types::Quaternion& lidar_to_imu_rotation, std::vector<PointNormal>& planes,
                  MetalBuffer& output, PlaneCache& cache) {
  const Clock::time_point start = Clock::now();
  kernels::PlanesParams params{};
  params.lidar_to_imu_quat = kernel_rotation(lidar_to_imu_rotation, "planes_metal (lidar to IMU)");
  params.lidar_to_imu_pos = kernel_translation(lidar_to_imu_translation, "planes_metal (lidar to IMU)");
  params.pose_quat = kernel_rotation(imu_rotation, "planes_metal (IMU pose)");
  params.pose_pos = kernel_translation(imu_position, "planes_metal (IMU pose)");
  params.flatness_threshold = ostrel_core::kPlaneFlatness;

  with_map_lock([&](MapAccess& access) {
    if (!access.map) throw Error("Map not initialised");
    const GpuMap& map = *access.map;

    const std::size_t count = cloud.len();
    if (count > 0) cloud.check_elem_size(sizeof(kernels::Point));
    if (count > std::numeric_limits<std::uint32_t>::max()) {
      throw Error::format("planes_metal: a cloud of {} points is more than one query takes", count);
    }
    // The kernel may write a record for every point: the buffer must have room for all of
    // them before it runs.
    output.check_elem_size(sizeof(PointNormal));
    if (output.capacity() < count) {
      throw Error::format("planes_metal: the output buffer holds {} records, the cloud has {} points",
                          output.capacity(), count);
    }
    std::uint32_t& out_size = map.out_size.elements<std::uint32_t>()[0];
    out_size = 0;
    params.cloud_size = static_cast<std::uint32_t>(count);
    params.table_cap = map.table_cap;
    params.resolution = map.resolution;

    const Clock::time_point gpu_start = Clock::now();
    if (count > 0) {
      namespace a = kernels::plane_krnl_args;
      GpuPhase phase(stream, ensure_pipelines(stream.device()));
      phase.kernel(KernelSlot::plane_krnl)
          .buffer(a::cloud, cloud)
          .buffer(a::table_keys, map.table_keys)
          .buffer(a::table_vals, map.table_vals)
          .buffer(a::dists, map.dists)
          .buffer(a::out_size, map.out_size)
          .buffer(a::out, output)
          .value(a::params, params);
      PlaneCacheAccess::bind(cache, stream, count, map, phase);
      phase.dispatch(count);
      phase.commit_and_wait();
    }
    const Clock::time_point gpu_end = Clock::now();

    const std::uint32_t records = out_size;
    if (records > output.capacity()) throw ostrel_core::BrokenInvariant("plane records beyond the output buffer");
    const PointNormal* source = output.elements<const PointNormal>().data();
    planes.resize(records);
    PointNormal* target = planes.data();
    ostrel_core::pool::for_each_chunk(records, kCopyGrain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const PointNormal& r = source[i];
        target[i] = PointNormal{r.x, r.y, r.z, r.distance(), r.nx, r.ny, r.nz, 0.0f};
      }
    });
    const Clock::time_point copy_end = Clock::now();

    if (ostrel_core::log::enabled(ostrel_core::log::Level::Info, kLogTarget)) {
      ostrel_core::log::info(kLogTarget, "[Metal] planes: total={}, gpu={}, copy={}, size={}",
                             duration_text(copy_end - start), duration_text(gpu_end - gpu_start),
                             duration_text(copy_end - gpu_end), records);
    }
  });
}

void planes_metal(const stream::Stream& stream, const MetalBuffer& cloud, const std::array<double, 3>& imu_position,
                  const types::Quaternion& imu_rotation, const std::array<double, 3>& lidar_to_imu_translation,
                  const types::Quaternion& lidar_to_imu_rotation, std::vector<PointNormal>& planes,
                  MetalBuffer& output) {
  // A query of its own: the kernel fits every point.
  PlaneCache cache;
  planes_metal(stream, cloud, imu_position, imu_rotation, lidar_to_imu_translation, lidar_to_imu_rotation, planes,
               output, cache);
}

}  // namespace ostrel_metal
