#include "tovara/cloud_decoding.hpp"

#include "ostrel_core/vendor_points.hpp"
#include "tovara/cloud_reader.hpp"

namespace tovara {

template <ostrel_core::LidarVendor V>
std::optional<DecodedCloud> decode_and_filter_cloud(ostrel_core::PointCloudMessage message,
                                                    const ostrel_core::PreprocessingParameters& settings,
                                                    CloudScratch& scratch) {
  using Points = ostrel_core::VendorPoints<V>;
  try {
    return filter_and_downsample<typename Points::WithIntensity>(message, settings, scratch);
  } catch (const CloudDecodeError& error) {
    if (error.kind() != CloudDecodeError::Kind::MissingFields || !error.misses("intensity")) throw;
  }
  return filter_and_downsample<typename Points::WithoutIntensity>(message, settings, scratch);
}

#define TOVARA_INSTANTIATE(V)                                                                               \
  template std::optional<DecodedCloud> decode_and_filter_cloud<ostrel_core::LidarVendor::V>(               \
      ostrel_core::PointCloudMessage, const ostrel_core::PreprocessingParameters&, CloudScratch&);
TOVARA_INSTANTIATE(Velodyne)
TOVARA_INSTANTIATE(Livox)
TOVARA_INSTANTIATE(LivoxMid360)
TOVARA_INSTANTIATE(Ouster)
TOVARA_INSTANTIATE(Robosense)
#undef TOVARA_INSTANTIATE

}  // namespace tovara
