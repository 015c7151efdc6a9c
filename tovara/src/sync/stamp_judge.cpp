#include "tovara/stamp_judge.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace tovara {

namespace {

// Weight of one step in the running estimate of a period.
constexpr double kPeriodSmoothing = 1.0 / 8.0;

// An in-stream step longer than this many periods leaves an anchor.
constexpr double kAnchoringPeriods = 2.0;

void learn(std::optional<double>& period, double step) {
  period = period ? *period + (step - *period) * kPeriodSmoothing : step;
}

// Steps and periods are reckoned in nanoseconds, as doubles: exact for any step a stream takes,
// so that a step of exactly a bound compares equal to it.
double ns_between(StampNs from, StampNs to) { return static_cast<double>(to - from); }

double ns_of(double seconds) { return static_cast<double>(std::llround(seconds * 1e9)); }

JudgeEvent event(JudgeEvent::Kind kind) {
  JudgeEvent e;
  e.kind = kind;
  return e;
}

}  // namespace

double stamp_ns_seconds(StampNs stamp) {
  // Whole seconds and the rest apart, so that a stamp of 10^18 ns keeps its nanoseconds as far
  // as a double can.
  // (Divided, not multiplied by 1e-9, which is no double: a step that a double can hold exactly,
  // such as one and a half lidar periods on a binary grid, must compare equal to its bound.)
  const StampNs whole = stamp / 1'000'000'000;
  const StampNs rest = stamp % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

std::size_t StampJudge::RememberedHash::operator()(const Remembered& r) const {
  std::uint64_t h = static_cast<std::uint64_t>(r.stamp) * 0x9E3779B97F4A7C15ull;
  h ^= r.fingerprint + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h);
}

StampJudge::StampJudge(StampJudgeSettings settings) : settings_(settings) {}

double StampJudge::step_bound(const std::optional<double>& period) const {
  if (!period) return ns_of(settings_.unknown_period_step);
  return std::max(settings_.high_periods * *period, ns_of(settings_.floor));
}

double StampJudge::step_low(const std::optional<double>& period) const {
  return period ? settings_.low_periods * *period : 0.0;
}

double StampJudge::hold(const std::optional<double>& period) const {
  // Stamps that step faster than any sensor of the kind are in a wrong unit: their spans say
  // nothing of time, and the witnesses alone judge.
  const std::optional<double>& p = period_ ? period_ : period;
  if (p && *p < ns_of(settings_.shortest_period)) return 0.0;
  return ns_of(settings_.hold);
}

bool StampJudge::continues(StampNs from, StampNs to, const std::optional<double>& period) const {
  if (to <= from) return false;
  const double step = ns_between(from, to);
  return step >= step_low(period) && step <= step_bound(period);
}

bool StampJudge::follows(const Run& run, StampNs t) const { return continues(run.entries.back().stamp, t, run.period); }

bool StampJudge::ready(const Run& run) const {
  if (run.entries.size() <= settings_.witnesses) return false;
  return ns_between(run.entries.front().stamp, run.entries.back().stamp) >= hold(run.period);
}

// The stream goes on from L after a jump run of n samples: within a step of L, widened by the n
// periods the run took (its samples may have replaced the stream's; a stream that started on a
// single sample has no period yet to widen by). A run that is real lies
// beyond that window for good: it started beyond a step and grows as fast as the window.
bool StampJudge::returns_to_stream(const Run& run, StampNs t) const {
  const StampNs latest = *latest_;
  if (t <= latest) return false;
  const double step = ns_between(latest, t);
  const double widened = step_bound(period_) + static_cast<double>(run.entries.size()) * period_.value_or(0.0);
  return step >= step_low(period_) && step <= widened;
}

bool StampJudge::repeats(const Entry& entry, const Run* run) const {
  if (remembered_.contains(Remembered{entry.stamp, entry.fingerprint})) return true;
  if (run == nullptr) return false;
  return std::any_of(run->entries.begin(), run->entries.end(),
                     [&](const Entry& e) { return e.stamp == entry.stamp && e.fingerprint == entry.fingerprint; });
}

void StampJudge::push(StampNs stamp, std::uint64_t fingerprint, std::uint64_t id) {
  note_direction(stamp);
  Entry entry{stamp, fingerprint, id};
  if (!latest_) {
    push_unstarted(entry);
  } else if (runs_.empty()) {
    push_streaming(entry);
  } else {
    push_judging(entry);
  }
}

void StampJudge::push_unstarted(Entry entry) {
  for (const Run& run : runs_) {
    if (repeats(entry, &run)) {
      old_news(entry);
      return;
    }
  }
  for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
    if (!follows(*run, entry.stamp)) continue;
    append(*run, entry);
    if (ready(*run)) take_start(static_cast<std::size_t>(std::distance(runs_.begin(), run.base()) - 1));
    return;
  }
  runs_.push_back(Run{{entry}, std::nullopt});
  if (ready(runs_.back())) {
    take_start(runs_.size() - 1);
  } else if (runs_.size() > kMostRuns) {
    skip_run(0, entry.stamp, entry.id);
  }
}

bool StampJudge::start_within(StampNs from, StampNs to) {
  if (latest_) return false;
  for (std::size_t i = runs_.size(); i-- > 0;) {
    const StampNs first = runs_[i].entries.front().stamp;
    if (first >= from && first <= to) {
      take_start(i);
      return true;
    }
  }
  return false;
}

void StampJudge::take_start(std::size_t index) {
  Run start = std::move(runs_[index]);
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(index));
  while (!runs_.empty()) skip_run(0, start.entries.front().stamp, start.entries.front().id);
  if (start.period) period_ = start.period;
  bool first = true;
  for (const Entry& e : start.entries) {
    accept(e, first ? StampStep::First : StampStep::InStream, 0.0);
    first = false;
  }
  tell_implausible();
}

void StampJudge::push_streaming(Entry entry) {
  if (continues(*latest_, entry.stamp, period_)) {
    const double step = ns_between(*latest_, entry.stamp);
    // A step of more than two periods within the step bound is as good as a move: samples
    // stamped a little behind are taken in stream once they start a new base, and the stream's
    // coming back ahead of them within a step is a Return; samples stamped a little ahead leave
    // an anchor, so that the stream's coming back behind them is a Return, not a clock stepping
    // back.
    const bool long_step = period_ && step > kAnchoringPeriods * *period_;
    if (long_step && returns_to_anchor(entry.stamp, 1)) {
      Run back{{entry}, std::nullopt};
      take_move(std::move(back));
      return;
    }
    if (long_step) anchor_ = Anchor{*latest_, entry.stamp, 0, true};
    learn(period_, step);
    accept(entry, StampStep::InStream, 0.0, long_step);
    tell_implausible();
    return;
  }
  if (repeats(entry, nullptr)) {
    old_news(entry);
    return;
  }
  runs_.push_back(Run{{entry}, std::nullopt});
}

void StampJudge::push_judging(Entry entry) {
  Run& run = runs_.front();
  if (returns_to_stream(run, entry.stamp)) {
    skip_run(0, entry.stamp, entry.id);
    // The stream goes on where it was (no move): the run's samples took the place of the
    // stream's, and the step over them is no period.
    accept(entry, StampStep::InStream, 0.0);
    return;
  }
  if (repeats(entry, &run)) {
    old_news(entry);
    return;
  }
  if (follows(run, entry.stamp)) {
    append(run, entry);
    if (ready(run)) {
      Run moved = std::move(run);
      runs_.clear();
      take_move(std::move(moved));
    }
    return;
  }
  skip_run(0, entry.stamp, entry.id);
  push_streaming(entry);
}

void StampJudge::append(Run& run, Entry entry) {
  learn(run.period, ns_between(run.entries.back().stamp, entry.stamp));
  run.entries.push_back(entry);
}

// Whether a jump to `first` by a run of `n` samples comes back to where the stream was before its
// last move (the anchor A0), across the detour that move began: from ahead it lands behind the
// detour's latest L, from behind ahead of it; the detour is young; and it lands after A0, either
// right after it (the detour's samples came besides the stream's, which goes on where it left)
// or by a jump that undoes the detour's, L - first against the departure's A0 - T (its samples
// replaced as many of the stream's, and it ends as far from the stream as it began, whatever
// its length). A stream whose clock stepped and that later jumps by some other length has not
// come back.
bool StampJudge::returns_to_anchor(StampNs first, std::size_t n) const {
  if (!anchor_ || !latest_) return false;
  const StampNs from = *latest_;
  const double period = period_.value_or(0.0);
  const double slack = step_bound(period_) + static_cast<double>(n) * period;
  if (anchor_->away_ahead ? !(first < from) : !(first > from)) return false;
  if (static_cast<double>(anchor_->since) * period > ns_of(settings_.longest_detour)) return false;
  if (!(first > anchor_->stamp)) return false;
  const bool resumes = ns_between(anchor_->stamp, first) <= slack;
  const bool undoes = std::fabs(ns_between(from, first) - ns_between(anchor_->departure, anchor_->stamp)) <= slack;
  return resumes || undoes;
}

void StampJudge::take_move(Run run) {
  const StampNs from = *latest_;
  const StampNs first = run.entries.front().stamp;
  const double period = period_.value_or(0.0);
  const std::size_t n = run.entries.size();
  StampStep step = StampStep::Back;
  double move = 0.0;
  const bool returns = returns_to_anchor(first, n);
  if (returns) {
    step = StampStep::Return;
    move = stamp_ns_seconds(first - anchor_->stamp);
  } else if (first > from) {
    move = stamp_ns_seconds(first - from);
    step = ns_between(from, first) <= ns_of(settings_.longest_gap) ? StampStep::Gap : StampStep::Far;
  } else {
    // Where the next sample was due (a whole period on from the latest), less where it came.
    move = stamp_ns_seconds(from - first + static_cast<StampNs>(period));
  }
  JudgeEvent e = event(JudgeEvent::Kind::Moved);
  e.stamp = stamp_ns_seconds(first);
  e.reference = stamp_ns_seconds(returns ? anchor_->stamp : from);
  e.has_reference = true;
  e.reference_id = latest_id_;
  e.step = step;
  e.id = run.entries.front().id;
  e.period = move;
  events_.push_back(e);
  ++counts_.moves;
  // Every move but a Return leaves an anchor to come back to; back from a detour, there is none.
  if (returns) {
    anchor_.reset();
  } else {
    anchor_ = Anchor{from, first, 0, first > from};
  }
  if (run.period) period_ = run.period;
  bool first_entry = true;
  for (const Entry& entry : run.entries) {
    accept(entry, first_entry ? step : StampStep::InStream, first_entry ? move : 0.0, first_entry && !returns);
    first_entry = false;
  }
  tell_implausible();
}

void StampJudge::accept(const Entry& entry, StampStep step, double move, bool anchors) {
  // The stream's own time runs by its steps in stream; a move (a step of its clock) adds none.
  if (latest_ && step == StampStep::InStream && entry.stamp > *latest_) own_time_ += ns_between(*latest_, entry.stamp);
  latest_ = entry.stamp;
  latest_id_ = entry.id;
  if (anchor_) ++anchor_->since;
  ++counts_.accepted;
  remember(entry);
  verdicts_.push_back(StampVerdict{entry.id, StampVerdict::Kind::Accepted, step, entry.stamp, move, anchors});
}

// A sample is remembered for the reach of the stream's own time, not of its stamps: samples sent
// again right after the clock stepped far are still told for repeats.
void StampJudge::remember(const Entry& entry) {
  const Remembered r{entry.stamp, entry.fingerprint};
  remembered_.insert(r);
  remembered_order_.push_back(RememberedAt{r, own_time_});
  const auto too_old = [&](const RememberedAt& oldest) { return own_time_ - oldest.own_time > ns_of(settings_.reach); };
  while (!remembered_order_.empty() &&
         (remembered_order_.size() > settings_.most_remembered || too_old(remembered_order_.front()))) {
    remembered_.erase(remembered_order_.front().sample);
    remembered_order_.pop_front();
  }
}

void StampJudge::skip_run(std::size_t index, std::optional<StampNs> next, std::uint64_t next_id) {
  Run& run = runs_[index];
  JudgeEvent e = event(JudgeEvent::Kind::Skipped);
  e.stamp = stamp_ns_seconds(run.entries.front().stamp);
  e.id = run.entries.front().id;
  e.count = run.entries.size();
  for (const Entry& skipped : run.entries) {
    e.ids.push_back(skipped.id);
    verdicts_.push_back(StampVerdict{skipped.id, StampVerdict::Kind::Glitch, StampStep::InStream, skipped.stamp, 0.0});
  }
  e.next = next ? stamp_ns_seconds(*next) : e.stamp;
  e.next_id = next_id;
  if (latest_) {
    e.reference = stamp_ns_seconds(*latest_);
    e.has_reference = true;
    e.reference_id = latest_id_;
  }
  e.stands = stands(run.entries.front().stamp, next);
  events_.push_back(e);
  counts_.glitches += run.entries.size();
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(index));
}

JudgeEvent::Stands StampJudge::stands(StampNs first, std::optional<StampNs> next) const {
  const std::optional<StampNs> against = latest_ ? latest_ : next;
  if (!against) return JudgeEvent::Stands::Apart;
  if (first == *against) return JudgeEvent::Stands::SameStamp;
  // Behind the latest by no more than a step, it would have continued the stream had it come
  // before; before the start, a run within a step of the start's stamps ran among them.
  const bool near = std::fabs(ns_between(first, *against)) <= step_bound(period_);
  return near && (!latest_ || first < *latest_) ? JudgeEvent::Stands::OutOfOrder : JudgeEvent::Stands::Apart;
}

void StampJudge::old_news(const Entry& entry) {
  JudgeEvent e = event(JudgeEvent::Kind::OldNews);
  e.stamp = stamp_ns_seconds(entry.stamp);
  e.id = entry.id;
  if (latest_) {
    e.reference = stamp_ns_seconds(*latest_);
    e.has_reference = true;
    e.reference_id = latest_id_;
  }
  events_.push_back(e);
  ++counts_.old_news;
  verdicts_.push_back(StampVerdict{entry.id, StampVerdict::Kind::Repeat, StampStep::InStream, entry.stamp, 0.0});
}

std::vector<StampVerdict> StampJudge::take_verdicts() { return std::exchange(verdicts_, {}); }

std::vector<JudgeEvent> StampJudge::take_events() { return std::exchange(events_, {}); }

std::optional<StampNs> StampJudge::judging_until() const {
  std::optional<StampNs> out;
  for (const Run& run : runs_) {
    if (run.entries.size() < 2) continue;
    const StampNs last = run.entries.back().stamp;
    if (!out || last > *out) out = last;
  }
  return out;
}

std::vector<StampNs> StampJudge::pending_stamps() const {
  std::vector<StampNs> out;
  for (const Run& run : runs_) {
    for (const Entry& e : run.entries) out.push_back(e.stamp);
  }
  return out;
}

std::size_t StampJudge::pending_count() const {
  std::size_t n = 0;
  for (const Run& run : runs_) n += run.entries.size();
  return n;
}

void StampJudge::note_direction(StampNs t) {
  if (last_pushed_ && t < *last_pushed_) {
    ++decreasing_;
    // Told before the judge gives up the first of the runs that backward stamps each start.
    if (decreasing_ == std::min(settings_.witnesses + 1, kMostRuns) && !told_decreasing_) {
      told_decreasing_ = true;
      JudgeEvent e = event(JudgeEvent::Kind::Decreasing);
      e.stamp = stamp_ns_seconds(t);
      e.period = -stamp_ns_seconds(*last_pushed_ - t);
      events_.push_back(e);
    }
  } else {
    decreasing_ = 0;
  }
  last_pushed_ = t;
}

void StampJudge::tell_implausible() {
  // Told while it lasts: its owner rate-limits the lines.
  if (!period_ || !(*period_ < ns_of(settings_.shortest_period)) || counts_.accepted <= settings_.witnesses) return;
  JudgeEvent e = event(JudgeEvent::Kind::Implausible);
  e.stamp = stamp_ns_seconds(*latest_);
  e.period = *period_ / 1e9;
  events_.push_back(e);
}

}  // namespace tovara
