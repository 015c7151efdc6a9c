#include "tovara/downsample.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ostrel_core/error.hpp"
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
// Words per part of the run walk.
constexpr std::size_t kRunPart = 4096;

// What the sort words of one part of the collect hold: the bits set in some and in every word
// of each sort, and the part's first and last time word and whether its time words ascend.
struct PartWords {
  std::uint64_t key_any = 0, key_all = ~std::uint64_t{0};
  std::uint64_t time_any = 0, time_all = ~std::uint64_t{0};
  std::uint64_t time_first = 0, time_last = 0;
  bool time_ascending = true;
};

}  // namespace

struct CloudScratch::State {
  // Part p of the collect holds its points, in index order, at the front of its region
  // [p × kCollectPart, …); `part_offsets` gives where each part starts in the joined order.
  UninitializedBuffer<KeyedPoint> collected;
  std::vector<std::size_t> part_sizes;
  std::vector<std::size_t> part_offsets;
  // Per part: the points it dropped for their times.
  std::vector<TimeDrops> part_time_drops;
  // Per part: what the sort words of its points hold (see PartWords).
  std::vector<PartWords> part_words;
  Words by_time;
  Words by_key;
  Words medoids;
  std::vector<std::size_t> first_run;
  RadixSortScratch time_sort;
  RadixSortScratch key_sort;
  RadixSortScratch medoid_sort;
};

CloudScratch::CloudScratch() : state_(std::make_unique<State>()) {}
CloudScratch::State& CloudScratch::state() {
  if (!state_) state_ = std::make_unique<State>();  // a moved-from scratch starts afresh
  return *state_;
}
CloudScratch::~CloudScratch() = default;
CloudScratch::CloudScratch(CloudScratch&&) noexcept = default;
CloudScratch& CloudScratch::operator=(CloudScratch&&) noexcept = default;

namespace {

using Scratch = CloudScratch::State;

// Decodes, filters and keys every point of the cloud once, on the pool: each part of the
// index range writes into its own region of the collect buffer. Returns the points the filter
// dropped for their times.
template <ostrel_core::CloudPoint P>
TimeDrops collect(const CloudReader<P>& reader, const PreprocessingParameters& settings, double scan_stamp,
                  Scratch& s) {
  const std::size_t n = reader.size();
  const std::size_t parts = (n + kCollectPart - 1) / kCollectPart;
  const float voxel_size = settings.downsample.voxel_size;
  s.collected.resize_discarding(n);
  s.part_sizes.resize(parts);
  s.part_time_drops.assign(parts, TimeDrops{});
  pool::for_each_index(
      parts,
      [&](std::size_t part) {
        const std::size_t begin = part * kCollectPart;
        const std::size_t end = std::min(n, begin + kCollectPart);
        KeyedPoint* first = s.collected.data() + begin;
        KeyedPoint* last = convert_filter_fold(reader, begin, end, settings, scan_stamp, voxel_size, first,
                                               s.part_time_drops[part]);
        s.part_sizes[part] = static_cast<std::size_t>(last - first);
      },
      1);
  s.part_offsets.resize(parts);
  std::size_t size = 0;
  TimeDrops time_drops;
  for (std::size_t part = 0; part < parts; ++part) {
    s.part_offsets[part] = size;
    size += s.part_sizes[part];
    time_drops.merge(s.part_time_drops[part]);
  }
  s.by_key.resize_discarding(size);
  return time_drops;
}

struct SortWords {
  std::uint64_t key_varying = 0;   // bits in which two key words differ
  std::uint64_t time_varying = 0;  // the same for the time words
  bool time_ascending = false;     // the time words are in order already
};

// The sort words of one part's `count` points, whose first lies at buffer `position`.
template <bool ByTime>
PartWords part_words(const KeyedPoint* points, std::size_t count, std::size_t position, std::uint64_t* key_words,
                     std::uint64_t* time_words) {
  PartWords w;
  if (count == 0) return w;
  if constexpr (ByTime) w.time_first = w.time_last = pack(time_rank(points[0].point.timestamp), position);
  for (std::size_t j = 0; j < count; ++j, ++position) {
    const std::uint64_t key_word = pack(key_rank(points[j].key), position);
    key_words[j] = key_word;
    w.key_any |= key_word;
    w.key_all &= key_word;
    if constexpr (ByTime) {
      const std::uint64_t time_word = pack(time_rank(points[j].point.timestamp), position);
      time_words[j] = time_word;
      w.time_any |= time_word;
      w.time_all &= time_word;
      // Words are distinct: the first word's comparison with itself is the only equality.
      w.time_ascending = w.time_ascending && w.time_last <= time_word;
      w.time_last = time_word;
    }
  }
  return w;
}

// The collected points in cloud order as sort words: by key always, by time as well when
// `by_time` is wanted. Both carry the point's buffer position, whose order is the cloud's.
SortWords make_sort_words(Scratch& s, bool by_time) {
  const std::size_t parts = s.part_sizes.size();
  if (by_time) s.by_time.resize_discarding(s.by_key.size());
  s.part_words.resize(parts);
  pool::for_each_index(
      parts,
      [&](std::size_t part) {
        const std::size_t offset = s.part_offsets[part];
        const KeyedPoint* points = s.collected.data() + part * kCollectPart;
        const std::size_t count = s.part_sizes[part];
        s.part_words[part] =
            by_time ? part_words<true>(points, count, part * kCollectPart, s.by_key.data() + offset,
                                       s.by_time.data() + offset)
                    : part_words<false>(points, count, part * kCollectPart, s.by_key.data() + offset, nullptr);
      },
      1);
  std::uint64_t key_any = 0, key_all = ~std::uint64_t{0}, time_any = 0, time_all = ~std::uint64_t{0};
  // A solid-state lidar sends its points in time order: then the time sort has nothing to do.
  bool time_ascending = by_time;
  std::optional<std::uint64_t> last_time_word;
  for (std::size_t part = 0; part < parts; ++part) {
    const PartWords& w = s.part_words[part];
    key_any |= w.key_any;
    key_all &= w.key_all;
    time_any |= w.time_any;
    time_all &= w.time_all;
    if (s.part_sizes[part] == 0) continue;
    time_ascending = time_ascending && w.time_ascending && (!last_time_word || *last_time_word < w.time_first);
    last_time_word = w.time_last;
  }
  return {key_any & ~key_all, time_any & ~time_all, time_ascending};
}

// The points that `words` name, in the words' order, into `points` (resized to fit).
void gather(const Scratch& s, const Words& words, std::vector<PointXYZIT>& points) {
  points.resize(words.size());
  pool::for_each_index(points.size(), [&](std::size_t i) { points[i] = s.collected[position_of(words[i])].point; },
                       4096);
}

std::vector<PointXYZIT> gather(const Scratch& s, const Words& words) {
  std::vector<PointXYZIT> points;
  gather(s, words, points);
  return points;
}

// Every filtered point, ascending by time, into `points`.
void full_cloud(Scratch& s, const SortWords& words, std::vector<PointXYZIT>& points) {
  if (!words.time_ascending) radix_sort(s.by_time, kRankShift, s.time_sort, words.time_varying);
  gather(s, s.by_time, points);
  // Room for every point of the cloud was made before the filter ran: give back what the
  // filter took away when that is much.
  if (points.size() < points.capacity() / 2) points.shrink_to_fit();
}

// One medoid per voxel key, ascending by time.
std::vector<PointXYZIT> voxel_medoids(Scratch& s, std::uint64_t key_varying) {
  Words& by_key = s.by_key;
  radix_sort(by_key, kRankShift, s.key_sort, key_varying);

  // Maximal runs of equal keys. Each part of the sorted words takes the runs that start in
  // it: first counted, then walked to their ends, which may lie in a later part.
  const std::size_t n = by_key.size();
  const std::uint64_t* const words = by_key.data();
  const KeyedPoint* const collected = s.collected.data();
  const auto starts_run = [words](std::size_t i) { return i == 0 || rank_of(words[i]) != rank_of(words[i - 1]); };
  const std::size_t parts = (n + kRunPart - 1) / kRunPart;
  std::vector<std::size_t>& first_run = s.first_run;
  first_run.assign(parts + 1, 0);
  pool::for_each_index(
      parts,
      [&](std::size_t part) {
        const std::size_t end = std::min(n, (part + 1) * kRunPart);
        std::size_t runs = 0;
        for (std::size_t i = part * kRunPart; i < end; ++i) runs += starts_run(i) ? 1 : 0;
        first_run[part + 1] = runs;
      },
      1);
  for (std::size_t part = 0; part < parts; ++part) first_run[part + 1] += first_run[part];

  // Each medoid as its time above its buffer position.
  Words& medoids = s.medoids;
  medoids.resize_discarding(first_run[parts]);
  pool::for_each_index(
      parts,
      [&](std::size_t part) {
        const std::size_t part_end = std::min(n, (part + 1) * kRunPart);
        std::uint64_t* out = medoids.data() + first_run[part];
        std::size_t i = part * kRunPart;
        while (i < part_end && !starts_run(i)) ++i;  // the end of a run begun in an earlier part
        while (i < part_end) {
          std::size_t end = i + 1;
          while (end < n && !starts_run(end)) ++end;
          const auto point_at = [&](std::size_t j) -> const PointXYZIT& {
            return collected[position_of(words[i + j])].point;
          };
          const std::size_t position = position_of(words[i + medoid_position(end - i, point_at)]);
          *out++ = pack(time_rank(collected[position].point.timestamp), position);
          i = end;  // the next run starts here
        }
      },
      1);
  // Medoids stand in key order here, not cloud order: the positions are sorted as well.
  radix_sort(medoids, 0, s.medoid_sort);
  return gather(s, medoids);
}

// Why each point of a cloud that yields nothing failed the crop tests: a second pass over the
// cloud, made only for such a cloud, so that the way of every other costs nothing.
template <ostrel_core::CloudPoint P>
CropDrops count_crop_drops(const CloudReader<P>& reader, const PreprocessingParameters& settings, double scan_stamp) {
  CropDrops drops;
  for (std::size_t i = 0; i < reader.size(); ++i) {
    const PointXYZIT point = reader.processed_point(i, scan_stamp);
    switch (first_failed_crop_test(settings.filter, point)) {
      case CropTest::Passed: break;
      case CropTest::Range:
        if (std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z)) {
          ++drops.range;
        } else {
          ++drops.not_finite;
        }
        break;
      case CropTest::Intensity: ++drops.intensity; break;
      case CropTest::Box: ++drops.box; break;
      case CropTest::FieldOfView: ++drops.field_of_view; break;
      case CropTest::Polygon: ++drops.polygon; break;
    }
  }
  return drops;
}

// The points of a cloud that passed the filter, surveyed for the message of a cloud without a
// time span: their own times as decoded (before the downsampling picks one point per voxel, and
// before a negative time is raised to 0), and how many lie exactly at the origin. A second pass,
// made only for such a cloud.
struct KeptPointSurvey {
  std::size_t points = 0;
  std::size_t at_origin = 0;
  std::size_t after_stamp = 0;
  float earliest = std::numeric_limits<float>::infinity();
  float latest = -std::numeric_limits<float>::infinity();
};

template <ostrel_core::CloudPoint P>
KeptPointSurvey survey_kept_points(const CloudReader<P>& reader, const PreprocessingParameters& settings,
                                   double scan_stamp) {
  KeptPointSurvey survey;
  for (std::size_t i = 0; i < reader.size(); ++i) {
    const PointXYZIT point = reader.processed_point(i, scan_stamp);
    if (first_failed_crop_test(settings.filter, point) != CropTest::Passed) continue;
    if (judge_point_time(point.timestamp) != PointTime::Kept) continue;
    ++survey.points;
    if (point.x == 0.0f && point.y == 0.0f && point.z == 0.0f) ++survey.at_origin;
    if (point.timestamp > 0.0f) ++survey.after_stamp;
    survey.earliest = std::fmin(survey.earliest, point.timestamp);
    survey.latest = std::fmax(survey.latest, point.timestamp);
  }
  return survey;
}

// Why a cloud whose downsampled points span no time has none, from what its own points show.
struct NoTimeSpanCause {
  CloudDrop drop;
  std::string text;
};

NoTimeSpanCause no_time_span_cause(const KeptPointSurvey& survey, std::size_t voxels, float voxel_size,
                                   ostrel_core::LidarVendor vendor) {
  const std::string times = fmt::format("from {:.6g} to {:.6g} s after its header stamp", survey.earliest, survey.latest);
  if (survey.at_origin == survey.points) {
    // Where a lidar reports the beams that saw nothing.
    return {CloudDrop::NoReturns,
            fmt::format("all of its {} points lie at (0, 0, 0): the scan has no returns (is the sensor blocked?), and "
                        "the one point left of them after downsampling spans no time (the points' times lie {})",
                        survey.points, times)};
  }
  // Points after the stamp that the downsampling left out (their voxels kept earlier points) do
  // not change the cause.
  if (survey.earliest < 0.0f) {
    const std::string after =
        survey.after_stamp == 0 ? std::string("none") : fmt::format("only {}", survey.after_stamp);
    return {CloudDrop::TimesBeforeStamp,
            fmt::format("the times of its {} points lie {}, {} after it, so no time span follows the stamp to deskew "
                        "and to find its IMU samples in: is the header stamp the scan's end? The front end takes the "
                        "header stamp as the scan's start, and each point's time from {}",
                        survey.points, times, after, point_time_source(vendor))};
  }
  if (survey.latest > survey.earliest) {
    return {CloudDrop::NoTimeSpan,
            fmt::format("its {} points, whose times span {:.6g} s ({}), lie in {} voxel{} of {} m, and the point{} left "
                        "of them after downsampling span no time",
                        survey.points, survey.latest - survey.earliest, times, voxels, voxels == 1 ? "" : "s",
                        voxel_size, voxels == 1 ? "" : "s")};
  }
  return {CloudDrop::NoTimeSpan,
          fmt::format("the times of its {} points span {} s (from {} to {} s after its header stamp), so it has no time "
                      "span to deskew and to find its IMU samples in; the front end takes each point's time from {}",
                      survey.points, survey.latest - survey.earliest, survey.earliest, survey.latest,
                      point_time_source(vendor))};
}

}  // namespace

const char* point_time_source(ostrel_core::LidarVendor vendor) {
  switch (vendor) {
    case ostrel_core::LidarVendor::Velodyne:
      return "the field `time`, in seconds after the header stamp";
    case ostrel_core::LidarVendor::LivoxMid360:
      return "the field `timestamp`, in nanoseconds since the epoch like the header stamp";
    case ostrel_core::LidarVendor::Robosense:
      return "the field `timestamp`, in seconds since the epoch like the header stamp";
    default:
      return "the field `t` (the last column of an array or list), in nanoseconds after the header stamp";
  }
}

template <ostrel_core::CloudPoint P>
std::optional<DecodedCloud> filter_and_downsample(const ostrel_core::PointCloudMessage& message,
                                                  const PreprocessingParameters& settings, CloudScratch& scratch,
                                                  CloudNotes* notes) {
  const double scan_stamp = message.stamp();
  const CloudReader<P> reader = CloudReader<P>::open(message);
  if (reader.size() > kMaxPoints) {
    throw ostrel_core::Error::format("The point cloud has {} points, more than the {} that can be processed",
                                     reader.size(), kMaxPoints);
  }

  // Every point is decoded and filtered once; the full-resolution cloud and the medoids are
  // two orders of the same collected points, sorted side by side on the pool.
  Scratch& s = scratch.state();
  const bool bypass = settings.downsample.bypass_output_downsample;
  DecodedCloud cloud;
  TimeDrops time_drops;
  if (bypass) {
    // The full-resolution list is made (zeroed, its pages first touched) by one worker while
    // the others collect: at the cloud's size, as the filter has not spoken yet.
    std::vector<PointXYZIT>& full = cloud.full_resolution_points.emplace();
    pool::fork_join([&] { time_drops = collect(reader, settings, scan_stamp, s); },
                    [&] { full.resize(reader.size()); });
  } else {
    time_drops = collect(reader, settings, scan_stamp, s);
  }
  const SortWords words = make_sort_words(s, bypass);
  if (bypass) {
    pool::fork_join([&] { full_cloud(s, words, *cloud.full_resolution_points); },
                    [&] { cloud.points = voxel_medoids(s, words.key_varying); });
  } else {
    cloud.points = voxel_medoids(s, words.key_varying);
  }
  const std::size_t kept = s.by_key.size();
  CloudNotes unwanted;
  CloudNotes& told = notes != nullptr ? *notes : unwanted;
  told.points = reader.size();
  told.time_drops = time_drops;
  if (time_drops.beyond_scan > kept) {
    told.drop = CloudDrop::TimesBeyondScan;
    told.dropped_because = fmt::format("{} of its {} points have times {} to {} s from its header stamp, beyond any scan "
                                       "(at most {} s); the front end takes each point's time from {}",
                                       time_drops.beyond_scan, time_drops.beyond_scan + kept, time_drops.earliest,
                                       time_drops.latest, kLongestScanSeconds, point_time_source(settings.lidar_vendor));
    return std::nullopt;
  }
  if (cloud.points.empty()) {
    if (notes != nullptr) told.crop_drops = count_crop_drops(reader, settings, scan_stamp);
    told.drop = CloudDrop::NoPointPassed;
    return std::nullopt;
  }
  if (!(cloud.points.back().timestamp > 0.0f)) {
    told.drop = CloudDrop::NoTimeSpan;
    if (notes != nullptr) {
      NoTimeSpanCause cause = no_time_span_cause(survey_kept_points(reader, settings, scan_stamp), cloud.points.size(),
                                                 settings.downsample.voxel_size, settings.lidar_vendor);
      told.drop = cause.drop;
      told.dropped_because = std::move(cause.text);
    }
    return std::nullopt;
  }

  cloud.first_time = static_cast<double>(cloud.points.front().timestamp);
  cloud.last_time = static_cast<double>(cloud.points.back().timestamp);
  cloud.frame_id = message.frame_id;
  cloud.stamp_sec = message.stamp_sec;
  cloud.stamp_nanosec = message.stamp_nanosec;
  return cloud;
}

#define TOVARA_INSTANTIATE(P)                                                                                  \
  template std::optional<DecodedCloud> filter_and_downsample<ostrel_core::P>(const ostrel_core::PointCloudMessage&, \
                                                                              const PreprocessingParameters&,  \
                                                                              CloudScratch&, CloudNotes*);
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
