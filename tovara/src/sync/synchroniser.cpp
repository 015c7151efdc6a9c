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

// Whether a sample at t (no later than the span's end) is the span's: a continuing span starts
// where the one before it ended, and a sample at that instant was the one before's.
bool in_span(const Span& span, double t) { return span.first ? t >= span.start : t > span.start; }

// Whether a timeline from `first` to `latest` (seconds) comes within the longest gap of t.
bool comes_near(std::optional<double> first, std::optional<double> latest, double t) {
  return first && latest && *first <= t + kLongestGap && *latest >= t - kLongestGap;
}

std::optional<double> seconds(std::optional<StampNs> stamp) {
  return stamp ? std::optional<double>(stamp_ns_seconds(*stamp)) : std::nullopt;
}

}  // namespace

Synchroniser::Synchroniser(SynchroniserSettings settings, std::shared_ptr<const ImuIntakeCounts> imu_intake)
    : settings_(settings),
      imu_intake_(std::move(imu_intake)),
      clouds_(judge_settings(StreamKind::Clouds)),
      imu_(StreamKind::Imu, kImuLead, "imu", "IMU"),
      odometry_(StreamKind::Odometry, kOdometryLead, "odom", "odometry"),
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

// ---- intake -------------------------------------------------------------------------------------

void Synchroniser::add_cloud(FilteredCloud cloud) {
  const std::uint64_t id = cloud.scan_id;
  const StampNs stamp = stamp_ns(cloud);
  const std::uint64_t print = fingerprint(cloud);
  if (inserted_ < settings_.initial_scan_accumulate) {
    const std::optional<ostrel_core::Stamp> end = end_stamp(cloud);
    if (!end) {
      warn_unstamped(id, header_stamp(cloud), cloud.cloud.last_time);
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
    insert_only_.push_back(InsertOnlyFrame{std::move(cloud), *end});
    ++inserted_;
    ++counts_.insert_only;
    take_clouds(clouds_.push(std::move(stamps_only), stamp, print, id));
  } else {
    take_clouds(clouds_.push(std::move(cloud), stamp, print, id));
  }
}

// Tells what the clouds' judge skipped and counts the scans it cost (a repeated or glitched stamp
// of an insert-only cloud costs none: its frame went out); returns the moves, told once placed.
std::vector<JudgeEvent> Synchroniser::tell_cloud_events() {
  std::vector<JudgeEvent> moves;
  std::vector<JudgeEvent> told;
  for (JudgeEvent& e : clouds_.take_events()) {
    if (e.kind == JudgeEvent::Kind::Moved) {
      moves.push_back(std::move(e));
      continue;
    }
    const bool about_a_scan = e.kind == JudgeEvent::Kind::Skipped || e.kind == JudgeEvent::Kind::OldNews;
    if (!about_a_scan) {
      told.push_back(std::move(e));
      continue;
    }
    const std::vector<std::uint64_t> ids = e.kind == JudgeEvent::Kind::Skipped ? e.ids : std::vector<std::uint64_t>{e.id};
    bool insert_only = false;
    for (const std::uint64_t id : ids) {
      if (is_insert_only(id)) {
        insert_only = true;
        std::erase(insert_only_ids_, id);
      } else {
        ++counts_.stamp_judged;
      }
    }
    if (!insert_only) told.push_back(std::move(e));
  }
  cloud_voice_.tell(told);
  return moves;
}

void Synchroniser::take_clouds(std::vector<JudgedStream<FilteredCloud>::Accepted> accepted) {
  std::vector<JudgeEvent> moves = tell_cloud_events();
  std::size_t move = 0;
  for (JudgedStream<FilteredCloud>::Accepted& a : accepted) {
    const TimeBases::Placed placed = cloud_bases_.place(a.verdict, others_of(&cloud_bases_));
    if (placed.moved && move < moves.size()) cloud_voice_.moved(moves[move++], *placed.moved);
    if (placed.abandoned_above) {
      // The lidar's stamps came back from a burst: the scans of the bases it left go.
      const std::size_t above = *placed.abandoned_above;
      std::size_t dropped = 0;
      if (head_ && head_->base > above) head_.reset();
      std::erase_if(scans_, [&](const Scan& scan) {
        if (scan.base <= above) return false;
        ++dropped;
        return true;
      });
      if (cloud_ends_.size() > above + 1) cloud_ends_.resize(above + 1);
      if (cloud_first_ends_.size() > above + 1) cloud_first_ends_.resize(above + 1);
      counts_.stamp_judged += dropped;
      if (dropped > 0) {
        if (const std::optional<std::size_t> count = abandoned_.occurred(dropped)) {
          log::warn(kLogTarget, "{} scan{} dropped: their stamps were a burst that the lidar's stamps came back from at "
                    "scan {} ({} such since the last line)", dropped, dropped == 1 ? "" : "s", a.item.scan_id, *count);
        }
      }
    }
    const bool insert_only = is_insert_only(a.item.scan_id);
    if (insert_only) std::erase(insert_only_ids_, a.item.scan_id);
    if (placed.behind) {
      if (insert_only) continue;
      ++counts_.stamp_judged;
      if (const std::optional<std::size_t> count = behind_.occurred()) {
        log::warn(kLogTarget,
                  "Pointcloud of scan {} dropped: its stamp {:.3f} s lies behind the latest scan of its time base ({:.3f} s): "
                  "the lidar's clock stepped back a little, or its stamps came back after a burst; scans go on once "
                  "they pass it ({} such since the last line)",
                  a.item.scan_id, header_stamp(a.item), stamp_ns_seconds(*cloud_bases_.latest(placed.base)), *count);
      }
      continue;
    }
    if (cloud_ends_.size() <= placed.base) cloud_ends_.resize(placed.base + 1);
    if (cloud_first_ends_.size() <= placed.base) cloud_first_ends_.resize(placed.base + 1);
    cloud_ends_[placed.base] = later(cloud_ends_[placed.base], span_end(a.item));
    if (!cloud_first_ends_[placed.base]) cloud_first_ends_[placed.base] = span_end(a.item);
    if (insert_only) continue;
    const std::uint64_t id = a.item.scan_id;
    scans_.push_back(Scan{std::move(a.item), a.verdict.step, placed.base, id});
  }
}

template <typename Message>
void Synchroniser::take_accepted(SampleStream<Message>& stream,
                                 std::vector<typename JudgedStream<Message>::Accepted> accepted) {
  std::vector<JudgeEvent> events = stream.judged.take_events();
  std::vector<JudgeEvent> moves;
  for (const JudgeEvent& e : events) {
    if (e.kind == JudgeEvent::Kind::Moved) moves.push_back(e);
  }
  stream.voice.tell(events);
  std::size_t move = 0;
  for (auto& a : accepted) {
    const TimeBases::Placed placed = stream.bases.place(a.verdict, others_of(&stream.bases));
    if (placed.moved && move < moves.size()) stream.voice.moved(moves[move++], *placed.moved);
    if (placed.abandoned_above) {
      const std::size_t above = *placed.abandoned_above;
      const std::size_t before = stream.held.size();
      std::erase_if(stream.held, [&](const auto& held) { return held.base > above; });
      counts_.samples_behind += before - stream.held.size();
    }
    if (placed.behind) {
      ++counts_.samples_behind;
      continue;
    }
    stream.held.push_back({std::move(a.item), stamp_ns_seconds(a.verdict.stamp), placed.base});
  }
}

void Synchroniser::add_imu(ImuMessage sample) {
  const StampNs stamp = stamp_ns(sample);
  const std::uint64_t print = fingerprint(sample);
  take_accepted(imu_, imu_.judged.push(std::move(sample), stamp, print));
  confirm_odometry_start();
}

void Synchroniser::add_odometry(OdometryMessage sample) {
  const StampNs stamp = stamp_ns(sample);
  const std::uint64_t print = fingerprint(sample);
  take_accepted(odometry_, odometry_.judged.push(std::move(sample), stamp, print));
  confirm_odometry_start();
}

TimeBases::Others Synchroniser::others_of(const TimeBases* self) const {
  return TimeBases::Others{
      [this, self](std::size_t base, double t) { return others_near(self, base, t); },
      [this, self] {
        std::size_t highest = 0;
        for (const TimeBases* bases : {&cloud_bases_, &imu_.bases, &odometry_.bases}) {
          // A stream that has taken nothing is on no base.
          if (bases != self && bases->latest(bases->current())) highest = std::max(highest, bases->current());
        }
        return highest;
      },
      [this, self](double t) -> std::size_t {
        if (self == &cloud_bases_) return 0;
        // The earliest of the clouds' bases whose timeline comes near: after a step back of less
        // than the longest gap two may, and a stream fed late is far likelier than one that
        // starts after the step.
        for (std::size_t base = 0; base <= cloud_bases_.current(); ++base) {
          if (comes_near(cloud_first_end_in(base), cloud_end_in(base), t)) return base;
        }
        return 0;
      }};
}

bool Synchroniser::others_near(const TimeBases* self, std::size_t base, double t) const {
  if (self != &cloud_bases_ && comes_near(cloud_first_end_in(base), cloud_end_in(base), t)) return true;
  for (const TimeBases* bases : {&imu_.bases, &odometry_.bases}) {
    if (bases != self && comes_near(seconds(bases->first(base)), seconds(bases->latest(base)), t)) return true;
  }
  return false;
}

// The IMU's stamps vouch for the first samples of odometry that lie among them: odometry that
// starts after the other streams starts at its first sample whatever order the streams come in.
// Asked with every sample of either stream, not when frames are asked for: the samples of
// odometry that come in between must not decide its start instead.
void Synchroniser::confirm_odometry_start() {
  if (odometry_.judged.judge().started() || odometry_.judged.pushed() == 0) return;
  const std::size_t base = imu_.bases.current();
  const std::optional<StampNs> first = imu_.bases.first(base);
  const std::optional<StampNs> latest = imu_.bases.latest(base);
  if (!first || !latest) return;
  take_accepted(odometry_, odometry_.judged.start_within(*first, *latest));
}

// ---- the merge ----------------------------------------------------------------------------------

std::optional<SyncedFrame> Synchroniser::next() {
  if (!insert_only_.empty()) {
    InsertOnlyFrame frame = std::move(insert_only_.front());
    insert_only_.pop_front();
    return frame;
  }
  while (true) {
    let_go_unreachable();
    if (!head_ && !start_head()) {
      note_waiting(Waits::Nothing);
      return std::nullopt;
    }
    if (!head_) continue;  // the scan was dropped; the next one comes up
    collect_imu();
    const bool imu_known = head_->imu_known;
    const bool odometry_in = odometry_known(*head_);
    if (imu_known) imu_.in_again();
    if (odometry_in) odometry_.in_again();
    if (imu_known && odometry_in) {
      if (std::optional<SyncedFrame> frame = finish_head(false, false, false)) return frame;
      continue;
    }
    const bool imu_silent = !imu_known && silent(imu_, *head_);
    const bool odometry_silent = !odometry_in && silent(odometry_, *head_);
    const bool too_many = scans_taken_waiting() > kMostWaitingScans;
    if (!((imu_known || imu_silent || too_many) && (odometry_in || odometry_silent || too_many))) {
      const bool imu_waits = !imu_known && !imu_silent;
      const bool odometry_waits = !odometry_in && !odometry_silent;
      // Scans that wait for a stream in flight (its samples come right after the cloud) are no
      // pile; those that wait out a silence are.
      if ((imu_waits && imu_.long_behind) || (odometry_waits && odometry_.long_behind)) {
        for (Scan& scan : scans_) scan.waited = true;
      }
      note_waiting(imu_waits && odometry_waits ? Waits::Both : imu_waits ? Waits::Imu : Waits::Odometry);
      return std::nullopt;
    }
    if (std::optional<SyncedFrame> frame = finish_head(!imu_known, !odometry_in, too_many)) return frame;
  }
}

// Makes the first accepted scan the one being collected; false when there is none. A scan whose
// span cannot be a frame is dropped here (and head_ stays empty).
bool Synchroniser::start_head() {
  if (scans_.empty()) return false;
  const Scan& next = scans_.front();
  const std::optional<ostrel_core::Stamp> stamp = end_stamp(next.cloud);
  const Span span = chain_.span_of(next.cloud, next.step, next.base);
  if (next.step == StampStep::Far || next.step == StampStep::Back || next.step == StampStep::Return) {
    // A scan that lands by a move other than a gap starts a chain of its own, whether it gives a
    // frame or not.
    chain_.break_off();
  }
  if (!stamp) {
    warn_unstamped(next.id, header_stamp(next.cloud), next.cloud.cloud.last_time);
    scans_.pop_front();
    return true;
  }
  if (!(span.start < span.end)) {
    ++counts_.reversed;
    if (const std::optional<std::size_t> count = reversed_.occurred()) {
      log::warn(kLogTarget, "Pointcloud of scan {} dropped: it ends at {:.3f} s, {:.3f} s before the scan before it ended "
                "({:.3f} s) ({} such since the last line)", next.id, span.end, span.start - span.end, span.start, *count);
    }
    scans_.pop_front();
    return true;
  }
  head_.emplace(Head{span, *stamp, next.base, {}, false});
  head_->imu.reserve(kSpanCapacity);
  return true;
}

// Takes the IMU samples of the head's span from the accepted timeline, and notes when they are
// known: a sample of its base beyond the span's end, or the IMU gone on to a later base that the
// clouds have gone on to too.
void Synchroniser::collect_imu() {
  Head& head = *head_;
  while (!head.imu_known && !imu_.held.empty()) {
    auto& entry = imu_.held.front();
    if (entry.base < head.base) {
      // The clouds have gone on to a later base; once the IMU has too, this base's samples serve
      // no scan. Until then the clouds may still come back to it.
      if (imu_.bases.current() <= entry.base) break;
      imu_.held.pop_front();
      continue;
    }
    if (entry.base > head.base) {
      // The IMU is on a later base: this one's samples have ended, once the clouds have left it
      // too (until then the IMU may still come back).
      head.imu_known = cloud_bases_.current() > head.base;
      break;
    }
    const double t = entry.stamp;
    if (t > head.span.end) {
      head.imu_known = true;
      break;
    }
    if (in_span(head.span, t)) {
      head.imu.push_back(std::move(entry.message));
    } else if (!head.span.first && !settings_.as_sync) {
      // Samples before the first span of a chain are those the start (or a jump) left behind.
      if (const std::optional<std::size_t> count = too_early_.occurred()) {
        log::warn(kLogTarget, "IMU msg too early, skipped. It is stamped {:.3f} s, {:.3f} s before the span start {:.3f} s: it "
                  "arrived after its span had gone ({} such since the last line)", t, head.span.start - t, head.span.start,
                  *count);
      }
    }
    note_imu_before(entry.base, t);
    imu_.held.pop_front();
  }
  if (settings_.as_sync) head.imu_known = true;
}

bool Synchroniser::odometry_known(const Head& head) const {
  // Before odometry has started, nothing waits for it: a scan cannot wait for a stream that may
  // never come (a run without odometry), nor for a lone stamp that nothing follows. Its start is
  // taken as soon as the IMU's stamps reach its first sample (confirm_odometry_start), so that
  // a scan fed after the odometry samples of its span finds them, whatever the pace.
  if (settings_.as_sync || !odometry_.judged.judge().started()) return true;
  const std::optional<StampNs> latest = odometry_.bases.latest(head.base);
  if (latest && stamp_ns_seconds(*latest) > head.span.end) return true;
  return odometry_.bases.current() > head.base && cloud_bases_.current() > head.base;
}

std::optional<double> Synchroniser::cloud_end_in(std::size_t base) const {
  return base < cloud_ends_.size() ? cloud_ends_[base] : std::nullopt;
}

std::optional<double> Synchroniser::cloud_first_end_in(std::size_t base) const {
  return base < cloud_first_ends_.size() ? cloud_first_ends_[base] : std::nullopt;
}

// How far the scans' own stream has come on a base: the span end of its latest accepted cloud.
// The samples a scan waits for are measured against it, not against each other: a burst of one
// sample stream's stamps far ahead must not make the other look silent.
std::optional<double> Synchroniser::leader(std::size_t base) const { return cloud_end_in(base); }

// How far a stream has come on base `base`: its latest accepted stamp there, or the last stamp of
// the run its judge is judging when that is later (a stream being judged is not lagging).
template <typename Message>
std::optional<double> Synchroniser::position(const SampleStream<Message>& stream, std::size_t base) const {
  std::optional<double> out = seconds(stream.bases.latest(base));
  // (On a base the stream has been on, whatever base the run lands on once taken: it is judged
  // for a hold at most. Runs before the stream has started say nothing of where it is: a garbage
  // first stamp may be among them.)
  if (out && stream.judged.judge().started()) out = later(out, seconds(stream.judged.judge().judging_until()));
  return out;
}

// Whether the head waits no longer for `stream`: the other streams lead it by more than its lead
// on the head's base. The IMU is measured against the clouds. Odometry is measured against the
// clouds and the IMU together (the nearer of the two), for a scan waits for both: fed after the
// clouds, it lags them without being silent, and a burst of the IMU's stamps far ahead must not
// make it look silent either; and against the clouds alone by the IMU's lead, should the IMU be
// silent too. Tells a silence when it passes kSilenceTold, and when it passes the lead.
template <typename Message>
bool Synchroniser::silent(SampleStream<Message>& stream, const Head& head) {
  // A stream that stopped costs its lead once: found silent, it stays so until it moves on.
  const std::optional<double> at = position(stream, head.base);
  if (stream.silence && stream.silence->base == head.base && stream.silence->position == at) return true;
  const std::optional<double> clouds = leader(head.base);
  if (!clouds) return false;
  const bool imu = &stream == static_cast<const void*>(&imu_);
  // (Until the IMU is there, the scan waits for it anyway: odometry is not yet behind.)
  std::optional<double> ahead = clouds;
  if (!imu) {
    const std::optional<double> imu_at = position(imu_, head.base);
    ahead = imu_at ? std::optional<double>(std::min(*clouds, *imu_at)) : std::nullopt;
  }
  // A stream that has given nothing on this base is silent since the base began: it is waited
  // for once, not by every scan in turn.
  const double since = at ? *at : cloud_first_end_in(head.base).value_or(head.span.end);
  const double behind = ahead ? *ahead - since : 0.0;
  const bool beyond = behind > stream.lead || *clouds - since > kImuLead;
  if (beyond) stream.silence = Silence{head.base, at};
  if (behind > kSilenceTold) stream.long_behind = true;
  if (at && behind > kSilenceTold && !beyond && !stream.silence_told) {
    stream.silence_told = true;
    if (const std::optional<std::size_t> count = stream.silences.occurred()) {
      log::warn(kLogTarget,
                "The {} is silent since {:.3f} s while the other streams have gone on to {:.3f} s: scans wait for it until "
                "they lead it by {:.0f} s, then go on without it ({} such since the last line)",
                stream.name, since, ahead.value_or(*clouds), stream.lead, *count);
    }
  }
  if (beyond && !stream.past_lead_told) {
    stream.past_lead_told = true;
    stream.silence_told = true;
    if (const std::optional<std::size_t> count = stream.past_lead.occurred()) {
      const bool met = head.base < imu_met_.size() && imu_met_[head.base];
    log::warn(kLogTarget,
                "The {} is silent since {:.3f} s and the other streams have gone on to {:.3f} s, more than its lead of "
                "{:.0f} s: scans no longer wait for it until it delivers again{} ({} such since the last line)",
                stream.name, since, std::max(ahead.value_or(*clouds), since + stream.lead), stream.lead,
                imu && met ? "; they are registered from the lidar alone, predicted with the last known motion" : "",
                *count);
    }
  }
  return beyond;
}

std::optional<SyncedFrame> Synchroniser::finish_head(bool imu_gave_up, bool odometry_gave_up, bool too_many) {
  Head head = std::move(*head_);
  head_.reset();
  Scan scan = std::move(scans_.front());
  scans_.pop_front();
  const std::uint64_t scan_id = scan.id;

  if (imu_gave_up || odometry_gave_up) warn_lag(scan_id, head, imu_gave_up, too_many);
  if (head.imu.empty()) {
    const Span& span = head.span;
    // The IMU has run on this base before the span and is silent over it: an outage, which the
    // lidar bridges alone; however long it lasts, once the IMU has run along with the clouds
    // (its samples went into a scan of the base). Samples only far before the span, of an IMU
    // that never met the clouds, are of another clock.
    const std::optional<double> before = imu_before(head.base);
    const bool met = head.base < imu_met_.size() && imu_met_[head.base];
    if (before && *before <= span.end && (met || span.end - *before <= kImuLead)) {
      // A span shorter than the IMU's step between the samples around it is no silence.
      const bool silent = imu_.held.empty() || imu_.held.front().base != head.base ||
                          imu_.held.front().stamp - *before > imu_.judged.judge().step_bound();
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
    if (imu_met_.size() <= head.base) imu_met_.resize(head.base + 1, false);
    imu_met_[head.base] = true;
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
  frame.cloud = std::move(scan.cloud);
  frame.waited_for_samples = scan.waited;
  chain_.extend(frame.span, head.base);
  frames_sent_ = true;
  return frame;
}

void Synchroniser::drop_without_imu(std::uint64_t scan_id, const Head& head) {
  const Span& span = head.span;
  ++counts_.before_imu;
  const std::optional<double> first_ahead = [&]() -> std::optional<double> {
    for (const auto& held : imu_.held) {
      if (held.base == head.base) return held.stamp;
    }
    return seconds(imu_.bases.latest(head.base));
  }();
  std::string why;
  // The first scans of a clean start end shortly before the IMU samples that follow the initial
  // window (the window's samples initialise the filter): expected, and told at info only.
  bool starting = false;
  const std::optional<double> before = imu_before(head.base);
  if (before && *before <= span.end) {
    why = fmt::format("the latest IMU sample is stamped {:.3f} s, {:.1f} s before it, and none has gone into a scan: the "
                      "IMU runs on another clock than the clouds, or stopped before they started",
                      *before, span.end - *before);
  } else if (imu_.bases.current() < head.base ||
             (!first_ahead && imu_.bases.current() != head.base && imu_.judged.pushed() > 0)) {
    why = fmt::format("the clouds' clock stepped to a new time base, and the IMU's has not: its latest sample is stamped "
                      "{:.3f} s", seconds(imu_.judged.judge().latest()).value_or(0.0));
  } else if (first_ahead) {
    const double ahead_by = *first_ahead - span.end;
    starting = !frames_sent_ && ahead_by <= kImuLead;
    why = fmt::format("the next IMU sample is stamped {:.3f} s, {:.3f} s after it{}", *first_ahead, ahead_by,
                      starting ? "" : ": the clouds and the IMU on different clocks?");
  } else {
    why = describe_no_imu();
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
  while (!odometry_.held.empty()) {
    auto& entry = odometry_.held.front();
    const double t = entry.stamp;
    if (entry.base > head.base || (entry.base == head.base && t > span.end)) break;
    if (entry.base < head.base) {
      if (odometry_.bases.current() <= entry.base) break;
      odometry_.held.pop_front();
      continue;
    }
    if (in_span(span, t)) {
      out.push_back(std::move(entry.message));
    } else if (!span.first && !settings_.as_sync) {
      if (const std::optional<std::size_t> count = odometry_too_early_.occurred()) {
        const char* why = odometry_in_frames_ ? "it arrived after its span had gone"
                                              : "the odometry started after the scans before it had gone without it "
                                                "(nothing waits for odometry until its first samples are in)";
        log::warn(kLogTarget, "Odom msg too early, skipped. It is stamped {:.3f} s, {:.3f} s before the span start {:.3f} s: "
                  "{} ({} such since the last line)", t, span.start - t, span.start, why, *count);
      }
    }
    odometry_.held.pop_front();
  }
  return out;
}

// ---- memory -------------------------------------------------------------------------------------

// Where the span of the first cloud of `base` waiting here starts: no sample of that base before
// it serves a cloud that has arrived. Nothing when no cloud of the base waits.
std::optional<double> Synchroniser::earliest_span_start(std::size_t base) const {
  if (head_ && head_->base == base) return head_->span.start;
  for (const Scan& scan : scans_) {
    if (scan.base == base) return chain_.span_of(scan.cloud, scan.step, scan.base).start;
  }
  if (cloud_bases_.current() != base) return std::nullopt;
  std::optional<double> start;
  clouds_.for_each_pending([&](const FilteredCloud& cloud) {
    const double s = header_stamp(cloud) + cloud.cloud.first_time;
    start = start ? std::min(*start, s) : s;
  });
  if (start && chain_.end()) start = std::min(*chain_.end(), *start);
  return start;
}

// The earliest base of a cloud that has arrived and waits.
std::optional<std::size_t> Synchroniser::earliest_cloud_base() const {
  if (head_) return head_->base;
  if (!scans_.empty()) return scans_.front().base;
  if (clouds_.judge().pending_count() > 0) return cloud_bases_.current();
  return std::nullopt;
}

// Lets go what no cloud can use (see the top of synchroniser.hpp).
template <typename Message>
Synchroniser::LetGo Synchroniser::let_go(SampleStream<Message>& stream) {
  const std::optional<std::size_t> waiting_base = earliest_cloud_base();
  const auto unreachable = [&](const auto& held) {
    // Samples of a base that their stream and the clouds have both left serve no scan.
    if (held.base < stream.bases.current() && cloud_bases_.current() > held.base &&
        !(waiting_base && *waiting_base <= held.base)) {
      return true;
    }
    if (clouds_in_flight_) return false;
    if (waiting_base && *waiting_base <= held.base) {
      const std::optional<double> needed_from = earliest_span_start(held.base);
      if (needed_from && held.stamp >= *needed_from) return false;
      if (!needed_from && *waiting_base == held.base) return false;
    }
    // Far behind the latest of its own base: a stamp of another base says nothing of it.
    const std::optional<StampNs> latest = stream.bases.latest(held.base);
    return latest && held.stamp < stamp_ns_seconds(*latest) - kReachKept;
  };
  LetGo out;
  while (!stream.held.empty() && (stream.held.size() > kMostHeldSamples || unreachable(stream.held.front()))) {
    const auto& held = stream.held.front();
    out.last = held.stamp;
    out.chain_needed_one = out.chain_needed_one || chain_.needs(held.stamp, held.base);
    if (&stream == static_cast<const void*>(&imu_)) note_imu_before(held.base, held.stamp);
    stream.held.pop_front();
    ++out.count;
  }
  return out;
}

void Synchroniser::let_go_unreachable() {
  const LetGo imu = let_go(imu_);
  const LetGo odometry = let_go(odometry_);
  if (imu.count == 0 && odometry.count == 0) return;
  counts_.samples_let_go += imu.count + odometry.count;
  // The next span cannot join the last one without the IMU's samples (samples of another base
  // say nothing of it).
  if (imu.chain_needed_one) chain_.break_off();
  const std::optional<double>& last_let_go = imu.last;
  if (const std::optional<std::size_t> count = no_clouds_.occurred(imu.count + odometry.count)) {
    log::warn(kLogTarget,
              "No pointcloud arrives for the IMU and odometry samples: those more than {:.0f} s behind the latest are let go, "
              "up to {} ({} such since the last line)",
              kReachKept, last_let_go ? fmt::format("{:.3f} s", *last_let_go) : std::string("the latest"), *count);
  }
}

// ---- what is told ------------------------------------------------------------------------------

void Synchroniser::warn_lag(std::uint64_t scan_id, const Head& head, bool imu_lags, bool too_many) {
  ++counts_.waited_no_longer;
  if (const std::optional<std::size_t> count = lagging_.occurred()) {
    const char* what = imu_lags ? "IMU samples" : "odometry samples";
    const double lead = imu_lags ? kImuLead : kOdometryLead;
    if (too_many) {
      log::warn(kLogTarget,
                "Scan {} waits no longer for {}: {} scans wait behind it, the most the front end holds (the scans of {:.0f} s "
                "at {:.0f} Hz); the {} lags or has stopped ({} such since the last line)",
                scan_id, what, scans_taken_waiting(), 2.0 * kImuLead, kFastestLidarRate, imu_lags ? "IMU" : "odometry", *count);
      return;
    }
    const double end = head.span.end;
    log::warn(kLogTarget,
              "Scan {} waits no longer for {}: other streams have gone {:.1f} s beyond the end of its span ({:.3f} s), and "
              "more than {:.0f} s beyond the {}; it lags or has stopped ({} such since the last line)",
              scan_id, what, leader(head.base).value_or(end) - end, end, lead, imu_lags ? "IMU" : "odometry", *count);
  }
}

std::string Synchroniser::describe_no_imu() const {
  return imu_intake_ ? imu_intake_->describe_none_arrived() : std::string("no IMU sample has arrived");
}

std::size_t Synchroniser::scans_taken_waiting() const { return scans_.size(); }

std::size_t Synchroniser::scans_being_judged() const {
  std::size_t scans = 0;
  clouds_.for_each_pending([&](const FilteredCloud& cloud) { scans += is_insert_only(cloud.scan_id) ? 0 : 1; });
  return scans;
}

std::size_t Synchroniser::waiting_scans() const { return scans_taken_waiting() + scans_being_judged(); }

std::size_t Synchroniser::held_samples() const {
  return imu_.held.size() + imu_.judged.judge().pending_count() + odometry_.held.size() +
         odometry_.judged.judge().pending_count();
}

void Synchroniser::note_waiting(Waits head_waits) {
  const std::size_t judged = scans_being_judged();
  const std::size_t scans = scans_taken_waiting() + judged;
  const std::lock_guard lock(waiting_mutex_);
  waiting_.scans = scans;
  waiting_.judged_clouds = judged;
  waiting_.head_waits = head_waits;
  waiting_.latest_imu = seconds(imu_.judged.judge().latest());
}

void Synchroniser::report_end() {
  {
    const std::lock_guard lock(waiting_mutex_);
    if (waiting_.told) return;
  }
  // What the scan at the head waits for, as of now.
  Waits head_waits = Waits::Nothing;
  if (head_) {
    const bool imu_waits = !head_->imu_known;
    const bool odometry_waits = !odometry_known(*head_);
    head_waits = imu_waits && odometry_waits ? Waits::Both : imu_waits ? Waits::Imu : odometry_waits ? Waits::Odometry
                                                                                                      : Waits::Nothing;
  } else if (!scans_.empty()) {
    head_waits = Waits::Imu;
  }
  note_waiting(head_waits);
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
    const char* stream = waiting.head_waits == Waits::Odometry ? "odometry samples"
                         : waiting.head_waits == Waits::Both   ? "IMU and odometry samples"
                                                               : "IMU samples";
    log::log(level, kLogTarget, "{} scan{} still waiting for {} when the front end ended; {}", for_samples,
             for_samples == 1 ? " was" : "s were", stream, what);
  }
  if (waiting.judged_clouds > 0) {
    log::warn(kLogTarget,
              "{} scan{} not registered: {} stamp{} still waited for the cloud after {} to tell a glitch from a jump when "
              "the front end ended",
              waiting.judged_clouds, waiting.judged_clouds == 1 ? " was" : "s were",
              waiting.judged_clouds == 1 ? "its" : "their", waiting.judged_clouds == 1 ? "" : "s",
              waiting.judged_clouds == 1 ? "it" : "them");
  }
}

}  // namespace tovara
