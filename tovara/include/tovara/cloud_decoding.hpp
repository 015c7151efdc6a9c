#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "tovara/cloud_scratch.hpp"
#include "tovara/downsample.hpp"
#include "tovara/field_conversion.hpp"

namespace tovara {

// The cloud step for vendor V: first in the layout with intensity; when that layout's
// "intensity" field is among the missing ones, again in the twin layout without intensity,
// whose outcome (error or not) is then the result. Any other error propagates unchanged.
// The message is released when the call ends; `notes`, when given, receives what there is to
// tell about the cloud. Instantiated for the five vendors; the caller picks one with
// ostrel_core::dispatch_vendor.
template <ostrel_core::LidarVendor V>
std::optional<DecodedCloud> decode_and_filter_cloud(ostrel_core::PointCloudMessage message,
                                                    const ostrel_core::PreprocessingParameters& settings,
                                                    CloudScratch& scratch, CloudNotes* notes = nullptr);

// The same with working memory of its own.
template <ostrel_core::LidarVendor V>
std::optional<DecodedCloud> decode_and_filter_cloud(ostrel_core::PointCloudMessage message,
                                                    const ostrel_core::PreprocessingParameters& settings) {
  CloudScratch scratch;
  return decode_and_filter_cloud<V>(std::move(message), settings, scratch);
}

// Whether the cloud step of `vendor` can read the message at all: the same field lookup,
// fallback to the twin layout and size checks, without reading a point, so that a caller can
// refuse a cloud before it is queued. Throws the CloudDecodeError the cloud step would meet.
void check_decodable(ostrel_core::LidarVendor vendor, const ostrel_core::PointCloudMessage& message);

// The latest time after the header stamp, in seconds, of the cloud's points as the cloud step of
// `vendor` reads them, before any filter but the time rules (points whose times are not finite
// or lie beyond any scan are left out); nothing when no point is left. Reads every point: for a
// few clouds, not for every cloud of a stream. Throws the CloudDecodeError that check_decodable
// throws.
std::optional<double> latest_point_time(ostrel_core::LidarVendor vendor, const ostrel_core::PointCloudMessage& message);

// The fields the cloud step of a vendor reads: those every cloud must carry, in layout order,
// and those it may lack (its twin layout does without them).
struct VendorFields {
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
};
VendorFields vendor_fields(ostrel_core::LidarVendor vendor);

// The field the cloud step of a vendor takes each point's time from, as a cloud declares it.
struct PointTimeField {
  std::string_view name;  // "t", "time" or "timestamp"
  ostrel_core::CloudDatatype layout;  // the layout's own datatype
  // Absent when the cloud has no such field or declares it in a datatype the layout does not
  // take (the cloud is refused then).
  std::optional<ostrel_core::CloudDatatype> declared;
  // The unit of the values as declared, for a time counted from the header stamp.
  TimeUnit unit = TimeUnit::None;

  // Declared in another datatype than the layout's, and read in that datatype's unit.
  bool converted() const { return declared && *declared != layout; }
};
PointTimeField point_time_field(ostrel_core::LidarVendor vendor, const ostrel_core::PointCloudMessage& message);

}  // namespace tovara
