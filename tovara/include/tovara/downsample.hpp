#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"
#include "tovara/cloud_notes.hpp"
#include "tovara/cloud_scratch.hpp"

// The cloud step: decode, filter and downsample one message to one medoid per voxel key.
namespace tovara {

// What the cloud step makes of one message.
struct DecodedCloud {
  // One medoid per distinct voxel key, ascending by time (ties by cloud index).
  std::vector<ostrel_core::PointXYZIT> points;
  // Every point that passed the filter, ascending by time; only with
  // `bypass_output_downsample`.
  std::optional<std::vector<ostrel_core::PointXYZIT>> full_resolution_points;
  double first_time = 0.0;  // of the first downsampled point, seconds
  double last_time = 0.0;   // of the last downsampled point, seconds; always > 0
  std::string frame_id;
  std::int32_t stamp_sec = 0;
  std::uint32_t stamp_nanosec = 0;
};

// Decodes the message in the layout of P, filters every point and keeps per voxel key the
// point nearest to the key's centroid, sorted by time. With
// `settings.downsample.bypass_output_downsample` the full filtered cloud, sorted by time, is
// built from the same decoded points. Returns nothing when no point is left or the last point
// time is not greater than 0. Throws CloudDecodeError when the message cannot be read in P's
// layout, and rethrows a failure of a parallel step once the others have ended. `scratch` is
// working memory only: the result does not depend on what it held before. `notes`, when
// given, receives what there is to tell about the cloud (it logs nothing itself).
// Instantiated for the ten vendor point types.
template <ostrel_core::CloudPoint P>
std::optional<DecodedCloud> filter_and_downsample(const ostrel_core::PointCloudMessage& message,
                                                  const ostrel_core::PreprocessingParameters& settings,
                                                  CloudScratch& scratch, CloudNotes* notes = nullptr);

// The same with working memory of its own.
template <ostrel_core::CloudPoint P>
std::optional<DecodedCloud> filter_and_downsample(const ostrel_core::PointCloudMessage& message,
                                                  const ostrel_core::PreprocessingParameters& settings) {
  CloudScratch scratch;
  return filter_and_downsample<P>(message, settings, scratch);
}

// Where the vendor's point times come from, for the messages about them.
const char* point_time_source(ostrel_core::LidarVendor vendor);

}  // namespace tovara
