/*
 * Queues the lidar scans waiting for processing, sorted into time bases. add sends each cloud
 * through a stamp judge; take places the accepted ones, records each base's first and latest span
 * end, and queues a Scan. The first insert_only_ clouds are sent out at once, and only a
 * stamps-only copy is judged. Their ids are kept, so the judge's later verdicts on them count no
 * scan.
 */
#include "cloud_timeline.hpp"

#include <algorithm>
#include <utility>

#include "stream_judges.hpp"

namespace tovara {

namespace {

std::optional<double> at(const std::vector<std::optional<double>>& per_base, std::size_t base) {
  return base < per_base.size() ? per_base[base] : std::nullopt;
}

}  // namespace

void CloudTimeline::add(FilteredCloud cloud, const std::optional<OtherStreams>& others, MergeVoice& voice) {
  const std::uint64_t id = cloud.scan_id;
  const StampNs stamp = stamp_ns(cloud);
  const std::uint64_t print = fingerprint(cloud);
  // Once the insert-only quota is used up, whole clouds go through the judge.
  if (inserted_ >= insert_only_) {
    take(judged_.push(std::move(cloud), stamp, print, id), others, voice);
    return;
  }
  const std::optional<ostrel_core::Stamp> end = frame_stamp(cloud);
  // A cloud without a frame stamp is reported and dropped; it neither goes out nor teaches the
  // judge.
  if (!end) {
    voice.unstamped(id, header_stamp(cloud), cloud.cloud.last_time);
    return;
  }
  // Its stamp teaches the judge; the cloud itself goes out at once.
  FilteredCloud stamps_only;
  // The copy holds no points, only the header stamp and the first and last point times.
  stamps_only.cloud.stamp_sec = cloud.cloud.stamp_sec;
  stamps_only.cloud.stamp_nanosec = cloud.cloud.stamp_nanosec;
  stamps_only.cloud.first_time = cloud.cloud.first_time;
  stamps_only.cloud.last_time = cloud.cloud.last_time;
  stamps_only.scan_id = id;
  insert_only_ids_.push_back(id);
  insert_only_frames_.push_back(InsertOnlyFrame{std::move(cloud), *end});
  ++inserted_;
  voice.inserted();
  take(judged_.push(std::move(stamps_only), stamp, print, id), others, voice);
}

std::optional<InsertOnlyFrame> CloudTimeline::next_insert_only() {
  if (insert_only_frames_.empty()) return std::nullopt;
  InsertOnlyFrame frame = std::move(insert_only_frames_.front());
  insert_only_frames_.pop_front();
  return frame;
}

bool CloudTimeline::is_insert_only(std::uint64_t id) const {
  return std::find(insert_only_ids_.begin(), insert_only_ids_.end(), id) != insert_only_ids_.end();
}

// Tells what the judge skipped and counts the scans it cost (a repeated or glitched stamp of an
// insert-only cloud costs none: its frame went out); returns the moves, told once placed.
std::vector<JudgeEvent> CloudTimeline::tell_events(MergeVoice& voice) {
  std::vector<JudgeEvent> moves;
  std::vector<JudgeEvent> told;
  for (JudgeEvent& e : judged_.take_events()) {
    if (e.kind == JudgeEvent::Kind::Moved) {
      moves.push_back(std::move(e));
      continue;
    }
    const bool about_a_scan = e.kind == JudgeEvent::Kind::Skipped || e.kind == JudgeEvent::Kind::OldNews;
    if (!about_a_scan) {
      told.push_back(std::move(e));
      continue;
    }
    // Skipped events name several ids and OldNews names one. Each insert-only id is forgotten on
    // its first mention, and each other id counts one scan. An event naming any insert-only id is
    // not told.
    const std::vector<std::uint64_t> ids = e.kind == JudgeEvent::Kind::Skipped ? e.ids : std::vector<std::uint64_t>{e.id};
    bool insert_only = false;
    for (const std::uint64_t id : ids) {
      if (is_insert_only(id)) {
        insert_only = true;
        std::erase(insert_only_ids_, id);
      } else {
        voice.stamp_judged(1);
      }
    }
    if (!insert_only) told.push_back(std::move(e));
  }
  voice_.tell(told);
  return moves;
}

void CloudTimeline::take(std::vector<Accepted> accepted, const std::optional<OtherStreams>& others, MergeVoice& voice) {
  std::vector<JudgeEvent> moves = tell_events(voice);
  std::size_t move = 0;
  for (Accepted& a : accepted) {
    const TimeBases::Placed placed = bases_.place(a.verdict, others);
    // Moves are paired in order with the placements that report one.
    if (placed.moved && move < moves.size()) voice_.moved(moves[move++], *placed.moved);
    if (placed.abandoned_above) abandon_above(*placed.abandoned_above, a.item.scan_id, voice);
    const bool insert_only = is_insert_only(a.item.scan_id);
    if (insert_only) std::erase(insert_only_ids_, a.item.scan_id);
    // A scan behind its base is dropped unqueued; only a scan that is not insert-only is reported.
    if (placed.behind) {
      if (!insert_only) voice.behind_base(a.item.scan_id, header_stamp(a.item), stamp_ns_seconds(*bases_.latest(placed.base)));
      continue;
    }
    if (latest_ends_.size() <= placed.base) latest_ends_.resize(placed.base + 1);
    if (first_ends_.size() <= placed.base) first_ends_.resize(placed.base + 1);
    const double end = span_end(a.item);
    // The latest end keeps the maximum, and the first end keeps the first one seen: ends 5.0 then
    // 4.8 leave both at 5.0.
    latest_ends_[placed.base] = std::max(latest_ends_[placed.base].value_or(end), end);
    if (!first_ends_[placed.base]) first_ends_[placed.base] = end;
    // Insert-only clouds update the span ends but queue no scan.
    if (insert_only) continue;
    const std::uint64_t id = a.item.scan_id;
    scans_.push_back(Scan{std::move(a.item), a.verdict.step, placed.base, id, false, std::nullopt});
  }
}

// The lidar's stamps came back from a burst: the scans of the bases it left go.
void CloudTimeline::abandon_above(std::size_t base, std::uint64_t at_scan, MergeVoice& voice) {
  const std::size_t before = scans_.size();
  std::erase_if(scans_, [&](const Scan& scan) { return scan.base > base; });
  // The end vectors keep only bases 0 … base.
  if (latest_ends_.size() > base + 1) latest_ends_.resize(base + 1);
  if (first_ends_.size() > base + 1) first_ends_.resize(base + 1);
  voice.abandoned(before - scans_.size(), at_scan);
}

std::size_t CloudTimeline::being_judged() const {
  std::size_t scans = 0;
  // Pending stamps-only copies are not counted.
  judged_.for_each_pending([&](const FilteredCloud& cloud) { scans += is_insert_only(cloud.scan_id) ? 0 : 1; });
  return scans;
}

std::optional<double> CloudTimeline::latest_end(std::size_t base) const { return at(latest_ends_, base); }

std::optional<double> CloudTimeline::first_end(std::size_t base) const { return at(first_ends_, base); }

std::optional<std::size_t> CloudTimeline::earliest_waiting_base() const {
  // The front scan's base is taken as the earliest; failing that, pending clouds are attributed to
  // the current base.
  if (!scans_.empty()) return scans_.front().base;
  if (judged_.judge().pending_count() > 0) return bases_.current();
  return std::nullopt;
}

std::optional<double> CloudTimeline::earliest_span_start(std::size_t base, const SpanChain& chain) const {
  for (const Scan& scan : scans_) {
    if (scan.base != base) continue;
    // The first queued scan of the base decides, using its collected span when it has one.
    return scan.collection ? scan.collection->span.start : chain.span_of(scan.cloud, scan.step, scan.base).start;
  }
  if (bases_.current() != base) return std::nullopt;
  std::optional<double> start;
  judged_.for_each_pending([&](const FilteredCloud& cloud) {
    const double s = header_stamp(cloud) + cloud.cloud.first_time;
    start = start ? std::min(*start, s) : s;
  });
  // Starts 10.2 and 10.1 with a chain end of 10.05 give 10.05.
  if (start && chain.end()) start = std::min(*chain.end(), *start);
  return start;
}

}  // namespace tovara
