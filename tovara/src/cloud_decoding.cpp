/*
 * Decodes, checks and inspects point clouds in the layout of one lidar vendor. Each entry point
 * maps the runtime vendor to a compile-time one through dispatch_vendor, then runs its work
 * through with_twin_fallback: first in the vendor's layout with intensity, then, only when
 * intensity alone is missing, in the twin layout without it. Decoding, the decodability check and
 * the latest-point-time scan all share that rule, so a message the check passes can also be
 * decoded. decode_and_filter_cloud is a template, explicitly instantiated for each listed vendor.
 */
#include "tovara/cloud_decoding.hpp"

#include <algorithm>
#include <optional>

#include "ostrel_core/error.hpp"
#include "ostrel_core/vendor_points.hpp"
#include "tovara/cloud_reader.hpp"
#include "tovara/point_filter.hpp"

namespace tovara {

namespace {

// Runs `attempt` in V's layout with intensity and, when only that layout's intensity is
// missing, in the twin layout without it. Decoding and checking share this rule, so that a
// message the check passes is one the cloud step can read.
template <ostrel_core::LidarVendor V, typename Attempt>
decltype(auto) with_twin_fallback(Attempt&& attempt) {
  using Points = ostrel_core::VendorPoints<V>;
  try {
    return attempt.template operator()<typename Points::WithIntensity>();
  } catch (const CloudDecodeError& error) {
    // Any other decode error, or a missing field besides intensity, goes out unchanged; only a
    // message lacking just intensity gets the second try.
    if (error.kind() != CloudDecodeError::Kind::MissingFields || !error.misses("intensity")) throw;
  }
  // Errors of the twin attempt are not caught here: they reach the caller as they are.
  return attempt.template operator()<typename Points::WithoutIntensity>();
}

}  // namespace

template <ostrel_core::LidarVendor V>
std::optional<DecodedCloud> decode_and_filter_cloud(ostrel_core::PointCloudMessage message,
                                                    const ostrel_core::PreprocessingParameters& settings,
                                                    CloudScratch& scratch, CloudNotes* notes) {
  return with_twin_fallback<V>([&]<ostrel_core::CloudPoint P>() {
    return filter_and_downsample<P>(message, settings, scratch, notes);
  });
}

// Opens a reader and discards it: the call returns normally when the cloud can be read and throws
// what decoding would throw when it cannot.
void check_decodable(ostrel_core::LidarVendor vendor, const ostrel_core::PointCloudMessage& message) {
  ostrel_core::dispatch_vendor(vendor, [&]<ostrel_core::LidarVendor V>() {
    with_twin_fallback<V>([&]<ostrel_core::CloudPoint P>() { (void)CloudReader<P>::open(message); });
  });
}

std::optional<double> latest_point_time(ostrel_core::LidarVendor vendor,
                                        const ostrel_core::PointCloudMessage& message) {
  return ostrel_core::dispatch_vendor(vendor, [&]<ostrel_core::LidarVendor V>() {
    return with_twin_fallback<V>([&]<ostrel_core::CloudPoint P>() {
      const CloudReader<P> reader = CloudReader<P>::open(message);
      const double stamp = message.stamp();
      // Stays absent when the cloud has no points or no point time is kept.
      std::optional<double> latest;
      for (std::size_t i = 0; i < reader.size(); ++i) {
        const float t = reader.processed_point(i, stamp).timestamp;
        // Times that judge_point_time does not keep are ignored, so one bad time cannot become the
        // latest.
        if (judge_point_time(t) != PointTime::Kept) continue;
        if (!latest || t > *latest) latest = t;
      }
      return latest;
    });
  });
}

VendorFields vendor_fields(ostrel_core::LidarVendor vendor) {
  return ostrel_core::dispatch_vendor(vendor, []<ostrel_core::LidarVendor V>() {
    using Points = ostrel_core::VendorPoints<V>;
    constexpr auto full = ostrel_core::layout_names<typename Points::WithIntensity>();
    constexpr auto twin = ostrel_core::layout_names<typename Points::WithoutIntensity>();
    VendorFields fields;
    // A field of the full layout that also appears in the twin is required; one that only the full
    // layout has is optional.
    for (const std::string_view name : full) {
      const bool in_twin = std::find(twin.begin(), twin.end(), name) != twin.end();
      (in_twin ? fields.required : fields.optional).push_back(name);
    }
    return fields;
  });
}

PointTimeField point_time_field(ostrel_core::LidarVendor vendor, const ostrel_core::PointCloudMessage& message) {
  PointTimeField field = ostrel_core::dispatch_vendor(vendor, []<ostrel_core::LidarVendor V>() {
    using Layout = typename ostrel_core::VendorPoints<V>::WithoutIntensity;
    constexpr auto names = ostrel_core::layout_names<Layout>();
    constexpr auto datatypes = ostrel_core::layout_datatypes<Layout>();
    for (std::size_t f = 0; f < names.size(); ++f) {
      // The first field with the time role in the twin layout; a layout without one throws
      // BrokenInvariant.
      if (field_role(names[f]) == FieldRole::Time) return PointTimeField{names[f], datatypes[f], std::nullopt};
    }
    throw ostrel_core::BrokenInvariant("a vendor layout without a point time");
  });
  // The first field of the name, as the reader takes it.
  const auto declared = std::find_if(message.fields.begin(), message.fields.end(),
                                     [&](const ostrel_core::PointCloud2Field& f) { return f.name == field.name; });
  // An undeclared field, or one whose datatype has zero width, leaves the layout's datatype with
  // no declared datatype.
  if (declared == message.fields.end() || ostrel_core::datatype_width(declared->datatype) == 0) return field;
  // taken_as decides whether the declared datatype can be read as a time, and in which unit; when
  // it cannot, the field stays as the layout describes it.
  if (const std::optional<TakenDatatype> taken =
          taken_as(field.layout, FieldRole::Time, static_cast<ostrel_core::CloudDatatype>(declared->datatype))) {
    field.declared = taken->datatype;
    field.unit = taken->unit;
  }
  return field;
}

#define TOVARA_INSTANTIATE(V)                                                                               \
  template std::optional<DecodedCloud> decode_and_filter_cloud<ostrel_core::LidarVendor::V>(               \
      ostrel_core::PointCloudMessage, const ostrel_core::PreprocessingParameters&, CloudScratch&, CloudNotes*);
TOVARA_INSTANTIATE(Velodyne)
TOVARA_INSTANTIATE(Livox)
TOVARA_INSTANTIATE(LivoxMid360)
TOVARA_INSTANTIATE(Ouster)
TOVARA_INSTANTIATE(Robosense)
#undef TOVARA_INSTANTIATE

}  // namespace tovara
