#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

// How the stamps of one input stream become the timeline the front end works with.
//
// Each stream (clouds by their header stamps, IMU samples, odometry samples) passes one judge,
// in the stream's own order. The judge looks at stamps alone, never at the other streams or at
// when a message arrives, so what it accepts, and in which order, is the same for every pace
// and every interleaving of the streams.
//
// States:
// - Unstarted: nothing accepted yet. Each sample joins the run of samples it follows (a step
//   forward within the stream's step, see `follows`), or starts a run of its own. The first run
//   that gains `witnesses` samples after its first is the stream's start (First); every other
//   run is skipped as a glitch. So a garbage first stamp is never the start.
// - Streaming: L is the latest accepted stamp, P the stream's period (learned from the steps it
//   accepts). A sample t
//   - within a step after L (L + low·P ≤ t ≤ L + bound) is accepted (InStream);
//   - at or before L, up to the reach kept, is old news (a repeated or re-sent sample) and is
//     skipped; the stream may go on after such samples by as many periods as they took (they
//     may have replaced its own: a burst stamped into the past);
//   - anywhere else (further ahead, sooner than a step, further back than the reach) starts a
//     jump: a run of its own that waits for its judgement (Judging).
// - Judging: a jump run [T … last] of n samples waits. A sample t
//   - that returns to the stream (within a step after L, widened by the n periods the jump has
//     taken and those of old news since L) proves the run a glitch (a single bad stamp, or a
//     burst of them): the run is skipped and t accepted;
//   - that follows the run extends it; once the run has `witnesses` samples after T and spans
//     its hold (the jump's size less a step, at most `longest_hold`), it is the stream's new
//     timeline: Gap (ahead by up to `longest_gap`: an outage ended, the lidar paused, the rate
//     changed), LaterBase (further ahead) or EarlierBase (back), and its period is the stream's;
//   - that repeats what was accepted or what the run holds is old news;
//   - that follows neither proves the run a glitch, and is judged afresh.
//   The hold is what it takes to tell a burst from a move: a burst that replaced the stream's
//   samples ends in a return to the stream before T while it is shorter than the jump, so a
//   run that outlasts its jump (or the longest hold) can be nothing else but the new timeline.
//
// Besides the timeline, the judge tells (as events for its owner to log) what it skipped, where
// the stream moved, and two signs of stamps in a wrong unit: a period faster than any sensor of
// the kind, and stamps that keep decreasing.
namespace tovara {

enum class StampStep : std::uint8_t {
  First,        // the stream's first accepted sample
  InStream,     // within a step of the sample before it
  Gap,          // ahead of the sample before it by up to the longest gap: after a silence
  LaterBase,    // further ahead: a new time base
  EarlierBase,  // back beyond the reach kept: a new time base
};

struct StampJudgeSettings {
  // A step of at least low_periods × P and at most max(high_periods × P, floor) continues the
  // stream; before the period is known, any step forward up to unknown_period_step does.
  double low_periods = 0.0;
  double high_periods = 20.0;
  double floor = 0.0;
  double unknown_period_step = 0.25;
  // Samples after a jump (or after the first sample) before it can be taken as the timeline.
  std::size_t witnesses = 10;
  // The longest a jump waits for the stream to return, in its own stamps.
  double longest_hold = 10.0;
  // A move ahead of at most this is a gap of the same time base; further, a new time base.
  double longest_gap = 10.0;
  // How far back a sample is old news rather than a jump back.
  double reach = 21.0;
  // The most samples a jump holds while it waits: beyond, it is taken as it stands (its hold
  // cannot end within the memory a stream of this kind may take).
  std::size_t most_pending = 100000;
  // A period shorter than this is no sensor of the kind: the stamps are in another unit.
  double shortest_period = 0.0;
};

// What a judge has to tell, in order; its owner logs it with the stream's words.
struct JudgeEvent {
  enum class Kind : std::uint8_t {
    Skipped,      // `count` samples from `stamp` (id `id`) skipped: a glitch; `next` decided it
    OldNews,      // a sample at `stamp` (id `id`) skipped: at or before `reference`
    Moved,        // the stream moved from `reference` to `stamp` (`step`)
    Implausible,  // the stream's period `period` is shorter than any sensor's
    Decreasing,   // stamps keep decreasing, by `period` (negative) per sample
  };
  Kind kind = Kind::Skipped;
  double stamp = 0.0;
  double reference = 0.0;  // the latest accepted stamp, when there is one
  double next = 0.0;
  std::size_t count = 1;
  StampStep step = StampStep::InStream;
  std::uint64_t id = 0;
  std::uint64_t next_id = 0;
  std::uint64_t reference_id = 0;  // of the latest accepted sample
  std::vector<std::uint64_t> ids;  // Skipped: the id of every sample skipped
  double period = 0.0;
  bool has_reference = false;
};

struct JudgeCounts {
  std::size_t accepted = 0;
  std::size_t glitches = 0;  // samples skipped as glitches
  std::size_t old_news = 0;  // samples skipped as repeats
  std::size_t moves = 0;     // jumps taken as the new timeline
};

template <typename Item>
class StampJudge {
 public:
  struct Accepted {
    Item item;
    double stamp = 0.0;
    StampStep step = StampStep::InStream;
    std::uint64_t id = 0;
    // How many times the stream's clock had jumped back when it was accepted: stamps of
    // different epochs are on different time bases and never compared.
    std::size_t epoch = 0;
  };

  explicit StampJudge(StampJudgeSettings settings) : settings_(settings) {}

  // Judges one sample of the stream, in the stream's order. `id` names it in events.
  void push(double stamp, Item item, std::uint64_t id = 0) {
    note_direction(stamp);
    Entry entry{stamp, std::move(item), id};
    if (!latest_) {
      push_unstarted(std::move(entry));
    } else if (runs_.empty()) {
      push_streaming(std::move(entry));
    } else {
      push_judging(std::move(entry));
    }
  }

  // No sample will decide the pending run (the stream ended, or the other streams went on too
  // far to wait): the newest run is taken as it stands.
  void accept_pending() {
    if (runs_.empty()) return;
    Run run = std::move(runs_.back());
    runs_.pop_back();
    while (!runs_.empty()) skip_run(0, std::nullopt);
    accept_run(std::move(run));
  }

  // The accepted samples not yet taken by the owner, in stream order.
  std::deque<Accepted>& accepted() { return accepted_; }
  const std::deque<Accepted>& accepted() const { return accepted_; }

  // What happened since the last call.
  std::vector<JudgeEvent> take_events() { return std::exchange(events_, {}); }

  // The latest accepted stamp.
  std::optional<double> latest() const { return latest_; }
  // The number of times the stream's clock has jumped back (EarlierBase): the epoch of the
  // samples it accepts now.
  std::size_t epoch() const { return epoch_latest_.empty() ? 0 : epoch_latest_.size() - 1; }
  // The latest accepted stamp of an epoch.
  std::optional<double> latest_in_epoch(std::size_t epoch) const {
    if (epoch >= epoch_latest_.size()) return std::nullopt;
    return epoch_latest_[epoch];
  }
  // How far the stream has come on the time base of `epoch`: as progress() for the current
  // epoch; for the next one, the last stamp of a pending run that jumped back (of more than one
  // sample), which is being judged; nothing otherwise.
  std::optional<double> progress_in_epoch(std::size_t epoch) const {
    if (!latest_) return epoch == 0 ? progress() : std::nullopt;
    if (epoch == this->epoch()) return progress();
    if (epoch != this->epoch() + 1) return std::nullopt;
    std::optional<double> out;
    for (const Run& run : runs_) {
      if (run.entries.size() < 2 || !(run.entries.front().stamp < *latest_ - settings_.reach)) continue;
      out = out ? std::max(*out, run.entries.back().stamp) : run.entries.back().stamp;
    }
    return out;
  }
  // How far the stream has come: the latest accepted stamp, or the last stamp of a pending run
  // of more than one sample when that lies beyond (it is being judged, not lagging). A single
  // far stamp is no progress: it may be a glitch that nothing follows.
  std::optional<double> progress() const {
    std::optional<double> out = latest_;
    for (const Run& run : runs_) {
      if (run.entries.size() < 2) continue;
      const double last = run.entries.back().stamp;
      if (!out || last > *out) out = last;
    }
    return out;
  }
  std::optional<double> period() const { return period_; }
  // Samples waiting for their judgement, and the stamp and id of the first of them.
  std::size_t pending_count() const {
    std::size_t n = 0;
    for (const Run& run : runs_) n += run.entries.size();
    return n;
  }
  template <typename Visit>
  void for_each_pending(Visit visit) const {
    for (const Run& run : runs_) {
      for (const Entry& e : run.entries) visit(e.stamp, e.item, e.id);
    }
  }
  const JudgeCounts& counts() const { return counts_; }
  const StampJudgeSettings& settings() const { return settings_; }

  // The largest step that continues the stream.
  double step_bound() const { return step_bound(period_); }

 private:
  struct Entry {
    double stamp;
    Item item;
    std::uint64_t id;
  };
  struct Run {
    std::deque<Entry> entries;
    std::optional<double> period;  // learned from the run's own steps
  };

  // The longest a judge keeps competing runs before the stream starts.
  static constexpr std::size_t kMostRuns = 8;
  // Weight of one step in the running estimate of a period.
  static constexpr double kPeriodSmoothing = 1.0 / 8.0;

  static JudgeEvent event(JudgeEvent::Kind kind) {
    JudgeEvent e;
    e.kind = kind;
    return e;
  }

  static void learn(std::optional<double>& period, double step) {
    period = period ? *period + (step - *period) * kPeriodSmoothing : step;
  }

  double step_bound(const std::optional<double>& period) const {
    if (!period) return settings_.unknown_period_step;
    return std::max(settings_.high_periods * *period, settings_.floor);
  }
  double step_low(const std::optional<double>& period) const {
    return period ? settings_.low_periods * *period : 0.0;
  }
  // Whether `to` continues a stream whose last stamp is `from` and whose period is `period`.
  bool continues(double from, double to, const std::optional<double>& period) const {
    const double step = to - from;
    if (!period) return step > 0.0 && step <= settings_.unknown_period_step;
    return step > 0.0 && step >= step_low(period) && step <= step_bound(period);
  }
  bool follows(const Run& run, double t) const { return continues(run.entries.back().stamp, t, run.period); }

  void note_direction(double t) {
    if (last_pushed_ && t < *last_pushed_) {
      ++decreasing_;
      // Told before the judge gives up the first of the runs that backward stamps each start.
      if (decreasing_ == std::min(settings_.witnesses + 1, kMostRuns) && !told_decreasing_) {
        told_decreasing_ = true;
        JudgeEvent e = event(JudgeEvent::Kind::Decreasing);
        e.stamp = t;
        e.period = t - *last_pushed_;
        events_.push_back(e);
      }
    } else {
      decreasing_ = 0;
    }
    last_pushed_ = t;
  }

  // At the start, a run that began after another stream-like run (one of two samples or more)
  // is a jump from it, and has to outlast its hold as any jump does: so a burst of bad stamps
  // among the first samples does not become the stream.
  bool outlasts_older_runs(const Run& run) const {
    const double first = run.entries.front().stamp;
    for (const Run& older : runs_) {
      if (&older == &run) break;
      if (older.entries.size() < 2) continue;
      const double jump = std::fabs(first - older.entries.back().stamp);
      const double hold = std::clamp(jump - step_bound(older.period), 0.0, settings_.longest_hold);
      if (run.entries.back().stamp - first < hold) return false;
    }
    return true;
  }

  void push_unstarted(Entry entry) {
    for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
      if (!follows(*run, entry.stamp)) continue;
      append(*run, std::move(entry));
      if ((run->entries.size() > settings_.witnesses && outlasts_older_runs(*run)) ||
          run->entries.size() >= settings_.most_pending) {
        Run start = std::move(*run);
        runs_.erase(std::next(run).base());
        while (!runs_.empty()) skip_run(0, start.entries.front().stamp);
        accept_run(std::move(start));
      }
      return;
    }
    runs_.push_back(Run{{}, std::nullopt});
    runs_.back().entries.push_back(std::move(entry));
    if (runs_.size() > kMostRuns) skip_run(0, runs_.back().entries.front().stamp);
  }

  void push_streaming(Entry entry) {
    const double latest = *latest_;
    const double t = entry.stamp;
    if (t <= latest) {
      if (latest - t <= settings_.reach) {
        old_news(entry);
        return;
      }
    } else if (continues(latest, t, period_)) {
      learn(period_, t - latest);
      release(std::move(entry), StampStep::InStream);
      tell_implausible();
      return;
    } else if (old_news_since_latest_ > 0 && t <= latest + widened_step(old_news_since_latest_)) {
      // Samples stamped into the past took the place of the stream's: it goes on after them.
      release(std::move(entry), StampStep::Gap);
      return;
    }
    runs_.push_back(Run{{}, std::nullopt});
    runs_.back().entries.push_back(std::move(entry));
  }

  void push_judging(Entry entry) {
    Run& run = runs_.front();
    const double latest = *latest_;
    const double t = entry.stamp;
    if (returns_to_stream(run, t)) {
      skip_run(0, t, entry.id);
      // The run's samples took the place of the stream's: the step over them is no period.
      release(std::move(entry), continues(latest, t, period_) ? StampStep::InStream : StampStep::Gap);
      return;
    }
    if (follows(run, t)) {
      append(run, std::move(entry));
      if (judged_a_move(run) || run.entries.size() >= settings_.most_pending) {
        Run moved = std::move(run);
        runs_.clear();
        accept_run(std::move(moved));
      }
      return;
    }
    const bool repeats_stream = t <= latest && latest - t <= settings_.reach;
    const bool repeats_run = t >= run.entries.front().stamp && t <= run.entries.back().stamp;
    if (repeats_stream || repeats_run) {
      old_news(entry);
      return;
    }
    skip_run(0, t, entry.id);
    push_streaming(std::move(entry));
  }

  // The stream goes on from L after a jump run of n samples: within a step of L, widened by the
  // n periods the run took (its samples may have replaced the stream's). A run that is real lies
  // beyond that window for good: it started beyond a step and grows as fast as the window.
  bool returns_to_stream(const Run& run, double t) const {
    const double latest = *latest_;
    return t > latest && t >= latest + step_low(period_) &&
           t <= latest + widened_step(run.entries.size() + old_news_since_latest_);
  }

  // The largest step that continues the stream after `skipped` samples that took its place.
  double widened_step(std::size_t skipped) const {
    return step_bound(period_) + static_cast<double>(skipped) * period_.value_or(settings_.unknown_period_step);
  }

  bool judged_a_move(const Run& run) const {
    if (run.entries.size() <= settings_.witnesses) return false;
    const double jump = std::fabs(run.entries.front().stamp - *latest_);
    const double hold = std::clamp(jump - step_bound(period_), 0.0, settings_.longest_hold);
    return run.entries.back().stamp - run.entries.front().stamp >= hold;
  }

  void append(Run& run, Entry entry) {
    learn(run.period, entry.stamp - run.entries.back().stamp);
    run.entries.push_back(std::move(entry));
  }

  void accept_run(Run run) {
    const double first = run.entries.front().stamp;
    StampStep step = StampStep::First;
    if (latest_) {
      const double from = *latest_;
      step = first < from ? StampStep::EarlierBase
                          : (first - from <= settings_.longest_gap ? StampStep::Gap : StampStep::LaterBase);
      JudgeEvent e = event(JudgeEvent::Kind::Moved);
      e.stamp = first;
      e.reference = from;
      e.has_reference = true;
      e.reference_id = latest_id_;
      e.step = step;
      e.id = run.entries.front().id;
      events_.push_back(e);
      ++counts_.moves;
    }
    if (run.period) period_ = run.period;
    bool first_entry = true;
    for (Entry& entry : run.entries) {
      release(std::move(entry), first_entry ? step : StampStep::InStream);
      first_entry = false;
    }
    tell_implausible();
  }

  void release(Entry entry, StampStep step) {
    if (epoch_latest_.empty() || step == StampStep::EarlierBase) epoch_latest_.push_back(entry.stamp);
    epoch_latest_.back() = entry.stamp;
    latest_ = entry.stamp;
    latest_id_ = entry.id;
    old_news_since_latest_ = 0;
    ++counts_.accepted;
    accepted_.push_back(Accepted{std::move(entry.item), entry.stamp, step, entry.id, epoch()});
  }

  void skip_run(std::size_t index, std::optional<double> next, std::uint64_t next_id = 0) {
    Run& run = runs_[index];
    JudgeEvent e = event(JudgeEvent::Kind::Skipped);
    e.stamp = run.entries.front().stamp;
    e.id = run.entries.front().id;
    e.count = run.entries.size();
    for (const Entry& skipped : run.entries) e.ids.push_back(skipped.id);
    e.next = next.value_or(e.stamp);
    e.next_id = next_id;
    if (latest_) {
      e.reference = *latest_;
      e.has_reference = true;
      e.reference_id = latest_id_;
    }
    events_.push_back(e);
    counts_.glitches += run.entries.size();
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  void old_news(const Entry& entry) {
    JudgeEvent e = event(JudgeEvent::Kind::OldNews);
    e.stamp = entry.stamp;
    e.id = entry.id;
    e.reference = *latest_;
    e.has_reference = true;
    e.reference_id = latest_id_;
    events_.push_back(e);
    ++counts_.old_news;
    ++old_news_since_latest_;
  }

  void tell_implausible() {
    if (told_implausible_ || !period_ || !(*period_ < settings_.shortest_period) || counts_.accepted <= settings_.witnesses) {
      return;
    }
    told_implausible_ = true;
    JudgeEvent e = event(JudgeEvent::Kind::Implausible);
    e.stamp = *latest_;
    e.period = *period_;
    events_.push_back(e);
  }

  StampJudgeSettings settings_;
  std::optional<double> latest_;
  std::uint64_t latest_id_ = 0;
  // The latest accepted stamp of each epoch.
  std::vector<double> epoch_latest_;
  std::optional<double> period_;
  std::vector<Run> runs_;
  std::deque<Accepted> accepted_;
  std::vector<JudgeEvent> events_;
  JudgeCounts counts_;
  std::optional<double> last_pushed_;
  std::size_t decreasing_ = 0;
  // Samples skipped as old news since the latest accepted one.
  std::size_t old_news_since_latest_ = 0;
  bool told_decreasing_ = false;
  bool told_implausible_ = false;
};

}  // namespace tovara
