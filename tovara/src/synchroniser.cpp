#include "synchroniser.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "log_target.hpp"
#include "ostrel_core/log.hpp"
#include "sync_bounds.hpp"

namespace tovara {

using ostrel_core::ImuMessage;
using ostrel_core::OdometryMessage;
namespace log = ostrel_core::log;

namespace {

constexpr std::size_t kSpanCapacity = 100;

// The time of the frame's pose: the end of its span, to the nanosecond; nothing when the
// stamp cannot hold it.
std::optional<ostrel_core::Stamp> end_stamp(const FilteredCloud& filtered) {
  const DecodedCloud& cloud = filtered.cloud;
  return ostrel_core::stamp_after(cloud.stamp_sec, cloud.stamp_nanosec, cloud.last_time);
}

template <typename Message>
void sort_by_stamp(std::vector<Message>& messages) {
  std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) { return a.stamp() < b.stamp(); });
}

}  // namespace

Synchroniser::Synchroniser(SynchroniserSettings settings, std::shared_ptr<const ImuIntakeCounts> imu_intake)
    : settings_(settings), imu_intake_(std::move(imu_intake)), exit_report_([this] {
        const std::lock_guard lock(waiting_mutex_);
        tell_waiting(waiting_);
      }) {}

void Synchroniser::warn_unstamped(const FilteredCloud& cloud) {
  if (const std::optional<std::size_t> count = unstamped_.occurred()) {
    log::warn(kLogTarget, "Pointcloud of scan {} dropped: the end of its span, {:.3f} s after its stamp {:.3f} s, cannot be "
              "stamped ({} such since the last line)", cloud.scan_id, cloud.cloud.last_time, header_stamp(cloud), *count);
  }
}

void Synchroniser::add_cloud(FilteredCloud cloud) {
  if (inserted_ < settings_.initial_scan_accumulate) {
    const std::optional<ostrel_core::Stamp> stamp = end_stamp(cloud);
    if (!stamp) {
      warn_unstamped(cloud);
      return;
    }
    clouds_.seed(cloud);
    insert_only_.push_back(InsertOnlyFrame{std::move(cloud), *stamp});
    ++inserted_;
    return;
  }
  clouds_.push(std::move(cloud));
}

void Synchroniser::add_imu(ImuMessage sample) { imu_.push(std::move(sample)); }

void Synchroniser::add_odometry(OdometryMessage sample) {
  const double t = sample.stamp();
  if (!latest_odometry_ || t > *latest_odometry_) latest_odometry_ = t;
  odometry_.push_back(std::move(sample));
}

std::optional<SyncedFrame> Synchroniser::next() {
  if (!insert_only_.empty()) {
    InsertOnlyFrame frame = std::move(insert_only_.front());
    insert_only_.pop_front();
    return frame;
  }
  while (true) {
    let_go_unreachable();
    if (!head_ && !start_head()) {
      note_waiting();
      return std::nullopt;
    }
    if (!head_) continue;  // the scan was dropped; the next one comes up
    collect_imu();
    const Span& span = head_->span;
    bool by_lead = false;
    if (!(head_->imu_known && odometry_known(span.end))) {
      if (!lead_beyond(span.end)) {
        note_waiting();
        return std::nullopt;
      }
      by_lead = true;
    }
    if (std::optional<SyncedFrame> frame = finish_head(by_lead)) return frame;
  }
}

// Makes the first cloud taken the scan being collected; false when there is none. A scan
// whose span cannot be a frame is dropped here (and head_ stays empty).
bool Synchroniser::start_head() {
  if (clouds_.taken().empty()) {
    // A cloud that waits for the one after it while the other streams go on without end: the
    // lidar has stopped, and no cloud will judge it.
    const FilteredCloud* waiting = clouds_.waiting();
    if (waiting == nullptr || !lead_beyond(span_end(*waiting))) return false;
    clouds_.take_waiting();
  }
  const JudgedCloud& next = clouds_.taken().front();
  const std::optional<ostrel_core::Stamp> stamp = end_stamp(next.cloud);
  const Span span = chain_.span_of(next.cloud, next.step);
  if (!stamp) {
    warn_unstamped(next.cloud);
    clouds_.taken().pop_front();
    return true;
  }
  if (!(span.start < span.end)) {
    if (const std::optional<std::size_t> count = reversed_.occurred()) {
      log::warn(kLogTarget, "Pointcloud of scan {} dropped: it ends at {:.3f} s, {:.3f} s before the scan before it ended "
                "({:.3f} s) ({} such since the last line)", next.cloud.scan_id, span.end, span.start - span.end, span.start,
                *count);
    }
    clouds_.taken().pop_front();
    return true;
  }
  head_.emplace(Head{span, *stamp, {}, next.step == CloudStep::EarlierBase, false});
  head_->imu.reserve(kSpanCapacity);
  return true;
}

// Takes the IMU samples of the head's span as the stream gives them, and notes when they are
// known: a sample beyond the span's end, or the start of an earlier time base.
void Synchroniser::collect_imu() {
  Head& head = *head_;
  std::deque<ImuEntry>& taken = imu_.taken();
  while (!head.imu_known && !taken.empty()) {
    ImuEntry& entry = taken.front();
    if (head.passing_old_base) {
      if (!entry.opens_earlier_base) {
        taken.pop_front();
        continue;
      }
      entry.opens_earlier_base = false;
      head.passing_old_base = false;
      imu_before_.reset();
    } else if (entry.opens_earlier_base) {
      // The IMU's clock jumped back and the clouds' has not yet: this time base's samples end.
      head.imu_known = true;
      break;
    }
    const double t = entry.sample.stamp();
    if (t > head.span.end) {
      head.imu_known = true;
      break;
    }
    if (t >= head.span.start) {
      head.imu.push_back(std::move(entry.sample));
    } else if (!head.span.first && !settings_.as_sync) {
      // Samples before the first span of a chain are those the start (or a jump) left behind.
      if (const std::optional<std::size_t> count = too_early_.occurred()) {
        log::warn(kLogTarget, "IMU msg too early, skipped. It is stamped {:.3f} s, {:.3f} s before the span start {:.3f} s: it "
                  "arrived after its span had gone ({} such since the last line)", t, head.span.start - t, head.span.start,
                  *count);
      }
    }
    imu_before_ = t;
    taken.pop_front();
  }
  if (head.imu_known) return;
  const bool given_up = imu_given_up_until_ && !(imu_.latest() && *imu_.latest() > *imu_given_up_until_);
  if (settings_.as_sync || given_up) head.imu_known = true;
}

bool Synchroniser::odometry_known(double end) const {
  if (!latest_odometry_ || settings_.as_sync) return true;
  if (*latest_odometry_ > end) return true;
  return odometry_given_up_until_ && *latest_odometry_ <= *odometry_given_up_until_;
}

// How far the latest stamp of any stream lies beyond `end`, when that is more than the longest
// lead.
std::optional<double> Synchroniser::lead_beyond(double end) const {
  double lead = 0.0;
  for (const std::optional<double>& latest : {clouds_.latest_end(), imu_.latest(), latest_odometry_}) {
    if (latest) lead = std::max(lead, *latest - end);
  }
  if (!(lead > kLongestLead)) return std::nullopt;
  return lead;
}

std::optional<SyncedFrame> Synchroniser::finish_head(bool by_lead) {
  Head head = std::move(*head_);
  head_.reset();
  JudgedCloud scan = std::move(clouds_.taken().front());
  clouds_.taken().pop_front();
  const std::uint64_t scan_id = scan.cloud.scan_id;

  // A scan on a new time base starts a chain of its own, whether it gives a frame or not.
  if (scan.step == CloudStep::EarlierBase || scan.step == CloudStep::LaterBase) chain_.break_off();
  if (head.passing_old_base) {
    if (const std::optional<std::size_t> count = before_imu_.occurred()) {
      log::warn(kLogTarget,
                "Pointcloud of scan {} dropped: no IMU sample before the end of its span at {:.3f} s: the clouds' clock jumped "
                "back, and the IMU's has not: its latest sample is stamped {:.3f} s ({} such since the last line)",
                scan_id, head.span.end, imu_.latest().value_or(0.0), *count);
    }
    return std::nullopt;
  }
  if (by_lead) warn_lag(scan, head);
  if (head.imu.empty()) {
    const Span& span = head.span;
    // The IMU has run up to a little before the span and is silent over it: an outage, which
    // the lidar bridges alone. Samples passed over that lie beyond the span mean that the scan
    // lies before the IMU stream; a silence longer than the longest lead, that the IMU has
    // stopped or runs on another clock.
    if (imu_before_ && *imu_before_ <= span.end && span.end - *imu_before_ <= kLongestLead) {
      if (const std::optional<std::size_t> count = silent_imu_.occurred()) {
        log::warn(kLogTarget,
                  "IMU silent since {:.3f} s ({:.1f} s without a sample): scan {} is registered from the lidar alone, "
                  "predicted with the last known motion ({} such since the last line)",
                  *imu_before_, span.end - *imu_before_, scan_id, *count);
      }
    } else {
      drop_without_imu(scan, span);
      return std::nullopt;
    }
  }

  RegularFrame frame;
  frame.stamp = head.stamp;
  frame.span = head.span;
  frame.odometry = collect_odometry(head.span);
  sort_by_stamp(head.imu);
  sort_by_stamp(frame.odometry);
  if (!head.imu.empty()) last_rate_ = head.imu.back().angular_velocity;
  frame.angular_velocity = last_rate_;
  frame.imu = std::move(head.imu);
  frame.cloud = std::move(scan.cloud);
  chain_.extend(frame.span);
  frames_sent_ = true;
  return frame;
}

void Synchroniser::drop_without_imu(const JudgedCloud& scan, const Span& span) {
  const std::optional<double> first_ahead =
      imu_.taken().empty() ? imu_.latest() : std::optional<double>(imu_.taken().front().sample.stamp());
  std::string why;
  // The first scans of a clean start end shortly before the IMU samples that follow the initial
  // window (the window's samples initialise the filter): expected, and told at info only.
  bool starting = false;
  if (imu_before_ && *imu_before_ <= span.end) {
    why = fmt::format("the latest IMU sample is stamped {:.3f} s, {:.1f} s before it: the IMU has stopped, or runs on "
                      "another clock",
                      *imu_before_, span.end - *imu_before_);
    // A long silence breaks the chain: the next span does not bridge it.
    chain_.break_off();
  } else if (imu_before_) {
    why = fmt::format("the IMU samples lie ahead of it, from {:.3f} s on: the clouds and the IMU on different clocks?",
                      *imu_before_);
  } else if (first_ahead) {
    const double ahead = *first_ahead - span.end;
    starting = !frames_sent_ && ahead <= kLongestLead;
    why = fmt::format("the next IMU sample is stamped {:.3f} s, {:.3f} s after it{}", *first_ahead, ahead,
                      starting ? "" : ": the clouds and the IMU on different clocks?");
  } else {
    why = describe_no_imu();
  }
  ostrel_core::log_debouncer::CountedWarning& counted = starting ? before_imu_at_start_ : before_imu_;
  if (const std::optional<std::size_t> count = counted.occurred()) {
    log::log(starting ? log::Level::Info : log::Level::Warn, kLogTarget,
             "Pointcloud of scan {} dropped: no IMU sample before the end of its span at {:.3f} s: {} ({} such since the last "
             "line)",
             scan.cloud.scan_id, span.end, why, *count);
  }
}

std::vector<OdometryMessage> Synchroniser::collect_odometry(const Span& span) {
  std::vector<OdometryMessage> out;
  out.reserve(kSpanCapacity);
  std::deque<OdometryMessage> later;
  for (OdometryMessage& sample : odometry_) {
    const double t = sample.stamp();
    if (t > span.end) {
      // A sample of the next spans, as in any stream fed in order; one beyond the longest lead
      // speaks of another clock.
      if (t > span.end + kLongestLead) {
        if (const std::optional<std::size_t> count = odometry_too_late_.occurred()) {
          log::warn(kLogTarget, "Odom msg too late, will be picked up in next frame. It is stamped {:.3f} s, {:.3f} s after the "
                    "span end {:.3f} s, more than the {:.0f} s one stream may lead another ({} such since the last line)",
                    t, t - span.end, span.end, kLongestLead, *count);
        }
      }
      later.push_back(std::move(sample));
    } else if (t >= span.start) {
      out.push_back(std::move(sample));
    } else if (!span.first && !settings_.as_sync) {
      if (const std::optional<std::size_t> count = odometry_too_early_.occurred()) {
        log::warn(kLogTarget, "Odom msg too early, skipped. It is stamped {:.3f} s, {:.3f} s before the span start {:.3f} s ({} "
                  "such since the last line)", t, span.start - t, span.start, *count);
      }
    }
  }
  odometry_.swap(later);
  return out;
}

// Where the span of the first cloud waiting here starts: no sample before it serves a cloud
// that has arrived. Nothing when no cloud waits.
std::optional<double> Synchroniser::earliest_span_start() const {
  if (head_) return head_->span.start;
  if (!clouds_.taken().empty()) {
    const JudgedCloud& first = clouds_.taken().front();
    return chain_.span_of(first.cloud, first.step).start;
  }
  if (const FilteredCloud* waiting = clouds_.waiting()) {
    const double start = header_stamp(*waiting) + waiting->cloud.first_time;
    return chain_.end() ? std::min(*chain_.end(), start) : start;
  }
  return std::nullopt;
}

// While no cloud is on its way through the filtering, samples more than the longest lead (and
// a scan's length) behind the latest of their stream can serve no cloud within the lead, unless
// a cloud that has arrived needs them.
void Synchroniser::let_go_unreachable() {
  if (clouds_in_flight_) return;
  constexpr double kReach = kLongestLead + kLongestScan;
  const std::optional<double> needed_from = earliest_span_start();
  const auto unreachable = [&](double t, double latest) {
    return t < latest - kReach && !(needed_from && t >= *needed_from);
  };
  std::size_t imu_let_go = 0;
  std::optional<double> last_let_go;
  if (const std::optional<double> latest = imu_.latest()) {
    std::deque<ImuEntry>& taken = imu_.taken();
    while (!taken.empty() && unreachable(taken.front().sample.stamp(), *latest)) {
      last_let_go = taken.front().sample.stamp();
      imu_before_ = last_let_go;
      taken.pop_front();
      ++imu_let_go;
    }
  }
  std::size_t odometry_let_go = 0;
  if (latest_odometry_) {
    while (!odometry_.empty() && unreachable(odometry_.front().stamp(), *latest_odometry_)) {
      odometry_.pop_front();
      ++odometry_let_go;
    }
  }
  if (imu_let_go == 0 && odometry_let_go == 0) return;
  // The next span cannot join the last one without them.
  if (last_let_go && chain_.end() && *last_let_go >= *chain_.end()) chain_.break_off();
  if (const std::optional<std::size_t> count = no_clouds_.occurred(imu_let_go + odometry_let_go)) {
    log::warn(kLogTarget,
              "No pointcloud arrives for the IMU and odometry samples: those more than {:.0f} s behind the latest are let go, "
              "up to {} ({} such since the last line)",
              kReach, last_let_go ? fmt::format("{:.3f} s", *last_let_go) : std::string("the latest"), *count);
  }
}

void Synchroniser::warn_lag(const JudgedCloud& scan, const Head& head) {
  const bool imu_lags = !head.imu_known;
  const double end = head.span.end;
  if (imu_lags) imu_given_up_until_ = end;
  if (!odometry_known(end)) odometry_given_up_until_ = end;
  if (const std::optional<std::size_t> count = lagging_.occurred()) {
    const std::optional<double> lead = lead_beyond(end);
    log::warn(kLogTarget,
              "Scan {} waits no longer for {}: other streams have gone {:.1f} s beyond the end of its span ({:.3f} s), more than "
              "the {:.0f} s one stream may lead another; the {} lags or has stopped ({} such since the last line)",
              scan.cloud.scan_id, imu_lags ? "IMU samples" : "odometry samples", lead.value_or(0.0), end, kLongestLead,
              imu_lags ? "IMU" : "odometry", *count);
  }
}

std::string Synchroniser::describe_no_imu() const {
  return imu_intake_ ? imu_intake_->describe_none_arrived() : std::string("no IMU sample has arrived");
}

void Synchroniser::note_waiting() {
  const std::lock_guard lock(waiting_mutex_);
  waiting_.scans = clouds_.waiting_count();
  waiting_.latest_imu = imu_.latest();
}

void Synchroniser::report_end() {
  note_waiting();
  const std::lock_guard lock(waiting_mutex_);
  tell_waiting(waiting_);
}

// Reads only the waiting record and the shared counts: it may run on the thread of the exit.
void Synchroniser::tell_waiting(Waiting& waiting) const {
  if (waiting.told || waiting.scans == 0) return;
  waiting.told = true;
  const std::string what = waiting.latest_imu ? fmt::format("the latest IMU sample is stamped {:.3f} s", *waiting.latest_imu)
                                              : describe_no_imu();
  // The last scan of a stream that ends waits for the sample after it, as a rule.
  const auto level = waiting.scans > 1 || !waiting.latest_imu ? log::Level::Warn : log::Level::Info;
  log::log(level, kLogTarget, "{} scan{} still waiting for IMU samples when the front end ended; {}", waiting.scans,
           waiting.scans == 1 ? " was" : "s were", what);
}

}  // namespace tovara
