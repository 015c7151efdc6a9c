#include "merge_model.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovara::fuzz {

namespace {

std::optional<std::int64_t> later(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

std::optional<std::int64_t> earlier(const std::optional<std::int64_t>& a, std::int64_t b) {
  return a ? std::min(*a, b) : b;
}

// A far move lands on a new base (where the chain of another base ends anyway) or on the base the
// other streams are on: a lidar pause, which the chain spans.
bool breaks_chain(Step step) { return step == Step::Back || step == Step::Return; }

}  // namespace

MergeModel::MergeModel(const Drive& drive)
    : drive_(drive),
      cloud_judge_(rules::kClouds),
      imu_(Stream::Imu, rules::kImu),
      odometry_(Stream::Odometry, rules::kOdometry) {}

void MergeModel::take_in(Stream stream, std::size_t index, std::size_t position) {
  position_ = position;
  if (stream == Stream::Clouds) {
    take_in_cloud(index, position);
  } else {
    take_in_sample(samples_of(stream), index);
  }
  note_reach(imu_);
  note_reach(odometry_);
}

const MergeModel::BaseSamples* MergeModel::base_of(const SampleStream& s, int base) {
  if (base < 0 || static_cast<std::size_t>(base) >= s.bases.size()) return nullptr;
  return &s.bases[static_cast<std::size_t>(base)];
}

void MergeModel::take_in_cloud(std::size_t index, std::size_t position) {
  const Message& m = drive_.of(Stream::Clouds)[index];
  ++clouds_fed_;
  const bool insert_only = index < drive_.insert_only;
  if (insert_only) {
    FrameRecord f;
    f.scan_id = m.scan_id;
    f.insert_only = true;
    f.after = position;
    frames_.push_back(f);
    ++counts_.insert_only;
  } else {
    pending_clouds_.push_back(index);
  }
  const Verdicts v = cloud_judge_.judge(index, m.stamp, m.reading);
  const auto settle = [&](std::size_t i) {
    const auto it = std::find(pending_clouds_.begin(), pending_clouds_.end(), i);
    if (it == pending_clouds_.end()) return false;
    pending_clouds_.erase(it);
    return true;
  };
  for (const std::size_t g : v.glitches) {
    if (settle(g)) ++counts_.stamp_judged;
  }
  if (v.old_news && settle(index)) ++counts_.stamp_judged;
  if (!v.accepted.empty()) last_accepted_[0] = position;
  for (std::size_t k = 0; k < v.accepted.size(); ++k) {
    const AcceptedSample& a = v.accepted[k];
    settle(a.index);
    const int base = k == 0 && v.move ? resolve_move(Stream::Clouds, cloud_current_, cloud_anchor_base_, *v.move)
                                      : cloud_current_;
    const Message& c = drive_.of(Stream::Clouds)[a.index];
    const std::int64_t end = c.stamp + c.last_time;
    CloudBase& cb = cloud_bases_[static_cast<std::size_t>(base)];
    if (a.step == Step::Far && cb.latest_end) {
      // The samples of the pause are kept the reach behind their stream's latest: a stream that
      // ran further ahead before the cloud after the pause came may have had them let go.
      for (const SampleStream* s : {&imu_, &odometry_}) {
        const auto b = static_cast<std::size_t>(base);
        if (b < s->bases.size() && s->bases[b].highest && *s->bases[b].highest - *cb.latest_end > rules::kReach) {
          open_.insert("a lidar pause that a sample stream outran by more than the reach kept");
        }
      }
    }
    const bool behind = cb.highest && c.stamp <= *cb.highest;
    cb.highest = later(cb.highest, c.stamp);
    cb.latest_end = later(cb.latest_end, end);
    if (!cb.first_end) cb.first_end = end;
    if (a.index < drive_.insert_only) continue;
    // At or before its base's latest: the merge skips it (and the chain stays where it was: a
    // span starting at its own start would go back over the spans already out).
    if (behind) {
      ++counts_.stamp_judged;
      continue;
    }
    Scan scan;
    scan.scan_id = c.scan_id;
    scan.base = base;
    scan.start = c.stamp + c.first_time;
    scan.end = end;
    const double h = stamp_seconds(c.stamp);
    scan.start_seconds = h + static_cast<double>(c.first_time) / 1e9;
    scan.end_seconds = h + static_cast<double>(c.last_time) / 1e9;
    scan.breaks = breaks_chain(a.step);
    scan.far = a.step == Step::Far;
    scans_.push_back(scan);
    ++undecided_;
  }
}

void MergeModel::take_in_sample(SampleStream& s, std::size_t index) {
  const Message& m = drive_.of(s.kind)[index];
  s.fed = true;
  const std::optional<WitnessSpan> witness = s.kind == Stream::Odometry ? imu_timeline() : std::nullopt;
  take_verdicts(s, s.judge.judge(index, m.stamp, m.reading, witness));
  // The IMU's timeline starts odometry as soon as it reaches odometry's first stamp.
  if (s.kind == Stream::Imu && !odometry_.judge.started()) {
    if (const std::optional<WitnessSpan> timeline = imu_timeline()) take_verdicts(odometry_, odometry_.judge.witness_start(*timeline));
  }
}

std::optional<WitnessSpan> MergeModel::imu_timeline() const {
  // The IMU's accepted stamps on the time base it is on (after a step of its clock, those of
  // the base it left say nothing of the stamps odometry now gives).
  const BaseSamples* b = base_of(imu_, imu_.current);
  if (b == nullptr || !b->lowest || !b->highest) return std::nullopt;
  return WitnessSpan{*b->lowest, *b->highest};
}

void MergeModel::take_verdicts(SampleStream& s, const Verdicts& v) {
  if (v.witnessed_start) order_dependent_.insert("odometry started on the IMU's timeline before its witnesses");
  if (!v.accepted.empty()) last_accepted_[static_cast<std::size_t>(s.kind)] = position_;
  // An anchor left in stream lies on the base the stream is on.
  if (v.anchored) s.anchor_base = s.current;
  for (std::size_t k = 0; k < v.accepted.size(); ++k) {
    const AcceptedSample& a = v.accepted[k];
    if (a.step == Step::First) {
      // A stream starts on the earliest of the clouds' bases whose timeline comes near its first
      // stamp: after every clock stepped far, the base the scans are on; after a step back of
      // less than a far step, two may come near, and the earlier is taken (a stream fed late).
      for (int base = 0; base <= cloud_current_; ++base) {
        if (near(Stream::Clouds, base, a.stamp)) {
          s.current = base;
          break;
        }
      }
      if (s.bases.size() <= static_cast<std::size_t>(s.current)) s.bases.resize(static_cast<std::size_t>(s.current) + 1);
    }
    const int base = k == 0 && v.move ? resolve_move(s.kind, s.current, s.anchor_base, *v.move) : s.current;
    BaseSamples& b = s.bases[static_cast<std::size_t>(base)];
    // At or before the base's latest (after a Return into the same base or a small step
    // back): its time belongs to spans already decided, and it is no part of the base's
    // timeline.
    if (!b.highest || a.stamp > *b.highest) {
      b.lowest = earlier(b.lowest, a.stamp);
      b.stamps.push_back(a.stamp);
      b.readings.push_back(drive_.of(s.kind)[a.index].reading);
      b.highest = a.stamp;
    }
  }
}

bool MergeModel::near(Stream other, int base, std::int64_t t) const {
  const auto within = [&](const std::optional<std::int64_t>& first, const std::optional<std::int64_t>& latest) {
    return first && latest && *first <= t + rules::kFarStep && *latest >= t - rules::kFarStep;
  };
  if (other == Stream::Clouds) {
    if (static_cast<std::size_t>(base) >= cloud_bases_.size()) return false;
    const CloudBase& c = cloud_bases_[static_cast<std::size_t>(base)];
    return within(c.first_end, c.latest_end);
  }
  const BaseSamples* b = base_of(samples_of(other), base);
  return b != nullptr && within(b->lowest, b->highest);
}

bool MergeModel::lands(Stream stream, int base, std::int64_t first) const {
  for (const Stream other : {Stream::Clouds, Stream::Imu, Stream::Odometry}) {
    if (other != stream && near(other, base, first)) return true;
  }
  return false;
}

int MergeModel::highest_other_base(Stream stream) const {
  int highest = 0;
  if (stream != Stream::Clouds && cloud_judge_.started()) highest = std::max(highest, cloud_current_);
  for (const SampleStream* other : {&imu_, &odometry_}) {
    if (other->kind != stream && other->judge.started()) highest = std::max(highest, other->current);
  }
  return highest;
}

void MergeModel::new_base(Stream stream, int base) {
  const auto n = static_cast<std::size_t>(base);
  if (stream == Stream::Clouds) {
    if (cloud_bases_.size() <= n) cloud_bases_.resize(n + 1);
    cloud_bases_[n] = CloudBase{};
  } else {
    SampleStream& s = samples_of(stream);
    if (s.bases.size() <= n) s.bases.resize(n + 1);
    s.bases[n] = BaseSamples{};
  }
}

void MergeModel::abandon(Stream stream, int base) {
  const auto n = static_cast<std::size_t>(base);
  bool others = false;
  if (stream == Stream::Clouds) {
    cloud_bases_[n] = CloudBase{};
  } else {
    samples_of(stream).bases[n] = BaseSamples{};
    others = n < cloud_bases_.size() && cloud_bases_[n].latest_end.has_value();
  }
  for (const SampleStream* other : {&imu_, &odometry_}) {
    if (other->kind == stream) continue;
    const BaseSamples* b = base_of(*other, base);
    others = others || (b != nullptr && b->highest.has_value());
  }
  bool scans_waiting = false;
  for (Scan& scan : scans_) {
    if (scan.dropped || scan.base != base) continue;
    scan.dropped = true;
    scans_waiting = true;
    --undecided_;
    ++counts_.stamp_judged;
  }
  if (scans_waiting) order_dependent_.insert("a Return dropped the scans still waiting on the base it left");
  if (others || (stream != Stream::Clouds && scans_waiting)) {
    open_.insert(fmt::format("a Return of the {} left a base other streams were on", stream_name(stream)));
  }
}

int MergeModel::resolve_move(Stream stream, int& current, int& anchor_base, const Move& move) {
  const int before = current;
  int to = current;
  switch (move.kind) {
    case Step::First:
    case Step::InStream:
    case Step::Gap: break;
    case Step::Far:
      if (lands(stream, current, move.first)) {
        order_dependent_.insert(fmt::format("a far move of the {} landed on the others' timeline", stream_name(stream)));
      } else {
        to = current + 1;
      }
      break;
    case Step::Back:
      if (move.back_size > rules::kSmallStepBack) to = current + 1;
      break;
    case Step::Return:
      // Not back to a base the stream would leave while another stream is on it: every clock
      // stepped, and this later jump only looks like a way back.
      to = highest_other_base(stream) > anchor_base && anchor_base < current ? current : anchor_base;
      break;
  }
  // Every move but a Return leaves an anchor on the base it left.
  if (move.kind != Step::Return) anchor_base = before;
  if (moves_.size() < 64) {
    moves_.push_back(fmt::format("message {}: {} {} from {:.9f} to {:.9f}{}, base {} → {}", position_, stream_name(stream),
                                 step_name(move.kind), stamp_seconds(move.latest_before), stamp_seconds(move.first),
                                 move.kind == Step::Back ? fmt::format(" (back {:.9f} s)", static_cast<double>(move.back_size) / 1e9) : std::string(),
                                 before, to));
  }
  if (move.kind == Step::Return && to != before &&
      static_cast<double>(move.first - move.anchor) < move.detour - move.slack) {
    // It comes back well short of where the samples of its detour would have brought it: no
    // burst replaced them, the clock stepped back and the stream then jumped (taken for its
    // coming back to where it left).
    open_.insert(fmt::format("a Return of the {} short of where its detour would have brought it", stream_name(stream)));
  }
  if (stream != Stream::Clouds && move.kind == Step::Return && to == before &&
      move.first - move.latest_before > rules::kFarStep) {
    // Back from a detour behind on the base it stays on (every clock stepped), the stream jumps
    // ahead further than the longest gap that the samples kept behind its latest allow for: the
    // merge may let its samples before the jump go before a cloud that needs them arrives.
    open_.insert(fmt::format("a Return of the {} that stayed on its base jumped ahead by more than the longest gap",
                             stream_name(stream)));
  }
  if (move.kind == Step::Return && to != before) abandon(stream, before);
  if (to == before + 1 && move.kind != Step::Return) new_base(stream, to);
  current = to;
  return to;
}

std::optional<std::int64_t> MergeModel::position(const SampleStream& s, int base) const {
  std::optional<std::int64_t> p;
  if (const BaseSamples* b = base_of(s, base)) p = b->highest;
  // A run being judged moves the stream on from its latest (the run's base is not known before
  // it is taken); it makes no stream lag.
  if (p) {
    const std::optional<std::int64_t> run = s.judge.judged_run_end();
    if (run && *run > *p) p = run;
  }
  return p;
}

std::optional<std::int64_t> MergeModel::leader(int base, Stream for_stream) const {
  std::optional<std::int64_t> l;
  // The clouds lead (a burst of one sample stream far ahead must not make another look silent);
  // odometry, the nearer of the clouds and the IMU (fed after the clouds, it lags them without
  // being silent).
  if (static_cast<std::size_t>(base) < cloud_bases_.size()) l = cloud_bases_[static_cast<std::size_t>(base)].latest_end;
  if (for_stream != Stream::Odometry || !l) return l;
  const std::optional<std::int64_t> imu = position(imu_, base);
  if (!imu) return std::nullopt;
  return std::min(*l, *imu);
}

// An accepted cloud of a later base (one still being judged has none yet).
bool MergeModel::clouds_left(int base) const { return cloud_current_ > base; }

bool MergeModel::all_in(const SampleStream& s, const Scan& scan) {
  if (const BaseSamples* b = base_of(s, scan.base); b != nullptr && b->highest && *b->highest > scan.end) return true;
  return s.current > scan.base && clouds_left(scan.base);
}

bool MergeModel::silent(SampleStream& s, const Scan& scan) {
  const std::optional<std::int64_t> p = position(s, scan.base);
  // Before the stream has started, each scan waits for it its own lead.
  const bool started = s.judge.started();
  if (started && s.silence && s.silence->base == scan.base && s.silence->position == p) return true;
  const std::optional<std::int64_t> l = leader(scan.base, s.kind);
  // Without a position on the base: since the base's first cloud (a stream that has given
  // nothing there is waited for once, not by every scan in turn).
  std::int64_t from = p ? *p : scan.end;
  if (!p && started && static_cast<std::size_t>(scan.base) < cloud_bases_.size() &&
      cloud_bases_[static_cast<std::size_t>(scan.base)].first_end) {
    from = *cloud_bases_[static_cast<std::size_t>(scan.base)].first_end;
  }
  bool gone = l && *l - from > s.rules.lead;
  // Odometry is waited for no longer than the IMU's lead of the clouds either (should the IMU be
  // silent too).
  if (!gone && s.kind == Stream::Odometry && static_cast<std::size_t>(scan.base) < cloud_bases_.size()) {
    const std::optional<std::int64_t> clouds = cloud_bases_[static_cast<std::size_t>(scan.base)].latest_end;
    gone = clouds && *clouds - from > rules::kImu.lead;
  }
  if (l && *l - from > rules::kLongSilence) s.silent_long = true;
  if (!l && !gone) return false;
  // Found silent on the base, it delivers again while still beyond its lead: it lags.
  const BaseSamples* b = base_of(s, scan.base);
  const std::optional<std::int64_t> latest = b != nullptr ? b->highest : std::nullopt;
  const bool here = s.silence && s.silence->base == scan.base;
  if (gone) {
    s.lags = (s.lags && here && latest) || (here && latest && (!s.silence->latest || *latest > *s.silence->latest));
    s.silence = Silence{scan.base, p, latest};
  } else {
    s.lags = false;
  }
  return gone;
}

void MergeModel::collect(const SampleStream& s, int base, std::int64_t b, std::int64_t e, bool first,
                         std::vector<std::int64_t>& out) {
  const BaseSamples* in = base_of(s, base);
  if (in == nullptr) return;
  const BaseSamples& samples = *in;
  const auto& t = samples.stamps;
  // A first span may begin before the last span of its base ended (after a Return, or a step
  // back): the samples between went to that one.
  const bool after_gone = samples.gone_until && (first ? *samples.gone_until >= b : *samples.gone_until > b);
  const auto from = after_gone ? std::upper_bound(t.begin(), t.end(), *samples.gone_until)
                    : first    ? std::lower_bound(t.begin(), t.end(), b)
                               : std::upper_bound(t.begin(), t.end(), b);
  const auto to = std::upper_bound(t.begin(), t.end(), e);
  for (auto it = from; it < to; ++it) out.push_back(samples.readings[static_cast<std::size_t>(it - t.begin())]);
}

void MergeModel::decide(std::size_t position) {
  decide_scans(position);
  // The spans that the clouds still waiting need start later now.
  note_reach(imu_);
  note_reach(odometry_);
}

void MergeModel::decide_scans(std::size_t position) {
  while (!scans_.empty()) {
    Scan& scan = scans_.front();
    if (scan.dropped) {
      scans_.pop_front();
      continue;
    }
    if (scan.breaks) chain_.reset();
    if (chain_ && chain_->base != scan.base) chain_.reset();
    const bool first = !chain_;
    const std::int64_t b = first ? scan.start : chain_->end;
    if (scan.end <= b) {
      ++counts_.reversed;
      if (scan.far) chain_.reset();
      --undecided_;
      scans_.pop_front();
      continue;
    }
    const bool too_many = undecided_ > rules::kMostWaitingScans;
    const bool imu_in = all_in(imu_, scan);
    const bool odometry_waited = odometry_.judge.started();
    const bool odometry_in = !odometry_waited || all_in(odometry_, scan);
    // In for a scan, a stream's silence has ended.
    if (imu_in) {
      imu_.silent_long = false;
      imu_.lags = false;
    }
    if (odometry_in) odometry_.silent_long = false;
    const bool imu_silent = !imu_in && silent(imu_, scan);
    const bool odometry_silent = !odometry_in && silent(odometry_, scan);
    if (!too_many && !((imu_in || imu_silent) && (odometry_in || odometry_silent))) {
      // Waiting out a long silence of a stream, every scan waiting now is released after it.
      const bool waits_out_silence = (!imu_in && !imu_silent && imu_.silent_long) ||
                                     (!odometry_in && !odometry_silent && odometry_.silent_long);
      if (waits_out_silence) {
        for (Scan& waiting : scans_) waiting.after_silence = true;
      }
      return;
    }
    if (too_many) order_dependent_.insert("a scan went on because more than 400 waited");
    if (imu_silent) order_dependent_.insert("a scan went on while the IMU was silent");
    if (odometry_silent) order_dependent_.insert("a scan went on while odometry was silent");
    if (!odometry_waited && !drive_.of(Stream::Odometry).empty()) {
      order_dependent_.insert("a scan went on before odometry's first sample arrived");
    }
    FrameRecord f;
    f.scan_id = scan.scan_id;
    f.first = first;
    f.start = first ? scan.start_seconds : chain_->end_seconds;
    f.end = scan.end_seconds;
    f.holds_place = !scan.after_silence;
    f.after = position;
    for (const SampleStream* stream : {&imu_, &odometry_}) {
      if (first && reaches_unproven(*stream, scan.base, b)) {
        open_.insert(fmt::format("a first span reached back over {} samples that a scan released without them passed",
                                 stream_name(stream->kind)));
      }
    }
    for (const SampleStream* stream : {&imu_, &odometry_}) {
      if (takes_let_go(*stream, scan.base, b, scan.end, first)) {
        open_.insert(fmt::format("the {} went further ahead of a scan's cloud than the reach kept, within its time base",
                                 stream_name(stream->kind)));
      }
    }
    collect(imu_, scan.base, b, scan.end, first, f.imu);
    collect(odometry_, scan.base, b, scan.end, first, f.odometry);
    bool frame = !f.imu.empty();
    if (frame) {
      ++counts_.frames;
      imu_.bases[static_cast<std::size_t>(scan.base)].in_a_frame = true;
    } else {
      // The IMU ran on this base before the span and is silent over it: an outage.
      if (ran_before(scan, b, first)) {
        frame = true;
        ++counts_.outage_frames;
      } else {
        ++counts_.before_imu;
      }
    }
    if (!frame && scan.far) chain_.reset();
    if (frame) {
      frames_.push_back(std::move(f));
      chain_ = Chain{scan.end, scan.end_seconds, scan.base};
      for (SampleStream* stream : {&imu_, &odometry_}) {
        if (static_cast<std::size_t>(scan.base) < stream->bases.size()) {
          BaseSamples& samples = stream->bases[static_cast<std::size_t>(scan.base)];
          const bool in = stream == &imu_ ? imu_in : odometry_in;
          if (!samples.gone_until || scan.end >= *samples.gone_until) samples.gone_unproven = !in;
          samples.gone_until = later(samples.gone_until, scan.end);
        }
      }
    }
    --undecided_;
    scans_.pop_front();
  }
}

std::optional<std::string> MergeModel::bases_apart() const {
  // Streams that added to their timelines in the last tenth of the feed.
  const std::size_t late = position_ - position_ / 10;
  std::vector<std::pair<Stream, int>> live;
  if (last_accepted_[0] >= late) live.emplace_back(Stream::Clouds, cloud_current_);
  if (last_accepted_[1] >= late) live.emplace_back(Stream::Imu, imu_.current);
  if (last_accepted_[2] >= late) live.emplace_back(Stream::Odometry, odometry_.current);
  for (std::size_t i = 1; i < live.size(); ++i) {
    if (live[i].second != live[0].second) {
      return fmt::format("the {} and the {} ended on different bases", stream_name(live[0].first), stream_name(live[i].first));
    }
  }
  return std::nullopt;
}

bool MergeModel::reaches_unproven(const SampleStream& s, int base, std::int64_t b) {
  const BaseSamples* samples = base_of(s, base);
  if (samples == nullptr || !samples->gone_unproven || !samples->gone_until || *samples->gone_until < b) return false;
  const auto& t = samples->stamps;
  return std::lower_bound(t.begin(), t.end(), b) != std::upper_bound(t.begin(), t.end(), *samples->gone_until);
}

// Samples further behind their base's latest than the reach, which no cloud that has arrived
// needs, may be let go: when the merge lets them go follows the asks and the filtering, which
// the rules leave to the memory bound. (Once a cloud that needs them has arrived, they are kept.)
void MergeModel::note_reach(SampleStream& s) {
  for (std::size_t n = 0; n < s.bases.size(); ++n) {
    BaseSamples& b = s.bases[n];
    if (!b.highest) continue;
    // Within a microsecond of the reach, the synchroniser's doubles of seconds decide.
    std::int64_t before = *b.highest - rules::kReach + rules::kMicrosecond;
    if (const std::optional<std::int64_t> needed = needed_from(static_cast<int>(n))) before = std::min(before, *needed);
    b.may_go_before = later(b.may_go_before, before);
  }
}

std::optional<std::int64_t> MergeModel::needed_from(int base) const {
  for (const Scan& scan : scans_) {
    if (scan.dropped || scan.base != base) continue;
    const bool joins = chain_ && chain_->base == base && !scan.breaks;
    return joins ? chain_->end : scan.start;
  }
  // Clouds still in the clouds' judge land on the clouds' base, should they be taken.
  if (cloud_current_ != base || pending_clouds_.empty()) return std::nullopt;
  std::optional<std::int64_t> from;
  for (const std::size_t i : pending_clouds_) {
    const Message& c = drive_.of(Stream::Clouds)[i];
    from = earlier(from, c.stamp + c.first_time);
  }
  if (chain_) from = std::min(*from, chain_->end);
  return from;
}

bool MergeModel::takes_let_go(const SampleStream& s, int base, std::int64_t b, std::int64_t e, bool first) {
  const BaseSamples* samples = base_of(s, base);
  if (samples == nullptr || !samples->may_go_before) return false;
  const auto& t = samples->stamps;
  auto from = first ? std::lower_bound(t.begin(), t.end(), b) : std::upper_bound(t.begin(), t.end(), b);
  if (samples->gone_until) from = std::max(from, std::upper_bound(t.begin(), t.end(), *samples->gone_until));
  return from < std::upper_bound(t.begin(), t.end(), e) && *from < *samples->may_go_before;
}

bool MergeModel::ran_before(const Scan& scan, std::int64_t b, bool first) const {
  const BaseSamples* imu = base_of(imu_, scan.base);
  if (imu == nullptr || !imu->lowest || !(first ? *imu->lowest < b : *imu->lowest <= b)) return false;
  // However long the silence, once the IMU has run along with the clouds (its samples went into a
  // frame of the base); otherwise its latest sample before the span lies within its lead of the
  // span's end (samples only far before, that never went into a scan, are of another clock).
  if (imu->in_a_frame || (imu_.lags && imu_.silence && imu_.silence->base == scan.base)) return true;
  const auto& t = imu->stamps;
  const auto before = first ? std::lower_bound(t.begin(), t.end(), b) : std::upper_bound(t.begin(), t.end(), b);
  return before != t.begin() && scan.end - *std::prev(before) <= rules::kImu.lead;
}

CloudCounts MergeModel::counts() const {
  CloudCounts c = counts_;
  c.waiting = undecided_ + pending_clouds_.size();
  return c;
}

}  // namespace tovara::fuzz
