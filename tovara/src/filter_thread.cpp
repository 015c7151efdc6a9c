#include "filter_thread.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log_target.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "ostrel_core/vendor_points.hpp"
#include "sync/stream_judges.hpp"
#include "tovara/cloud_decoding.hpp"
#include "tovara/cloud_reader.hpp"
#include "tovara/sensor_bounds.hpp"

namespace tovara {

namespace {

namespace log = ostrel_core::log;
using ostrel_core::log_debouncer::CountedWarning;

constexpr const char* kSection = "filter_downsample";

// A scan whose points span less than this share of the time between scans took its point
// times in another unit than the front end reads them in (milliseconds or microseconds read
// as nanoseconds span a thousandth or a millionth of the scan).
constexpr double kShortestScanShare = 0.01;
// Header stamps further apart than this are no period of the lidar.
constexpr double kLongestPeriod = 1.0;  // s
// The farthest a lidar's surroundings lie at the median of its points (after the downsampling,
// which thins the near points most). Measured on the simulator's scenes with its spinning and
// solid-state lidars, downsampled at the default 0.5 m: 6 to 10 m indoors and in a room, 9 to
// 16 m in an open yard that the lidar sees up to 40 m away. Outdoors the supported lidars reach
// 100 to 300 m, but half of a spinning lidar's beams point down and meet the ground within tens
// of metres (a beam 5° down from 2 m meets it 23 m away), and a forward-looking one sees the
// road and what stands on it: their medians stay well below 100 m. A scene whose middle lies
// beyond this bound is measured in another unit: centimetres read as metres put a 1.5 m median
// (a small room) at 150 m, the simulator's indoor tour at 272 m; millimetres ten times further.
constexpr float kFarthestMedianRange = 150.0f;  // m
// A median read in metres below this lies nearer a few metres in centimetres than in
// millimetres (√(500 m × 5000 m): a 5 m median in either unit).
constexpr float kCentimetresOrMillimetres = 1581.0f;  // m
// The points of a cloud whose ranges give its median: enough for a median, few enough to cost
// nothing next to the cloud.
constexpr std::size_t kRangeSamples = 101;

// The median distance from the sensor of points spread over the cloud; nothing for no points.
std::optional<float> median_range(const std::vector<ostrel_core::PointXYZIT>& points) {
  if (points.empty()) return std::nullopt;
  std::array<float, kRangeSamples> ranges{};
  const std::size_t n = std::min(points.size(), kRangeSamples);
  for (std::size_t i = 0; i < n; ++i) {
    const ostrel_core::PointXYZIT& p = points[i * points.size() / n];
    ranges[i] = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  }
  const auto middle = ranges.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(ranges.begin(), middle, ranges.begin() + static_cast<std::ptrdiff_t>(n));
  return *middle;
}

// Where the front end takes a cloud's point times from: the vendor's field as the layout reads
// it, or as the cloud declares it when that is another datatype.
std::string time_source(ostrel_core::LidarVendor vendor, const PointTimeField& field) {
  if (!field.converted()) return point_time_source(vendor);
  return fmt::format("the field `{}`, declared as {}, in {} after the header stamp", field.name,
                     datatype_name(*field.declared), time_unit_name(field.unit));
}

// Why the times of a cloud whose time field is declared in another datatype than the layout's
// lie beyond any scan: the declaration sets their unit. Names the unit they look like, and the
// datatype that the layout reads in that unit.
std::string declared_times_beyond_scan(const PointTimeField& field, const CloudNotes& notes) {
  const TimeDrops& drops = notes.time_drops;
  std::string text = fmt::format(
      "its field `{}` is declared as {}, so the front end reads its values as {} after the header stamp, and {} of its "
      "{} points then lie {:.6g} to {:.6g} s from it, beyond any scan (at most {} s)",
      field.name, datatype_name(*field.declared), time_unit_name(field.unit), drops.beyond_scan, notes.points,
      drops.earliest, drops.latest, kLongestScanSeconds);
  // Nanoseconds read as seconds lie a billion times too far.
  const double farthest = std::fmax(std::fabs(drops.earliest), std::fabs(drops.latest));
  if (field.unit == TimeUnit::Seconds && farthest * 1e-9 <= kLongestScanSeconds) {
    text += fmt::format(": they look like nanoseconds ({:.6g} to {:.6g} s)", drops.earliest * 1e-9, drops.latest * 1e-9);
    for (const TakenDatatype& taken : datatypes_taken_by(field.layout, FieldRole::Time)) {
      if (taken.unit != TimeUnit::Nanoseconds) continue;
      text += fmt::format(", which the layout reads from `{}` declared as {}", field.name, datatype_name(taken.datatype));
      break;
    }
  }
  return text;
}

struct DecodeOutcome {
  std::optional<DecodedCloud> cloud;
  std::optional<std::string> error;
};

DecodeOutcome decode(ostrel_core::PointCloudMessage message, const ostrel_core::PreprocessingParameters& settings,
                     CloudScratch& scratch, CloudNotes& notes) {
  try {
    return {ostrel_core::dispatch_vendor(settings.lidar_vendor,
                                         [&]<ostrel_core::LidarVendor V>() {
                                           return decode_and_filter_cloud<V>(std::move(message), settings, scratch,
                                                                             &notes);
                                         }),
            std::nullopt};
  } catch (const ostrel_core::BrokenInvariant&) {
    throw;
  } catch (const std::exception& error) {
    // One bad cloud costs that cloud only.
    return {std::nullopt, std::string(error.what())};
  }
}

// "12 non-finite, 3 outside the distance range (preprocessing.filter.distance)"
std::string crop_causes(const CropDrops& drops) {
  const std::pair<std::size_t, const char*> causes[] = {
      {drops.not_finite, "with a non-finite coordinate"},
      {drops.range, "outside the distance range (preprocessing.filter.distance)"},
      {drops.intensity, "outside the intensity window (preprocessing.filter.intensity)"},
      {drops.box, "outside the bounding box (preprocessing.filter.bounding_box)"},
      {drops.field_of_view, "outside the field of view (preprocessing.filter.horizontal_fov)"},
      {drops.polygon, "outside the polygon (preprocessing.filter.polygon_2d)"},
  };
  std::string out;
  for (const auto& [count, cause] : causes) {
    if (count == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", count, cause);
  }
  return out;
}

// What the filtering thread tells about the clouds it drops or suspects, each kind counted for
// the front end and rate-limited; what the limit held back is told when the thread ends.
class CloudReports {
 public:
  explicit CloudReports(ostrel_core::LidarVendor vendor) : vendor_(vendor) {}

  // `byte_order`: the order the cloud declares (is_bigendian).
  void dropped(std::uint64_t scan_id, double stamp, const CloudNotes& notes, const PointTimeField& time_field,
               ostrel_core::ByteOrder byte_order) {
    // Times beyond any scan because the cloud declares its time field in another unit, or its
    // values in another byte order, are told with the cloud, its declaration first.
    const bool beyond_scan = notes.drop == CloudDrop::TimesBeyondScan;
    const bool declared_unit = beyond_scan && time_field.converted();
    const std::string byte_order_cause = foreign_byte_order(byte_order);
    TimeDrops drops = notes.time_drops;
    if (declared_unit || (beyond_scan && !byte_order_cause.empty())) drops.beyond_scan = 0;
    told_time_drops(scan_id, stamp, drops);
    if (notes.drop == CloudDrop::NoPointPassed) {
      // Points dropped for their times were told above; the rest failed a crop test.
      std::string causes = crop_causes(notes.crop_drops);
      const std::size_t timed = notes.time_drops.not_finite + notes.time_drops.beyond_scan;
      if (timed > 0) causes += fmt::format("{}{} for their times", causes.empty() ? "" : ", ", timed);
      if (const std::optional<std::size_t> count = filtered_out_.occurred()) {
        log::warn(kLogTarget, "Pointcloud was filtered out: scan {} stamped {:.3f} s: {}none of its {} points passed the "
                  "filters: {} ({} such since the last line)",
                  scan_id, stamp, byte_order_cause, notes.points, causes.empty() ? "it has no points" : causes, *count);
      }
      return;
    }
    if (const std::optional<std::size_t> count = dropped_for(notes.drop).occurred()) {
      log::warn(kLogTarget, "Pointcloud of scan {} stamped {:.3f} s dropped: {}{} ({} such since the last line)", scan_id,
                stamp, byte_order_cause,
                declared_unit ? declared_times_beyond_scan(time_field, notes) : with_time_source(notes, time_field),
                *count);
    }
  }

  // A cloud that declares the other byte order than this computer's has every value read with its
  // bytes reversed: garbage, unless its data really is in that order. Most drivers send their
  // machine's order, and a flag set by mistake is the likely cause of a drop: named first, with
  // the fix. Nothing for a cloud in this computer's order.
  static std::string foreign_byte_order(ostrel_core::ByteOrder byte_order) {
    if (detail::is_host_order(byte_order)) return {};
    const bool big = byte_order == ostrel_core::ByteOrder::Big;
    return fmt::format("the cloud declares is_bigendian = {}, so every value is read as {}-endian, the reverse of this "
                       "computer's byte order: if its data is in this computer's order (as most drivers send it), set "
                       "is_bigendian to {}. Read so, ",
                       big ? "True" : "False", big ? "big" : "little", big ? "False" : "True");
  }

  // The filtering names the layout's time field, not knowing the cloud's declaration: a time field
  // declared in another datatype is read in that datatype's unit, which the cause must name.
  std::string with_time_source(const CloudNotes& notes, const PointTimeField& time_field) const {
    const std::string_view layout = point_time_source(vendor_);
    const std::string& text = notes.dropped_because;
    if (!time_field.converted() || !text.ends_with(layout)) return text;
    return text.substr(0, text.size() - layout.size()) + time_source(vendor_, time_field);
  }

  // Tells what there is to tell of a cloud that passed, `stamp` being its header stamp in seconds;
  // whether its points or its stamp look given in another unit than they are read in.
  bool passed(std::uint64_t scan_id, double stamp, const DecodedCloud& cloud, const CloudNotes& notes,
              const PointTimeField& time_field) {
    told_time_drops(scan_id, stamp, notes.time_drops);
    const bool far_points = told_far_points(scan_id, stamp, cloud);
    const std::optional<HeaderStamp> previous =
        std::exchange(previous_stamp_, HeaderStamp{cloud.stamp_sec, cloud.stamp_nanosec});
    // Judged however far the points lie: the step to this cloud decides how the next one is judged.
    const bool stamp_wrong = stamp_in_other_unit(cloud, previous);
    told_time_span(scan_id, stamp, cloud, notes, time_field, previous);
    return far_points || stamp_wrong;
  }

 private:
  CountedWarning& dropped_for(CloudDrop drop) {
    switch (drop) {
      case CloudDrop::TimesBeyondScan: return beyond_scan_clouds_;
      case CloudDrop::NoReturns: return no_returns_;
      case CloudDrop::TimesBeforeStamp: return before_stamp_clouds_;
      default: return no_time_span_;
    }
  }

  // A header stamp kept as the cloud gives it: its nanoseconds may reach past a second, and only
  // the same pair gives the same stamp in seconds as the caller's.
  struct HeaderStamp {
    std::int32_t sec;
    std::uint32_t nanosec;
  };

  // Tells points whose times span a tiny share of the time since the cloud before (`previous`).
  void told_time_span(std::uint64_t scan_id, double stamp, const DecodedCloud& cloud, const CloudNotes& notes,
                      const PointTimeField& time_field, const std::optional<HeaderStamp>& previous) {
    if (notes.time_drops.raised_to_stamp > 0) {
      // Times raised to 0 shorten the span: that is the cause to tell, not their unit.
      told_times_before_stamp(scan_id, stamp, notes, time_field);
      return;
    }
    if (!previous) return;
    const double period = stamp - ostrel_core::stamp_seconds(previous->sec, previous->nanosec);
    const double duration = cloud.last_time - cloud.first_time;
    if (!(period > 0.0 && period <= kLongestPeriod) || !(duration < kShortestScanShare * period)) return;
    if (const std::optional<std::size_t> count = short_scans_.occurred()) {
      log::warn(kLogTarget,
                "Pointcloud of scan {} stamped {:.3f} s: its points span only {:.3f} ms, far shorter than the {:.1f} ms "
                "between scans; the front end takes each point's time from {} (are they in another unit?) ({} such since "
                "the last line)",
                scan_id, stamp, duration * 1e3, period * 1e3, time_source(vendor_, time_field), *count);
    }
  }

  // Stamps that step by less than any lidar's period are in another unit; `nanosec` in
  // milliseconds steps so within each second and then by nearly a second, which is no sound step
  // either after such ones. In integer nanoseconds: a double holds epoch seconds to a few tenths
  // of a microsecond only.
  bool stamp_in_other_unit(const DecodedCloud& cloud, const std::optional<HeaderStamp>& previous_stamp) {
    const StampNs now = stamp_ns(cloud.stamp_sec, cloud.stamp_nanosec);
    const std::optional<StampNs> previous =
        previous_stamp ? std::optional<StampNs>(stamp_ns(previous_stamp->sec, previous_stamp->nanosec)) : std::nullopt;
    const bool ahead = previous && now > *previous;
    const bool implausible_step =
        ahead && static_cast<double>(now - *previous) < shortest_lidar_period() * 1e9;
    const bool wrong = implausible_step || (ahead && implausible_step_before_);
    implausible_step_before_ = implausible_step;
    return wrong;
  }

  // Coordinates in another unit than metres put the scene beyond any lidar's reach: told while it
  // lasts, rate-limited. Whether this cloud's are such.
  bool told_far_points(std::uint64_t scan_id, double stamp, const DecodedCloud& cloud) {
    const std::optional<float> median = median_range(cloud.points);
    if (!median || !(*median > kFarthestMedianRange)) return false;
    if (const std::optional<std::size_t> count = far_points_.occurred()) {
      // The likelier unit first: the one that puts the median nearer a few metres.
      const std::string centimetres = fmt::format("centimetres ({:.1f} m)", *median * 1e-2f);
      const std::string millimetres = fmt::format("millimetres ({:.2f} m)", *median * 1e-3f);
      const bool centimetres_likelier = *median < kCentimetresOrMillimetres;
      log::warn(kLogTarget,
                "Pointcloud of scan {} stamped {:.3f} s: its points lie {:.0f} m from the sensor at the median, farther "
                "than any lidar sees most of its surroundings (at most {:.0f} m): are x, y and z in {} or {}? They are "
                "read in metres: the scan is registered as it is, and its result's pose covariance is widened to cover "
                "the error a wrong unit makes ({} such since the last line)",
                scan_id, stamp, *median, kFarthestMedianRange, centimetres_likelier ? centimetres : millimetres,
                centimetres_likelier ? millimetres : centimetres, *count);
    }
    return true;
  }

  void told_times_before_stamp(std::uint64_t scan_id, double stamp, const CloudNotes& notes,
                               const PointTimeField& time_field) {
    if (const std::optional<std::size_t> count = before_stamp_.occurred()) {
      log::warn(kLogTarget,
                "Pointcloud of scan {} stamped {:.3f} s: {} of its {} points have times before its header stamp (from "
                "{:.6g} s), taken as 0: is the header stamp the scan's end? The front end takes the header stamp as the "
                "scan's start, and each point's time from {} ({} such since the last line)",
                scan_id, stamp, notes.time_drops.raised_to_stamp, notes.points, notes.time_drops.earliest_raised,
                time_source(vendor_, time_field), *count);
    }
  }

  void told_time_drops(std::uint64_t scan_id, double stamp, const TimeDrops& drops) {
    if (drops.not_finite > 0) {
      if (const std::optional<std::size_t> count = not_finite_times_.occurred(drops.not_finite)) {
        log::warn(kLogTarget, "Skipped points with non-finite times: {} in the pointcloud of scan {} stamped {:.3f} s ({} "
                  "such since the last line)",
                  drops.not_finite, scan_id, stamp, *count);
      }
    }
    if (drops.beyond_scan > 0) {
      if (const std::optional<std::size_t> count = beyond_scan_.occurred(drops.beyond_scan)) {
        log::warn(kLogTarget,
                  "Skipped points with times beyond any scan: {} in the pointcloud of scan {} stamped {:.3f} s lie {} to {} "
                  "s from its header stamp (at most {} s is kept) ({} such since the last line)",
                  drops.beyond_scan, scan_id, stamp, drops.earliest, drops.latest, kLongestScanSeconds, *count);
      }
    }
  }

  ostrel_core::LidarVendor vendor_;
  // The header stamp of the cloud before this one that passed.
  std::optional<HeaderStamp> previous_stamp_;
  // The step to the cloud before this one was shorter than any lidar's period.
  bool implausible_step_before_ = false;
  CountedWarning filtered_out_{"pointcloud_filtered_out", kLogTarget, "scans dropped", "no point passed the filters"};
  CountedWarning beyond_scan_clouds_{"pointcloud_times_beyond_scan", kLogTarget, "scans dropped",
                                     "most of their point times lie beyond any scan"};
  CountedWarning no_time_span_{"pointcloud_without_time_span", kLogTarget, "scans dropped",
                               "their point times span no time"};
  CountedWarning no_returns_{"pointcloud_without_returns", kLogTarget, "scans dropped",
                             "all their points lie at (0, 0, 0): the scans have no returns"};
  CountedWarning before_stamp_clouds_{"pointcloud_before_stamp", kLogTarget, "scans dropped",
                                      "their point times lie before their header stamp: is the header stamp the "
                                      "scan's end?"};
  CountedWarning before_stamp_{"pointcloud_times_before_stamp", kLogTarget,
                              "scans with point times before their header stamp",
                              "those times are taken as 0: is the header stamp the scan's end?"};
  CountedWarning far_points_{"pointcloud_far_points", kLogTarget, "scans whose points lie farther than any lidar sees",
                             "their coordinates may be in another unit than metres"};
  CountedWarning short_scans_{"pointcloud_short_time_span", kLogTarget, "scans whose points span a tiny share of a scan",
                              "their point times may be in another unit"};
  CountedWarning not_finite_times_{"skip_point_time_non_finite", kLogTarget, "points skipped", "their times are not finite"};
  CountedWarning beyond_scan_{"skip_point_time_beyond_scan", kLogTarget, "points skipped",
                              "their times lie beyond any scan"};
};

}  // namespace

void filter_thread_main(ostrel_core::PreprocessingParameters settings, ostrel_core::Receiver<ScanMessage> clouds,
                        ostrel_core::Sender<FilteredCloud> filtered, std::shared_ptr<CloudsInFlight> in_flight,
                        std::shared_ptr<ostrel_core::Room> intake) {
  ostrel_core::timing::RuntimeEvaluator timing;
  CloudScratch scratch;
  CloudReports reports(settings.lidar_vendor);
  while (true) {
    std::optional<ScanMessage> scan;
    try {
      scan = clouds.recv();
    } catch (const ostrel_core::Error&) {
      return;  // the front end was dropped and every queued cloud is done
    }

    // Counted as passed however this cloud ends, after it was handed on; unless handed on, its
    // place in the intake goes back.
    struct Passed {
      CloudsInFlight& in_flight;
      ostrel_core::Place place;
      ~Passed() { in_flight.passed(); }
    } passed{*in_flight, ostrel_core::Place(intake)};

    const double stamp = scan->message.stamp();
    const ostrel_core::ByteOrder byte_order = scan->message.byte_order;
    const PointTimeField time_field = point_time_field(settings.lidar_vendor, scan->message);
    CloudNotes notes;
    timing.start(kSection);
    DecodeOutcome outcome = decode(std::move(scan->message), settings, scratch, notes);
    timing.stop(kSection);

    if (outcome.error) {
      log::error(kLogTarget, "Error processing pointcloud: {}", *outcome.error);
      continue;
    }
    if (!outcome.cloud) {
      reports.dropped(scan->scan_id, stamp, notes, time_field, byte_order);
      continue;
    }
    const bool units_wrong = reports.passed(scan->scan_id, stamp, *outcome.cloud, notes, time_field);
    try {
      filtered.send(FilteredCloud{std::move(*outcome.cloud), scan->scan_id, units_wrong, timing});
      passed.place.hand_on();
    } catch (const ostrel_core::Error& error) {
      // The front end ended while this cloud was being filtered: it is the one scan here that no
      // other line accounts for.
      log::info(kLogTarget, "Pointcloud of scan {} gave no result: the front end ended while it was being filtered",
                scan->scan_id);
      log::info(kLogTarget, "Closing filtering Thread: {}", error.what());
      return;
    }
  }
}

}  // namespace tovara
