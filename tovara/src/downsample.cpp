#include "tovara/downsample.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

#include "ostrel_core/pool.hpp"
#include "tovara/cloud_reader.hpp"
#include "tovara/convert_filter_fold.hpp"
#include "tovara/voxel_medoid.hpp"

namespace tovara {
namespace {

namespace pool = ostrel_core::pool;
using ostrel_core::PointXYZIT;
using ostrel_core::PreprocessingParameters;

// Points per part of the parallel collect. The parts' results are joined in index order,
// so the split never shows in the output.
constexpr std::size_t kCollectPart = 2048;

// Runs fold(begin, end, out) → out_end over parts of [0, n) on the pool. Each part writes
// into its own region of `list` (at most one element per index), and the regions are then
// closed up in index order; the list is sized once, so no element allocates.
template <typename T, typename Fold>
void parallel_collect(std::vector<T>& list, std::size_t n, const Fold& fold) {
  list.resize(n);
  const std::size_t parts = (n + kCollectPart - 1) / kCollectPart;
  std::vector<std::size_t> kept(parts);
  pool::for_each_index(
      parts,
      [&](std::size_t part) {
        const std::size_t begin = part * kCollectPart;
        const std::size_t end = std::min(n, begin + kCollectPart);
        T* first = list.data() + begin;
        kept[part] = static_cast<std::size_t>(fold(begin, end, first) - first);
      },
      1);
  std::size_t size = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    const T* first = list.data() + part * kCollectPart;
    // The destination never lies past the source, so a forward copy is safe.
    if (size != part * kCollectPart) std::copy(first, first + kept[part], list.data() + size);
    size += kept[part];
  }
  list.resize(size);
}

std::vector<PointXYZIT> without_indices(const std::vector<IndexedPoint>& list) {
  std::vector<PointXYZIT> points(list.size());
  pool::for_each_index(list.size(), [&](std::size_t i) { points[i] = list[i].point; }, 8192);
  return points;
}

// Every filtered point, ascending by time.
template <ostrel_core::CloudPoint P>
std::vector<PointXYZIT> full_cloud_job(const CloudReader<P>& reader, const PreprocessingParameters& settings,
                                       double scan_stamp) {
  std::vector<IndexedPoint> filtered;
  parallel_collect(filtered, reader.size(), [&](std::size_t begin, std::size_t end, IndexedPoint* out) {
    return convert_filter_fold(reader, begin, end, settings, scan_stamp, out);
  });
  pool::parallel_sort(filtered.begin(), filtered.end(), time_order);
  return without_indices(filtered);
}

// One medoid per voxel key, ascending by time.
template <ostrel_core::CloudPoint P>
std::vector<PointXYZIT> voxel_medoid_job(const CloudReader<P>& reader, const PreprocessingParameters& settings,
                                         double scan_stamp) {
  const float voxel_size = settings.downsample.voxel_size;
  std::vector<KeyedPoint> keyed;
  parallel_collect(keyed, reader.size(), [&](std::size_t begin, std::size_t end, KeyedPoint* out) {
    return convert_filter_fold(reader, begin, end, settings, scan_stamp, voxel_size, out);
  });
  pool::parallel_sort(keyed.begin(), keyed.end(), key_order);

  // Maximal runs of equal keys; run r spans [run_starts[r], run_starts[r + 1]).
  std::vector<std::size_t> run_starts;
  run_starts.reserve(keyed.size() + 1);
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (i == 0 || keyed[i].key != keyed[i - 1].key) run_starts.push_back(i);
  }
  const std::size_t runs = run_starts.size();
  run_starts.push_back(keyed.size());

  std::vector<IndexedPoint> medoids(runs);
  pool::for_each_index(
      runs,
      [&](std::size_t r) {
        const std::span<const KeyedPoint> run(keyed.data() + run_starts[r], run_starts[r + 1] - run_starts[r]);
        const KeyedPoint& medoid = run[medoid_position(run)];
        medoids[r] = IndexedPoint{medoid.point, medoid.index};
      },
      256);
  pool::parallel_sort(medoids.begin(), medoids.end(), time_order);
  return without_indices(medoids);
}

// The two jobs of the bypass branch, side by side on the pool; a failure of either comes
// out once both have ended.
template <ostrel_core::CloudPoint P>
void filter_downsample_scope(const CloudReader<P>& reader, const PreprocessingParameters& settings, double scan_stamp,
                             std::vector<PointXYZIT>& full_resolution, std::vector<PointXYZIT>& downsampled) {
  pool::fork_join([&] { full_resolution = full_cloud_job(reader, settings, scan_stamp); },
                  [&] { downsampled = voxel_medoid_job(reader, settings, scan_stamp); });
}

}  // namespace

template <ostrel_core::CloudPoint P>
std::optional<DecodedCloud> filter_and_downsample(const ostrel_core::PointCloudMessage& message,
                                                  const PreprocessingParameters& settings) {
  const double scan_stamp = message.stamp();
  const CloudReader<P> reader = CloudReader<P>::open(message);

  DecodedCloud cloud;
  if (settings.downsample.bypass_output_downsample) {
    cloud.full_resolution_points.emplace();
    filter_downsample_scope(reader, settings, scan_stamp, *cloud.full_resolution_points, cloud.points);
  } else {
    cloud.points = voxel_medoid_job(reader, settings, scan_stamp);
  }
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
