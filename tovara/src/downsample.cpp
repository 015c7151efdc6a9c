#include "tovara/downsample.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "log_target.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/pool.hpp"
#include "tovara/cloud_reader.hpp"
#include "tovara/convert_filter_fold.hpp"
#include "tovara/voxel_medoid.hpp"
#include "radix_sort.hpp"
#include "uninitialized_buffer.hpp"

namespace tovara {
namespace {

namespace pool = ostrel_core::pool;
using ostrel_core::PointXYZIT;
using ostrel_core::PreprocessingParameters;

// Every sort orders packed 64-bit words: a 32-bit rank above the 32-bit position of a point
// in its collect buffer, whose order is the cloud's. The words are distinct, so the order is
// total: ties fall to the earlier point of the cloud and every run gives the same output.
constexpr unsigned kRankShift = 32;
constexpr std::uint64_t kPositionMask = 0xFFFFFFFFu;
constexpr std::size_t kMaxPoints = std::size_t{1} << 32;

// Keys offset to 0 … 2 × kMaxVoxelKey, so that their rank spans 18 bits.
std::uint32_t key_rank(std::int32_t key) { return static_cast<std::uint32_t>(key + kMaxVoxelKey); }

// Ascending with the float order; −0 ranks with +0. Times are never NaN here.
std::uint32_t time_rank(float time) {
  const auto bits = std::bit_cast<std::uint32_t>(time + 0.0f);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

std::uint64_t pack(std::uint32_t rank, std::size_t position) {
  return (std::uint64_t{rank} << kRankShift) | static_cast<std::uint64_t>(position);
}
std::uint32_t rank_of(std::uint64_t word) { return static_cast<std::uint32_t>(word >> kRankShift); }
std::size_t position_of(std::uint64_t word) { return static_cast<std::size_t>(word & kPositionMask); }

using Words = UninitializedBuffer<std::uint64_t>;

// Points per part of the parallel collect.
constexpr std::size_t kCollectPart = 2048;

// The filtered points of a cloud as the parallel collect leaves them: part p holds its
// points, in index order, at the front of its region [p × kCollectPart, …) of the buffer.
template <typename T>
struct Collected {
  UninitializedBuffer<T> buffer;
  std::vector<std::size_t> part_sizes;
  std::vector<std::size_t> part_offsets;  // where each part starts in the joined order
  std::size_t size = 0;
  std::size_t time_drops = 0;  // points the filter dropped for a time that is not finite

  explicit Collected(std::size_t n) : buffer(n), part_sizes((n + kCollectPart - 1) / kCollectPart) {}

  // Calls visit(k, position) on the pool for every collected point, k counting the points
  // in cloud order and `position` being the point's place in the buffer.
  template <typename Visit>
  void for_each(const Visit& visit) const {
    pool::for_each_index(
        part_sizes.size(),
        [&](std::size_t part) {
          for (std::size_t j = 0; j < part_sizes[part]; ++j) visit(part_offsets[part] + j, part * kCollectPart + j);
        },
        1);
  }
};

// Runs fold(begin, end, out, time_drops) → out_end over parts of [0, n) on the pool, each
// part writing into its own region of the buffer (at most one element per index) and
// counting its own time drops. Nothing is moved afterwards: the joined order is kept as
// per-part offsets.
template <typename T, typename Fold>
Collected<T> parallel_collect(std::size_t n, const Fold& fold) {
  Collected<T> collected(n);
  std::atomic<std::size_t> time_drops{0};
  pool::for_each_index(
      collected.part_sizes.size(),
      [&](std::size_t part) {
        const std::size_t begin = part * kCollectPart;
        const std::size_t end = std::min(n, begin + kCollectPart);
        T* first = collected.buffer.data() + begin;
        std::size_t part_time_drops = 0;
        collected.part_sizes[part] = static_cast<std::size_t>(fold(begin, end, first, part_time_drops) - first);
        if (part_time_drops > 0) time_drops.fetch_add(part_time_drops, std::memory_order_relaxed);
      },
      1);
  collected.time_drops = time_drops.load(std::memory_order_relaxed);
  collected.part_offsets.resize(collected.part_sizes.size());
  for (std::size_t part = 0; part < collected.part_sizes.size(); ++part) {
    collected.part_offsets[part] = collected.size;
    collected.size += collected.part_sizes[part];
  }
  return collected;
}

// Every filtered point, ascending by time.
template <ostrel_core::CloudPoint P>
std::vector<PointXYZIT> full_cloud_job(const CloudReader<P>& reader, const PreprocessingParameters& settings,
                                       double scan_stamp) {
  const auto filtered = parallel_collect<PointXYZIT>(
      reader.size(), [&](std::size_t begin, std::size_t end, PointXYZIT* out, std::size_t& time_drops) {
        return convert_filter_fold(reader, begin, end, settings, scan_stamp, out, time_drops);
      });
  Words order(filtered.size);
  filtered.for_each([&](std::size_t k, std::size_t position) {
    order[k] = pack(time_rank(filtered.buffer[position].timestamp), position);
  });
  radix_sort(order, kRankShift);

  std::vector<PointXYZIT> points(filtered.size);
  pool::for_each_index(points.size(), [&](std::size_t i) { points[i] = filtered.buffer[position_of(order[i])]; },
                       4096);
  return points;
}

// Words per part of the run walk.
constexpr std::size_t kRunPart = 4096;

struct Downsampled {
  std::vector<PointXYZIT> points;
  std::size_t time_drops = 0;  // points the filter dropped for a time that is not finite
};

// One medoid per voxel key, ascending by time.
template <ostrel_core::CloudPoint P>
Downsampled voxel_medoid_job(const CloudReader<P>& reader, const PreprocessingParameters& settings,
                             double scan_stamp) {
  const float voxel_size = settings.downsample.voxel_size;
  const auto keyed = parallel_collect<KeyedPoint>(
      reader.size(), [&](std::size_t begin, std::size_t end, KeyedPoint* out, std::size_t& time_drops) {
        return convert_filter_fold(reader, begin, end, settings, scan_stamp, voxel_size, out, time_drops);
      });
  Words by_key(keyed.size);
  keyed.for_each([&](std::size_t k, std::size_t position) {
    by_key[k] = pack(key_rank(keyed.buffer[position].key), position);
  });
  radix_sort(by_key, kRankShift);

  // Maximal runs of equal keys. Each part of the sorted words takes the runs that start in
  // it: first counted, then walked to their ends, which may lie in a later part.
  const std::size_t n = by_key.size();
  const auto starts_run = [&](std::size_t i) { return i == 0 || rank_of(by_key[i]) != rank_of(by_key[i - 1]); };
  const std::size_t parts = (n + kRunPart - 1) / kRunPart;
  std::vector<std::size_t> first_run(parts + 1, 0);
  pool::for_each_index(
      parts,
      [&](std::size_t part) {
        std::size_t runs = 0;
        for (std::size_t i = part * kRunPart; i < std::min(n, (part + 1) * kRunPart); ++i) runs += starts_run(i);
        first_run[part + 1] = runs;
      },
      1);
  for (std::size_t part = 0; part < parts; ++part) first_run[part + 1] += first_run[part];

  // Each medoid as its time above its buffer position.
  Words medoids(first_run[parts]);
  pool::for_each_index(
      parts,
      [&](std::size_t part) {
        std::size_t run = first_run[part];
        for (std::size_t i = part * kRunPart; i < std::min(n, (part + 1) * kRunPart); ++i) {
          if (!starts_run(i)) continue;
          std::size_t end = i + 1;
          while (end < n && !starts_run(end)) ++end;
          const auto point_at = [&](std::size_t j) -> const PointXYZIT& {
            return keyed.buffer[position_of(by_key[i + j])].point;
          };
          const std::size_t position = position_of(by_key[i + medoid_position(end - i, point_at)]);
          medoids[run++] = pack(time_rank(keyed.buffer[position].point.timestamp), position);
        }
      },
      1);
  // Medoids stand in key order here, not cloud order: the positions are sorted as well.
  radix_sort(medoids, 0);

  std::vector<PointXYZIT> points(medoids.size());
  pool::for_each_index(points.size(), [&](std::size_t i) { points[i] = keyed.buffer[position_of(medoids[i])].point; },
                       4096);
  return {std::move(points), keyed.time_drops};
}

// The two jobs of the bypass branch, side by side on the pool; a failure of either comes
// out once both have ended. Both filter the same points: the medoid job's count of time
// drops stands for the cloud.
template <ostrel_core::CloudPoint P>
void filter_downsample_scope(const CloudReader<P>& reader, const PreprocessingParameters& settings, double scan_stamp,
                             std::vector<PointXYZIT>& full_resolution, Downsampled& downsampled) {
  pool::fork_join([&] { full_resolution = full_cloud_job(reader, settings, scan_stamp); },
                  [&] { downsampled = voxel_medoid_job(reader, settings, scan_stamp); });
}

// A time that is not finite places a point nowhere in the scan's span: the point is dropped
// like any other bad datum, and said so, rate-limited.
void warn_time_drops(std::size_t time_drops, double scan_stamp) {
  if (time_drops == 0 || !ostrel_core::log_debouncer::should_log_once_default("skip_point_time_non_finite")) return;
  ostrel_core::log::warn(kLogTarget, "Skipped points with non-finite times: {} in the pointcloud stamped {} s",
                         time_drops, scan_stamp);
}

}  // namespace

template <ostrel_core::CloudPoint P>
std::optional<DecodedCloud> filter_and_downsample(const ostrel_core::PointCloudMessage& message,
                                                  const PreprocessingParameters& settings) {
  const double scan_stamp = message.stamp();
  const CloudReader<P> reader = CloudReader<P>::open(message);
  if (reader.size() > kMaxPoints) {
    throw ostrel_core::Error::format("The point cloud has {} points, more than the {} that can be processed",
                                     reader.size(), kMaxPoints);
  }

  DecodedCloud cloud;
  Downsampled downsampled;
  if (settings.downsample.bypass_output_downsample) {
    cloud.full_resolution_points.emplace();
    filter_downsample_scope(reader, settings, scan_stamp, *cloud.full_resolution_points, downsampled);
  } else {
    downsampled = voxel_medoid_job(reader, settings, scan_stamp);
  }
  warn_time_drops(downsampled.time_drops, scan_stamp);
  cloud.points = std::move(downsampled.points);
  if (cloud.points.empty() || !(cloud.points.back().timestamp > 0.0f)) return std::nullopt;

  cloud.first_time = static_cast<double>(cloud.points.front().timestamp);
  cloud.last_time = static_cast<double>(cloud.points.back().timestamp);
  cloud.frame_id = message.frame_id;
  cloud.stamp_sec = message.stamp_sec;
  cloud.stamp_nanosec = message.stamp_nanosec;
  return cloud;
}

#define TOVARA_INSTANTIATE(P)                                                                                  \
  template std::optional<DecodedCloud> filter_and_downsample<ostrel_core::P>(const ostrel_core::PointCloudMessage&, \
                                                                              const PreprocessingParameters&);
TOVARA_INSTANTIATE(VelodynePoint)
TOVARA_INSTANTIATE(VelodynePointNoIntensity)
TOVARA_INSTANTIATE(OusterPoint)
TOVARA_INSTANTIATE(OusterPointNoIntensity)
TOVARA_INSTANTIATE(LivoxPoint)
TOVARA_INSTANTIATE(LivoxPointNoIntensity)
TOVARA_INSTANTIATE(LivoxMid360Point)
TOVARA_INSTANTIATE(LivoxMid360PointNoIntensity)
TOVARA_INSTANTIATE(RobosensePoint)
TOVARA_INSTANTIATE(RobosensePointNoIntensity)
#undef TOVARA_INSTANTIATE

}  // namespace tovara
