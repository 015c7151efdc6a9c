/*
 * Turns the merge's events into counts and throttled warnings. Most methods bump a field of
 * counts_, then ask a CountedWarning whether a line is due. occurred yields the number of such
 * events since the last line, or nothing to stay quiet. Several counters are shared between
 * related events, and silences keep a separate set of three per stream.
 */
#include "merge_voice.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "log_target.hpp"
#include "ostrel_core/log.hpp"
#include "sync_bounds.hpp"

namespace tovara {

namespace log = ostrel_core::log;

namespace {

// Any kind other than Imu, the clouds included, gets the odometry key and name.
const char* key_of(StreamKind stream) { return stream == StreamKind::Imu ? "imu" : "odom"; }
const char* name_of(StreamKind stream) { return stream == StreamKind::Imu ? "IMU" : "odometry"; }

}  // namespace

// Three warnings per stream, with keys such as imu_silent_beyond_its_lead, so IMU and odometry
// silences are counted apart.
MergeVoice::Silences::Silences(StreamKind stream)
    : within_lead(fmt::format("{}_silent_while_others_go_on", key_of(stream)), kLogTarget,
                  fmt::format("silences of the {}", name_of(stream)), "the other streams went on without it"),
      beyond_lead(fmt::format("{}_silent_beyond_its_lead", key_of(stream)), kLogTarget,
                  fmt::format("silences of the {} beyond its lead", name_of(stream)), "scans went on without it"),
      lags(fmt::format("{}_lags_beyond_its_lead", key_of(stream)), kLogTarget,
           fmt::format("lags of the {} beyond its lead", name_of(stream)), "scans went on without it") {}

MergeVoice::MergeVoice(std::shared_ptr<const ImuIntakeCounts> imu_intake) : imu_intake_(std::move(imu_intake)) {}

// ---- frames ------------------------------------------------------------------------------------

void MergeVoice::bridged(std::uint64_t scan_id, double span_end, std::optional<double> silent_since,
                         std::optional<double> imu_lag) {
  // A lag takes precedence: a scan that is both lagging and silent is told as a lag, and with
  // neither only the outage count grows.
  if (imu_lag) {
    if (const std::optional<std::size_t> count = lagging_imu_.occurred()) {
      log::warn(kLogTarget,
                "The IMU lags the clouds by {:.1f} s, more than its lead of {:.0f} s: scan {} is registered from the lidar "
                "alone, predicted with the last known motion ({} such since the last line)",
                *imu_lag, kImuLead, scan_id, *count);
    }
  } else if (silent_since) {
    if (const std::optional<std::size_t> count = silent_imu_.occurred()) {
      log::warn(kLogTarget,
                "IMU silent since {:.3f} s ({:.1f} s without a sample): scan {} is registered from the lidar alone, "
                "predicted with the last known motion ({} such since the last line)",
                *silent_since, span_end - *silent_since, scan_id, *count);
    }
  }
  // Counted whether or not a line was printed.
  ++counts_.outage_frames;
}

void MergeVoice::waited_no_longer(std::uint64_t scan_id, double span_end, std::optional<double> clouds_end, bool imu,
                                  std::optional<std::size_t> too_many_waiting, std::optional<double> imu_lag) {
  // Counted before the early return, so a scan whose own bridged line reports the lag still counts
  // here.
  ++counts_.waited_no_longer;
  // The scan's own line says it: registered from the lidar alone, and by how much the IMU lags.
  if (imu && imu_lag) return;
  // IMU and odometry waits share one counter, so the count in a line can mix both streams.
  const std::optional<std::size_t> count = lagging_.occurred();
  if (!count) return;
  const char* what = imu ? "IMU samples" : "odometry samples";
  const char* stream = imu ? "IMU" : "odometry";
  // This line is for a wait ended by the number of scans queued behind the head. The line below
  // covers a wait ended because the other streams ran past the lead.
  if (too_many_waiting) {
    log::warn(kLogTarget,
              "Scan {} waits no longer for {}: {} scans wait behind it, the most the front end holds (the scans of {:.0f} s "
              "at {:.0f} Hz); the {} lags or has stopped ({} such since the last line)",
              scan_id, what, *too_many_waiting, 2.0 * kImuLead, kFastestLidarRate, stream, *count);
    return;
  }
  // Without clouds_end the gap prints as 0.0 s. For example, clouds_end 12.5 with span_end 10.0
  // prints 2.5 s. The lead shown is the IMU's or odometry's, depending on the stream.
  log::warn(kLogTarget,
            "Scan {} waits no longer for {}: other streams have gone {:.1f} s beyond the end of its span ({:.3f} s), and "
            "more than {:.0f} s beyond the {}; it lags or has stopped ({} such since the last line)",
            scan_id, what, clouds_end.value_or(span_end) - span_end, span_end, imu ? kImuLead : kOdometryLead, stream,
            *count);
}

// ---- scans dropped -----------------------------------------------------------------------------

void MergeVoice::unstamped(std::uint64_t scan_id, double stamp, double last_time) {
  ++counts_.unstamped;
  if (const std::optional<std::size_t> count = unstamped_.occurred()) {
    log::warn(kLogTarget, "Pointcloud of scan {} dropped: the end of its span, {:.3f} s after its stamp {:.3f} s, cannot be "
              "stamped ({} such since the last line)", scan_id, last_time, stamp, *count);
  }
}

// span.start is the end of the scan before, so span.start - span.end is positive here. For
// example, 10.2 and 10.0 print 0.200 s.
void MergeVoice::reversed(std::uint64_t scan_id, const Span& span) {
  ++counts_.reversed;
  if (const std::optional<std::size_t> count = reversed_.occurred()) {
    log::warn(kLogTarget, "Pointcloud of scan {} dropped: it ends at {:.3f} s, {:.3f} s before the scan before it ended "
              "({:.3f} s) ({} such since the last line)", scan_id, span.end, span.start - span.end, span.start, *count);
  }
}

void MergeVoice::behind_base(std::uint64_t scan_id, double stamp, double base_latest) {
  // Counted together with the batch drops in abandoned, under stamp_judged.
  ++counts_.stamp_judged;
  if (const std::optional<std::size_t> count = behind_.occurred()) {
    log::warn(kLogTarget,
              "Pointcloud of scan {} dropped: its stamp {:.3f} s lies behind the latest scan of its time base ({:.3f} s): "
              "the lidar's clock stepped back a little, or its stamps came back after a burst; scans go on once "
              "they pass it ({} such since the last line)",
              scan_id, stamp, base_latest, *count);
  }
}

void MergeVoice::abandoned(std::size_t dropped, std::uint64_t at_scan) {
  counts_.stamp_judged += dropped;
  // An empty batch adds nothing and prints nothing.
  if (dropped == 0) return;
  if (const std::optional<std::size_t> count = abandoned_.occurred(dropped)) {
    log::warn(kLogTarget, "{} scan{} dropped: their stamps were a burst that the lidar's stamps came back from at "
              "scan {} ({} such since the last line)", dropped, dropped == 1 ? "" : "s", at_scan, *count);
  }
}

void MergeVoice::before_imu(std::uint64_t scan_id, double span_end, const NoImuCause& cause) {
  ++counts_.before_imu;
  std::string why;
  // The stamp means something different for each kind. For example, StartsAfter at 10.4 with the
  // span ending at 10.1 prints 0.300 s after it, and the clock hint is added only outside a clean
  // start.
  switch (cause.kind) {
    case NoImuCause::Kind::OtherClock:
      why = fmt::format("the latest IMU sample is stamped {:.3f} s, {:.1f} s before it, and none has gone into a scan: the "
                        "IMU runs on another clock than the clouds, or stopped before they started",
                        cause.stamp, span_end - cause.stamp);
      break;
    case NoImuCause::Kind::NotStepped:
      why = fmt::format("the clouds' clock stepped to a new time base, and the IMU's has not: its latest sample is stamped "
                        "{:.3f} s", cause.stamp);
      break;
    case NoImuCause::Kind::StartsAfter:
      why = fmt::format("the next IMU sample is stamped {:.3f} s, {:.3f} s after it{}", cause.stamp, cause.stamp - span_end,
                        cause.starting ? "" : ": the clouds and the IMU on different clocks?");
      break;
    case NoImuCause::Kind::NoneArrived: why = imu_intake_->describe_none_arrived(); break;
  }
  // The first scans of a clean start end shortly before the IMU samples that follow the initial
  // window (the window's samples initialise the filter): expected, and told at info only.
  CountedWarning& counted = cause.starting ? before_imu_at_start_ : before_imu_;
  // Start drops have their own counter, so expected info lines never fold into the warnings'
  // count.
  if (const std::optional<std::size_t> count = counted.occurred()) {
    log::log(cause.starting ? log::Level::Info : log::Level::Warn, kLogTarget,
             "Pointcloud of scan {} dropped: no IMU sample before the end of its span at {:.3f} s: {} ({} such since the last "
             "line)",
             scan_id, span_end, why, *count);
  }
}

// ---- samples -----------------------------------------------------------------------------------

void MergeVoice::imu_too_early(double stamp, const Span& span, std::optional<double> imu_lag) {
  if (const std::optional<std::size_t> count = too_early_.occurred()) {
    // The reason depends on whether a lag was given. span.start - stamp is positive: a sample at
    // 9.8 with the span starting at 10.0 prints 0.200 s.
    const std::string why = imu_lag ? fmt::format("the IMU lags the clouds by {:.1f} s, more than its lead of {:.0f} s, and "
                                                  "its span went on without it", *imu_lag, kImuLead)
                                    : std::string("it arrived after its span had gone");
    log::warn(kLogTarget, "IMU msg too early, skipped. It is stamped {:.3f} s, {:.3f} s before the span start {:.3f} s: {} "
              "({} such since the last line)", stamp, span.start - stamp, span.start, why, *count);
  }
}

void MergeVoice::odometry_too_early(double stamp, const Span& span, bool odometry_in_frames) {
  if (const std::optional<std::size_t> count = odometry_too_early_.occurred()) {
    // The caller picks the reason. When odometry has not gone into frames, the message blames a
    // late odometry start.
    const char* why = odometry_in_frames ? "it arrived after its span had gone"
                                         : "the odometry started after the scans before it had gone without it "
                                           "(nothing waits for odometry until its first samples are in)";
    log::warn(kLogTarget, "Odom msg too early, skipped. It is stamped {:.3f} s, {:.3f} s before the span start {:.3f} s: "
              "{} ({} such since the last line)", stamp, span.start - stamp, span.start, why, *count);
  }
}

void MergeVoice::let_go(std::size_t samples, std::optional<double> last_imu) {
  // Counted for every batch, whether or not a line is due. Without last_imu the line says "the
  // latest".
  counts_.samples_let_go += samples;
  if (const std::optional<std::size_t> count = no_clouds_.occurred(samples)) {
    log::warn(kLogTarget,
              "No pointcloud arrives for the IMU and odometry samples: those more than {:.0f} s behind the latest are let go, "
              "up to {} ({} such since the last line)",
              kReachKept, last_imu ? fmt::format("{:.3f} s", *last_imu) : std::string("the latest"), *count);
  }
}

// ---- silences ----------------------------------------------------------------------------------

void MergeVoice::silent(StreamKind stream, double since, double others_at, double lead) {
  // within_lead: the stream is still inside its lead, so scans keep waiting for it.
  Silences& silences = silences_of(stream);
  if (const std::optional<std::size_t> count = silences.within_lead.occurred()) {
    log::warn(kLogTarget,
              "The {} is silent since {:.3f} s while the other streams have gone on to {:.3f} s: scans wait for it until "
              "they lead it by {:.0f} s, then go on without it ({} such since the last line)",
              name_of(stream), since, others_at, lead, *count);
  }
}

void MergeVoice::silent_beyond_lead(StreamKind stream, double since, double others_at, double lead, bool lidar_alone) {
  Silences& silences = silences_of(stream);
  // Shares the beyond_lead counter with not_started_beyond_lead, so one count can mix both events.
  if (const std::optional<std::size_t> count = silences.beyond_lead.occurred()) {
    log::warn(kLogTarget,
              "The {} is silent since {:.3f} s and the other streams have gone on to {:.3f} s, more than its lead of "
              "{:.0f} s: scans no longer wait for it until it delivers again{} ({} such since the last line)",
              name_of(stream), since, others_at, lead,
              lidar_alone ? "; they are registered from the lidar alone, predicted with the last known motion" : "", *count);
  }
}

void MergeVoice::not_started_beyond_lead(StreamKind stream, double span_end, double others_at, double lead) {
  Silences& silences = silences_of(stream);
  if (const std::optional<std::size_t> count = silences.beyond_lead.occurred()) {
    log::warn(kLogTarget,
              "No {} sample has come, and the clouds have gone on to {:.3f} s, more than its lead of {:.0f} s beyond the "
              "scan that ends at {:.3f} s: each scan waits that long for it, then goes on without it ({} such since the "
              "last line)",
              name_of(stream), others_at, lead, span_end, *count);
  }
}

// The lag printed is others_at - latest. For example, latest 8.0 with others at 11.5 prints 3.5 s,
// and only the IMU's line adds the lidar-alone note.
void MergeVoice::lags(StreamKind stream, double latest, double others_at, double lead) {
  Silences& silences = silences_of(stream);
  if (const std::optional<std::size_t> count = silences.lags.occurred()) {
    log::warn(kLogTarget,
              "The {} lags the others by {:.1f} s: its latest sample is stamped {:.3f} s, the others have gone on to "
              "{:.3f} s, more than its lead of {:.0f} s: scans go on without it{} until it is back within its lead ({} such "
              "since the last line)",
              name_of(stream), others_at - latest, latest, others_at, lead,
              stream == StreamKind::Imu ? ", registered from the lidar alone with the last known motion," : "", *count);
  }
}

}  // namespace tovara
