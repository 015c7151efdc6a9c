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

std::optional<double> later(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

}  // namespace

Synchroniser::Synchroniser(SynchroniserSettings settings, std::shared_ptr<const ImuIntakeCounts> imu_intake)
    : settings_(settings),
      imu_intake_(std::move(imu_intake)),
      clouds_(judge_settings(StreamKind::Clouds)),
      imu_(judge_settings(StreamKind::Imu)),
      odometry_(judge_settings(StreamKind::Odometry)),
      exit_report_([this] {
        const std::lock_guard lock(waiting_mutex_);
        tell_waiting(waiting_);
      }) {}

void Synchroniser::warn_unstamped(std::uint64_t scan_id, double stamp, double last_time) {
  ++counts_.unstamped;
  if (const std::optional<std::size_t> count = unstamped_.occurred()) {
    log::warn(kLogTarget, "Pointcloud of scan {} dropped: the end of its span, {:.3f} s after its stamp {:.3f} s, cannot be "
              "stamped ({} such since the last line)", scan_id, last_time, stamp, *count);
  }
}

bool Synchroniser::is_insert_only(std::uint64_t id) const {
  return std::find(insert_only_ids_.begin(), insert_only_ids_.end(), id) != insert_only_ids_.end();
}

bool Synchroniser::insert_only_cloud(std::uint64_t id) {
  const auto it = std::find(insert_only_ids_.begin(), insert_only_ids_.end(), id);
  if (it == insert_only_ids_.end()) return false;
  insert_only_ids_.erase(it);
  return true;
}

void Synchroniser::add_cloud(FilteredCloud cloud) {
  const double h = header_stamp(cloud);
  const std::uint64_t id = cloud.scan_id;
  if (inserted_ < settings_.initial_scan_accumulate) {
    const std::optional<ostrel_core::Stamp> stamp = end_stamp(cloud);
    if (!stamp) {
      warn_unstamped(id, h, cloud.cloud.last_time);
      return;
    }
    // Its stamp teaches the clouds' judge; the cloud itself goes out at once.
    FilteredCloud stamps_only;
    stamps_only.cloud.stamp_sec = cloud.cloud.stamp_sec;
    stamps_only.cloud.stamp_nanosec = cloud.cloud.stamp_nanosec;
    stamps_only.cloud.first_time = cloud.cloud.first_time;
    stamps_only.cloud.last_time = cloud.cloud.last_time;
    stamps_only.scan_id = id;
    insert_only_ids_.push_back(id);
    insert_only_.push_back(InsertOnlyFrame{std::move(cloud), *stamp});
    ++inserted_;
    ++counts_.insert_only;
    clouds_.push(h, std::move(stamps_only), id);
  } else {
    clouds_.push(h, std::move(cloud), id);
  }
  take_cloud_events();
}

// Tells what the clouds' judge decided, and follows the end of the latest cloud it accepted.
void Synchroniser::take_cloud_events() {
  std::vector<JudgeEvent> events = clouds_.take_events();
  // A repeated or glitched stamp of an insert-only cloud costs no scan: its frame went out.
  for (const JudgeEvent& e : events) {
    if (e.kind == JudgeEvent::Kind::Skipped) {
      counts_.stamp_judged += static_cast<std::size_t>(
          std::count_if(e.ids.begin(), e.ids.end(), [&](std::uint64_t id) { return !is_insert_only(id); }));
    } else if (e.kind == JudgeEvent::Kind::OldNews && !is_insert_only(e.id)) {
      ++counts_.stamp_judged;
    }
  }
  std::erase_if(events, [&](const JudgeEvent& e) {
    const bool about_a_scan = e.kind == JudgeEvent::Kind::Skipped || e.kind == JudgeEvent::Kind::OldNews;
    return about_a_scan && is_insert_only(e.id);
  });
  cloud_voice_.tell(events);
  // The clouds accepted since the last look are the last ones held: nothing is taken from the
  // judge between its verdicts and this look.
  const std::deque<StampJudge<FilteredCloud>::Accepted>& accepted = clouds_.accepted();
  const std::size_t fresh = std::min(clouds_.counts().accepted - clouds_seen_, accepted.size());
  clouds_seen_ = clouds_.counts().accepted;
  for (std::size_t i = accepted.size() - fresh; i < accepted.size(); ++i) {
    const StampJudge<FilteredCloud>::Accepted& cloud = accepted[i];
    if (cloud_epoch_ends_.size() <= cloud.epoch) cloud_epoch_ends_.resize(cloud.epoch + 1, span_end(cloud.item));
    cloud_epoch_ends_[cloud.epoch] = span_end(cloud.item);
  }
}

void Synchroniser::add_imu(ImuMessage sample) {
  const double t = sample.stamp();
  imu_.push(t, std::move(sample));
  take_imu_events();
}

void Synchroniser::take_imu_events() { imu_voice_.tell(imu_.take_events()); }

void Synchroniser::add_odometry(OdometryMessage sample) {
  const double t = sample.stamp();
  odometry_.push(t, std::move(sample));
  odometry_voice_.tell(odometry_.take_events());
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
    const double end = head_->span.end;
    const bool imu_known = head_->imu_known;
    const bool odometry_in = odometry_known(*head_);
    if (imu_known && odometry_in) {
      if (std::optional<SyncedFrame> frame = finish_head(false, false, false)) return frame;
      continue;
    }
    const std::size_t epoch = head_->epoch;
    const bool imu_lags = !imu_known && lags_beyond_lead(end, epoch, imu_.progress_in_epoch(epoch));
    const bool odometry_lags = !odometry_in && lags_beyond_lead(end, epoch, odometry_.progress_in_epoch(epoch));
    // Scans whose stamps are still being judged are bounded by their judge.
    const bool too_many = scans_taken_waiting() > kMostWaitingScans;
    if (!((imu_known || imu_lags || too_many) && (odometry_in || odometry_lags || too_many))) {
      note_waiting();
      return std::nullopt;
    }
    if (std::optional<SyncedFrame> frame = finish_head(!imu_known, !odometry_in, too_many)) return frame;
  }
}

// Makes the first accepted cloud the scan being collected; false when there is none. A scan
// whose span cannot be a frame is dropped here (and head_ stays empty).
bool Synchroniser::start_head() {
  std::deque<StampJudge<FilteredCloud>::Accepted>& accepted = clouds_.accepted();
  // Insert-only clouds went out when they came: their stamps only taught the judge.
  const auto pass_insert_only = [&] {
    while (!accepted.empty() && insert_only_cloud(accepted.front().id)) accepted.pop_front();
  };
  pass_insert_only();
  if (accepted.empty()) {
    // A cloud whose stamp waits for the clouds after it, while the other streams have gone on
    // beyond the longest lead both from it and from the latest cloud taken: the lidar has
    // stopped, and no cloud will judge it. (Beyond only one of them, the clouds may still come:
    // a glitch far back, or the others catching up with a jump.)
    std::optional<double> last_end;
    clouds_.for_each_pending([&](double h, const FilteredCloud& cloud, std::uint64_t) {
      last_end = later(last_end, h + cloud.cloud.last_time);
    });
    const std::size_t epoch = clouds_.epoch();
    const std::optional<double> others = later(imu_.latest_in_epoch(epoch), odometry_.latest_in_epoch(epoch));
    if (!last_end || !others || !(*others - later(cloud_end_in_epoch(epoch), last_end).value() > kLongestLead)) {
      return false;
    }
    clouds_.accept_pending();
    take_cloud_events();
    pass_insert_only();
    if (accepted.empty()) return false;
  }
  const StampJudge<FilteredCloud>::Accepted& next = accepted.front();
  const std::optional<ostrel_core::Stamp> stamp = end_stamp(next.item);
  const Span span = chain_.span_of(next.item, next.step);
  if (next.step == StampStep::EarlierBase || next.step == StampStep::LaterBase) {
    // A scan on a new time base starts a chain of its own, whether it gives a frame or not.
    chain_.break_off();
  }
  if (!stamp) {
    warn_unstamped(next.id, header_stamp(next.item), next.item.cloud.last_time);
    accepted.pop_front();
    return true;
  }
  if (!(span.start < span.end)) {
    ++counts_.reversed;
    if (const std::optional<std::size_t> count = reversed_.occurred()) {
      log::warn(kLogTarget, "Pointcloud of scan {} dropped: it ends at {:.3f} s, {:.3f} s before the scan before it ended "
                "({:.3f} s) ({} such since the last line)", next.id, span.end, span.start - span.end, span.start, *count);
    }
    accepted.pop_front();
    return true;
  }
  head_.emplace(Head{span, *stamp, next.epoch, {}, false});
  head_->imu.reserve(kSpanCapacity);
  return true;
}

// Takes the IMU samples of the head's span from the accepted timeline, and notes when they are
// known: a sample beyond the span's end, or the IMU's next (earlier) time base.
void Synchroniser::collect_imu() {
  Head& head = *head_;
  std::deque<ImuJudge::Accepted>& accepted = imu_.accepted();
  while (!head.imu_known && !accepted.empty()) {
    ImuJudge::Accepted& entry = accepted.front();
    if (entry.epoch > head.epoch) {
      // The IMU's clock jumped back and the clouds' has not yet: this time base's samples end.
      head.imu_known = true;
      break;
    }
    const double t = entry.stamp;
    if (entry.epoch < head.epoch) {
      // The clouds' clock has jumped back, and this sample is of the IMU's old time base.
      accepted.pop_front();
      continue;
    }
    if (t > head.span.end) {
      head.imu_known = true;
      break;
    }
    if (t >= head.span.start) {
      head.imu.push_back(std::move(entry.item));
    } else if (!head.span.first && !settings_.as_sync) {
      // Samples before the first span of a chain are those the start (or a jump) left behind.
      if (const std::optional<std::size_t> count = too_early_.occurred()) {
        log::warn(kLogTarget, "IMU msg too early, skipped. It is stamped {:.3f} s, {:.3f} s before the span start {:.3f} s: it "
                  "arrived after its span had gone ({} such since the last line)", t, head.span.start - t, head.span.start,
                  *count);
      }
    }
    imu_before_ = t;
    imu_before_epoch_ = entry.epoch;
    accepted.pop_front();
  }
  if (settings_.as_sync) head.imu_known = true;
}

bool Synchroniser::odometry_known(const Head& head) const {
  if (settings_.as_sync || odometry_.counts().accepted == 0) return true;
  // Once the odometry's clock has gone on to a later epoch, this time base's samples are in.
  if (odometry_.epoch() > head.epoch) return true;
  const std::optional<double> latest = odometry_.latest_in_epoch(head.epoch);
  return latest && *latest > head.span.end;
}

// The latest accepted stamp of any stream on the time base of `epoch`.
std::optional<double> Synchroniser::leader(std::size_t epoch) const {
  return later(cloud_end_in_epoch(epoch), later(imu_.latest_in_epoch(epoch), odometry_.latest_in_epoch(epoch)));
}

std::optional<double> Synchroniser::cloud_end_in_epoch(std::size_t epoch) const {
  return epoch < cloud_epoch_ends_.size() ? std::optional<double>(cloud_epoch_ends_[epoch]) : std::nullopt;
}

// Whether a stream that has given no sample beyond `end` lags the leading stream by more than
// the longest lead. It has come as far as `end` (it is not behind a scan it has not reached) or
// as far as the stamps its judge is judging, whichever is later.
bool Synchroniser::lags_beyond_lead(double end, std::size_t epoch, const std::optional<double>& progress) const {
  const std::optional<double> lead = leader(epoch);
  const double reached = progress ? std::max(end, *progress) : end;
  return lead && *lead - reached > kLongestLead;
}

std::optional<SyncedFrame> Synchroniser::finish_head(bool imu_lags, bool odometry_lags, bool too_many) {
  Head head = std::move(*head_);
  head_.reset();
  StampJudge<FilteredCloud>::Accepted scan = std::move(clouds_.accepted().front());
  clouds_.accepted().pop_front();
  const std::uint64_t scan_id = scan.id;

  if (head.epoch > imu_.epoch()) {
    ++counts_.old_base;
    if (const std::optional<std::size_t> count = before_imu_.occurred()) {
      log::warn(kLogTarget,
                "Pointcloud of scan {} dropped: no IMU sample before the end of its span at {:.3f} s: the clouds' clock jumped "
                "back, and the IMU's has not: its latest sample is stamped {:.3f} s ({} such since the last line)",
                scan_id, head.span.end, imu_.latest().value_or(0.0), *count);
    }
    return std::nullopt;
  }
  if (imu_lags || odometry_lags) warn_lag(scan_id, head.span.end, head.epoch, imu_lags, too_many);
  if (head.imu.empty()) {
    const Span& span = head.span;
    // The IMU has run up to a little before the span and is silent over it: an outage, which
    // the lidar bridges alone. Samples passed over that lie beyond the span mean that the scan
    // lies before the IMU stream; a silence longer than the longest lead, that the IMU has
    // stopped or runs on another clock.
    const std::optional<double> before = imu_before(head.epoch);
    if (before && *before <= span.end && span.end - *before <= kLongestLead) {
      const std::deque<ImuJudge::Accepted>& ahead = imu_.accepted();
      // A span shorter than the IMU's step between the samples around it is no silence.
      const bool silent = ahead.empty() || ahead.front().epoch != head.epoch ||
                          ahead.front().stamp - *before > imu_.step_bound();
      if (silent) {
        if (const std::optional<std::size_t> count = silent_imu_.occurred()) {
          log::warn(kLogTarget,
                    "IMU silent since {:.3f} s ({:.1f} s without a sample): scan {} is registered from the lidar alone, "
                    "predicted with the last known motion ({} such since the last line)",
                    *before, span.end - *before, scan_id, *count);
        }
      }
      ++counts_.outage_frames;
    } else {
      drop_without_imu(scan_id, head);
      return std::nullopt;
    }
  } else {
    ++counts_.frames;
  }

  RegularFrame frame;
  frame.stamp = head.stamp;
  frame.span = head.span;
  frame.odometry = collect_odometry(head);
  odometry_in_frames_ = odometry_in_frames_ || !frame.odometry.empty();
  sort_by_stamp(head.imu);
  sort_by_stamp(frame.odometry);
  if (!head.imu.empty()) last_rate_ = head.imu.back().angular_velocity;
  frame.angular_velocity = last_rate_;
  frame.imu = std::move(head.imu);
  frame.cloud = std::move(scan.item);
  chain_.extend(frame.span);
  frames_sent_ = true;
  return frame;
}

void Synchroniser::drop_without_imu(std::uint64_t scan_id, const Head& head) {
  const Span& span = head.span;
  const std::optional<double> imu_before = this->imu_before(head.epoch);
  const std::deque<ImuJudge::Accepted>& ahead = imu_.accepted();
  const std::optional<double> first_ahead =
      ahead.empty() ? imu_.latest_in_epoch(head.epoch) : std::optional<double>(ahead.front().stamp);
  std::string why;
  // The first scans of a clean start end shortly before the IMU samples that follow the initial
  // window (the window's samples initialise the filter): expected, and told at info only.
  bool starting = false;
  if (imu_before && *imu_before <= span.end) {
    ++counts_.imu_stopped;
    why = fmt::format("the latest IMU sample is stamped {:.3f} s, {:.1f} s before it: the IMU has stopped, or runs on "
                      "another clock",
                      *imu_before, span.end - *imu_before);
    // A long silence breaks the chain: the next span does not bridge it.
    chain_.break_off();
  } else {
    ++counts_.before_imu;
    if (imu_before) {
      why = fmt::format("the IMU samples lie ahead of it, from {:.3f} s on: the clouds and the IMU on different clocks?",
                        *imu_before);
    } else if (first_ahead) {
      const double ahead_by = *first_ahead - span.end;
      starting = !frames_sent_ && ahead_by <= kLongestLead;
      why = fmt::format("the next IMU sample is stamped {:.3f} s, {:.3f} s after it{}", *first_ahead, ahead_by,
                        starting ? "" : ": the clouds and the IMU on different clocks?");
    } else {
      why = describe_no_imu();
    }
  }
  ostrel_core::log_debouncer::CountedWarning& counted = starting ? before_imu_at_start_ : before_imu_;
  if (const std::optional<std::size_t> count = counted.occurred()) {
    log::log(starting ? log::Level::Info : log::Level::Warn, kLogTarget,
             "Pointcloud of scan {} dropped: no IMU sample before the end of its span at {:.3f} s: {} ({} such since the last "
             "line)",
             scan_id, span.end, why, *count);
  }
}

// The odometry samples of the span, from the accepted timeline: those before it are gone with
// the spans before, those after it wait for the spans to come.
std::vector<OdometryMessage> Synchroniser::collect_odometry(const Head& head) {
  const Span& span = head.span;
  std::vector<OdometryMessage> out;
  out.reserve(kSpanCapacity);
  std::deque<OdometryJudge::Accepted>& accepted = odometry_.accepted();
  while (!accepted.empty()) {
    OdometryJudge::Accepted& entry = accepted.front();
    const double t = entry.stamp;
    // A later epoch's samples belong to the scans of that time base; an earlier one's are gone.
    if (entry.epoch > head.epoch || (entry.epoch == head.epoch && t > span.end)) break;
    if (entry.epoch < head.epoch) {
      accepted.pop_front();
      continue;
    }
    if (t >= span.start) {
      out.push_back(std::move(entry.item));
    } else if (!span.first && !settings_.as_sync) {
      if (const std::optional<std::size_t> count = odometry_too_early_.occurred()) {
        // Until odometry has started nothing waits for it: samples of a stream that starts
        // late find their spans gone.
        const char* why = odometry_in_frames_ ? "it arrived after its span had gone"
                                              : "the odometry started after the scans before it had gone without it "
                                                "(nothing waits for odometry until its first samples are in)";
        log::warn(kLogTarget, "Odom msg too early, skipped. It is stamped {:.3f} s, {:.3f} s before the span start {:.3f} s: "
                  "{} ({} such since the last line)", t, span.start - t, span.start, why, *count);
      }
    }
    accepted.pop_front();
  }
  return out;
}

// Where the span of the first cloud of `epoch` waiting here starts: no sample of that epoch
// before it serves a cloud that has arrived. Nothing when no cloud of the epoch waits.
std::optional<double> Synchroniser::earliest_span_start(std::size_t epoch) const {
  if (head_ && head_->epoch == epoch) return head_->span.start;
  for (const StampJudge<FilteredCloud>::Accepted& cloud : clouds_.accepted()) {
    if (cloud.epoch != epoch) continue;
    if (is_insert_only(cloud.id)) continue;
    return chain_.span_of(cloud.item, cloud.step).start;
  }
  if (clouds_.epoch() != epoch) return std::nullopt;
  std::optional<double> start;
  clouds_.for_each_pending([&](double h, const FilteredCloud& cloud, std::uint64_t) {
    const double s = h + cloud.cloud.first_time;
    start = start ? std::min(*start, s) : s;
  });
  if (start && chain_.end()) start = std::min(*chain_.end(), *start);
  return start;
}

// The earliest epoch of a cloud that has arrived and waits: samples of an epoch before it can
// serve no cloud that has arrived.
std::optional<std::size_t> Synchroniser::earliest_cloud_epoch() const {
  if (head_) return head_->epoch;
  for (const StampJudge<FilteredCloud>::Accepted& cloud : clouds_.accepted()) {
    if (!is_insert_only(cloud.id)) return cloud.epoch;
  }
  if (clouds_.pending_count() > 0) return clouds_.epoch();
  return std::nullopt;
}

// While no cloud is on its way through the filtering, samples more than the reach kept behind
// the latest of their stream can serve no scan within the lead, unless a cloud that has arrived
// needs them; samples of an epoch the clouds have left serve none; and beyond the most samples
// held, the oldest go whatever their stamps.
void Synchroniser::let_go_unreachable() {
  if (clouds_in_flight_) return;
  const std::optional<std::size_t> waiting_epoch = earliest_cloud_epoch();
  const std::size_t clouds_epoch = clouds_.epoch();
  const auto unreachable = [&](double t, std::size_t epoch, std::size_t stream_epoch, double latest) {
    if (waiting_epoch && *waiting_epoch <= epoch) {
      const std::optional<double> needed_from = earliest_span_start(epoch);
      if (needed_from && t >= *needed_from) return false;
      if (!needed_from && *waiting_epoch == epoch) return false;
    }
    if (epoch < stream_epoch) return clouds_epoch > epoch && !(waiting_epoch && *waiting_epoch <= epoch);
    return t < latest - kReachKept;
  };
  std::size_t imu_let_go = 0;
  std::optional<double> last_let_go;
  if (const std::optional<double> latest = imu_.latest()) {
    std::deque<ImuJudge::Accepted>& held = imu_.accepted();
    while (!held.empty() &&
           (held.size() > kMostHeldSamples || unreachable(held.front().stamp, held.front().epoch, imu_.epoch(), *latest))) {
      last_let_go = held.front().stamp;
      imu_before_ = last_let_go;
      imu_before_epoch_ = held.front().epoch;
      held.pop_front();
      ++imu_let_go;
    }
  }
  std::size_t odometry_let_go = 0;
  if (const std::optional<double> latest = odometry_.latest()) {
    std::deque<OdometryJudge::Accepted>& held = odometry_.accepted();
    while (!held.empty() && (held.size() > kMostHeldSamples ||
                             unreachable(held.front().stamp, held.front().epoch, odometry_.epoch(), *latest))) {
      held.pop_front();
      ++odometry_let_go;
    }
  }
  if (imu_let_go == 0 && odometry_let_go == 0) return;
  counts_.samples_let_go += imu_let_go + odometry_let_go;
  // The next span cannot join the last one without them.
  if (last_let_go && chain_.end() && *last_let_go >= *chain_.end()) chain_.break_off();
  if (const std::optional<std::size_t> count = no_clouds_.occurred(imu_let_go + odometry_let_go)) {
    log::warn(kLogTarget,
              "No pointcloud arrives for the IMU and odometry samples: those more than {:.0f} s behind the latest are let go, "
              "up to {} ({} such since the last line)",
              kReachKept, last_let_go ? fmt::format("{:.3f} s", *last_let_go) : std::string("the latest"), *count);
  }
}

void Synchroniser::warn_lag(std::uint64_t scan_id, double end, std::size_t epoch, bool imu_lags, bool too_many) {
  ++counts_.waited_no_longer;
  if (const std::optional<std::size_t> count = lagging_.occurred()) {
    const char* what = imu_lags ? "IMU samples" : "odometry samples";
    if (too_many) {
      log::warn(kLogTarget,
                "Scan {} waits no longer for {}: {} scans wait behind it, the most the front end holds (the scans of {:.0f} s "
                "at {:.0f} Hz); the {} lags or has stopped ({} such since the last line)",
                scan_id, what, scans_taken_waiting(), kLongestLead + kLongestHold, kFastestLidarRate, imu_lags ? "IMU" : "odometry", *count);
      return;
    }
    log::warn(kLogTarget,
              "Scan {} waits no longer for {}: other streams have gone {:.1f} s beyond the end of its span ({:.3f} s), more than "
              "the {:.0f} s one stream may lead another; the {} lags or has stopped ({} such since the last line)",
              scan_id, what, leader(epoch).value_or(end) - end, end, kLongestLead, imu_lags ? "IMU" : "odometry",
              *count);
  }
}

std::string Synchroniser::describe_no_imu() const {
  return imu_intake_ ? imu_intake_->describe_none_arrived() : std::string("no IMU sample has arrived");
}

std::size_t Synchroniser::scans_taken_waiting() const {
  return static_cast<std::size_t>(std::count_if(clouds_.accepted().begin(), clouds_.accepted().end(),
                                                [&](const auto& cloud) { return !is_insert_only(cloud.id); }));
}

std::size_t Synchroniser::scans_being_judged() const {
  std::size_t scans = 0;
  clouds_.for_each_pending([&](double, const FilteredCloud&, std::uint64_t id) { scans += is_insert_only(id) ? 0 : 1; });
  return scans;
}

std::size_t Synchroniser::waiting_scans() const { return scans_taken_waiting() + scans_being_judged(); }

std::size_t Synchroniser::held_samples() const {
  return imu_.accepted().size() + imu_.pending_count() + odometry_.accepted().size() + odometry_.pending_count();
}

void Synchroniser::note_waiting() {
  const std::size_t judged = scans_being_judged();
  const std::size_t scans = scans_taken_waiting() + judged;
  const std::lock_guard lock(waiting_mutex_);
  waiting_.scans = scans;
  waiting_.judged_clouds = judged;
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
  const std::size_t for_samples = waiting.scans - waiting.judged_clouds;
  const std::string what = waiting.latest_imu ? fmt::format("the latest IMU sample is stamped {:.3f} s", *waiting.latest_imu)
                                              : describe_no_imu();
  // The last scan of a stream that ends waits for the sample after it, as a rule.
  const auto level = waiting.scans > 1 || !waiting.latest_imu ? log::Level::Warn : log::Level::Info;
  if (for_samples > 0) {
    log::log(level, kLogTarget, "{} scan{} still waiting for IMU samples when the front end ended; {}", for_samples,
             for_samples == 1 ? " was" : "s were", what);
  }
  if (waiting.judged_clouds > 0) {
    log::warn(kLogTarget,
              "{} scan{} not registered: {} stamp{} still waited for the clouds after {} to tell a glitch from a jump when "
              "the front end ended",
              waiting.judged_clouds, waiting.judged_clouds == 1 ? " was" : "s were",
              waiting.judged_clouds == 1 ? "its" : "their", waiting.judged_clouds == 1 ? "" : "s",
              waiting.judged_clouds == 1 ? "it" : "them");
  }
}

}  // namespace tovara
