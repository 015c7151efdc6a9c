#pragma once

#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>

#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"
#include "tovara/cloud_notes.hpp"
#include "tovara/cloud_reader.hpp"
#include "tovara/point_filter.hpp"
#include "tovara/processed_point.hpp"
#include "tovara/voxel_medoid.hpp"

// The per-point step of the cloud step: read, convert, filter and key.
namespace tovara {

// Point i of the cloud as it leaves the filter, with its stored intensity (normalised × 255),
// or nothing when the filter rejects it. A point that passes every crop test and is dropped
// for its time, or kept with its time raised, is counted in `time_drops`.
template <ostrel_core::CloudPoint P, CloudRoad Road = CloudRoad::AsOpened, bool IdentityFrame = false>
std::optional<ostrel_core::PointXYZIT> decode_and_filter_point(const CloudReader<P>& reader, std::size_t i,
                                                               const ostrel_core::PreprocessingParameters& settings,
                                                               double scan_stamp, TimeDrops& time_drops) {
  ostrel_core::PointXYZIT point = reader.template processed_point<Road>(i, scan_stamp);
  if (!point_passes_crop_tests<IdentityFrame>(settings.filter, point)) return std::nullopt;
  const PointTime verdict = judge_point_time(point.timestamp);
  if (verdict != PointTime::Kept) {
    time_drops.add(verdict, point.timestamp);
    return std::nullopt;
  }
  if (const float decoded = point.timestamp; raise_negative_time(settings, point)) time_drops.raised(decoded);
  point.intensity = point.intensity * 255.0f;
  return point;
}

namespace detail {

// The keyed loop with the reader's road and the kind of filter-frame transform fixed at compile
// time; flattened, so that reading, filtering and keying a point run without a call.
template <CloudRoad Road, bool IdentityFrame, ostrel_core::CloudPoint P, std::output_iterator<KeyedPoint> Out>
[[gnu::flatten]] Out keyed_fold(const CloudReader<P>& reader, std::size_t begin, std::size_t end,
                                const ostrel_core::PreprocessingParameters& settings, double scan_stamp,
                                float voxel_size, Out out, TimeDrops& time_drops) {
  for (std::size_t i = begin; i < end; ++i) {
    if (const auto point =
            decode_and_filter_point<P, Road, IdentityFrame>(reader, i, settings, scan_stamp, time_drops)) {
      *out++ = KeyedPoint{hash(*point, voxel_size), *point};
    }
  }
  return out;
}

}  // namespace detail

// Writes every point of [begin, end) that passes the filter, in index order, with its voxel
// key for `voxel_size`, to `out` and returns the advanced iterator; points dropped for their
// time add to `time_drops`.
template <ostrel_core::CloudPoint P, std::output_iterator<KeyedPoint> Out>
Out convert_filter_fold(const CloudReader<P>& reader, std::size_t begin, std::size_t end,
                        const ostrel_core::PreprocessingParameters& settings, double scan_stamp, float voxel_size,
                        Out out, TimeDrops& time_drops) {
  const auto fold = [&]<CloudRoad Road>() {
    if (detail::filter::is_identity(settings.filter.filter_frame_transform)) {
      return detail::keyed_fold<Road, true>(reader, begin, end, settings, scan_stamp, voxel_size, out, time_drops);
    }
    return detail::keyed_fold<Road, false>(reader, begin, end, settings, scan_stamp, voxel_size, out, time_drops);
  };
  switch (reader.road()) {
    case CloudRoad::Native: return fold.template operator()<CloudRoad::Native>();
    case CloudRoad::Converted: return fold.template operator()<CloudRoad::Converted>();
    default: return fold.template operator()<CloudRoad::Swapped>();
  }
}

}  // namespace tovara
