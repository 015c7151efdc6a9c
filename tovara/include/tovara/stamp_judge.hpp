#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

// How the stamps of one input stream become the timeline the front end works with.
//
// Each stream (clouds by their header stamps, IMU samples, odometry samples) passes one judge, in
// the stream's own order. The judge looks at the stream's stamps (exact nanoseconds) and at
// whether a sample repeats one it has taken, never at the other streams or at when a message
// arrives: what it accepts, and in which order, is the same for every pace and every interleaving
// of the streams. Its owner keeps the samples; the judge sees (stamp, fingerprint, id) and
// returns verdicts by id.
//
// Words:
// - step bound: the largest step that continues the stream (a multiple of its period P, learned
//   from the steps it accepts, with a floor); a step must also reach a lower bound (clouds: half
//   a period; other streams: any step forward).
// - run: samples that follow one another, waiting for their judgement.
// - witnesses: the samples that must follow a run's first before the run can be taken.
// - hold: how much of its own stamps a run must span before it can be taken (IMU: 0.1 s; clouds
//   and odometry: none, their witnesses are the hold). The hold is short and fixed, never as long
//   as the jump: a jump is taken, or shown a glitch, within the hold.
// - repeat (old news): a sample with the stamp and the reading of one already taken, or of one in
//   the run being judged: skipped, and nothing else. A sample behind the latest that repeats
//   nothing starts a jump back like any other jump.
// - move: a run taken as the stream's timeline. Gap: ahead by up to the longest gap (an outage
//   ended, the lidar paused, the rate changed). Far: further ahead. Back: behind the latest (a
//   clock stepped back). Return: back to where the stream was before its last move, when that
//   move was a burst of bad stamps long enough to be taken for one.
// - anchor: the latest stamp before the stream's last move (or before its last step in stream of
//   more than two periods: samples stamped a little ahead are taken in stream), which a Return
//   comes back to. A Return crosses its detour (a detour ahead is left behind, one behind is
//   left ahead), lands after the anchor, either right after it or by a jump that undoes the
//   detour's, and comes while the detour is young (its samples span at most the longest
//   detour). A Return clears the anchor.
//
// States:
// - Unstarted: each sample joins the newest run it continues, or starts one (at most
//   kMostRuns). The first run with its witnesses and its hold is the start (First); the others
//   are skipped as glitches. So a garbage first stamp is never the start. An owner may take a
//   run as the start at once when another stream's stamps witness it (start_within).
// - Streaming (latest accepted L): a sample within a step of L is accepted (InStream); a repeat is
//   skipped; anything else starts a jump run (Judging).
// - Judging (run R of n samples): a sample that returns to the stream (within a step of L, widened
//   by n periods: R's samples may have replaced as many of the stream's) proves R a glitch: R is
//   skipped and the sample accepted. A repeat is skipped. A sample that continues R extends it;
//   with its witnesses and its hold R is taken, every sample of it accepted. Anything else proves
//   R a glitch and is judged afresh.
//
// The trade: a burst of bad stamps within the hold costs its own samples and nothing else. A
// longer burst cannot be told from a real move within the hold, and the front end does not wait
// longer (a live caller would be blind for as long as the jump): it is taken for a move, and
// when the stream comes back (a Return) the samples between are handled like an outage.
//
// Besides the verdicts, the judge tells (as events for its owner to log) what it skipped, where
// the stream moved, and two signs of stamps in a wrong unit: a period faster than any sensor of
// the kind, and stamps that keep decreasing.
namespace tovara {

// A stamp in nanoseconds: sec * 10^9 + nanosec, exact.
using StampNs = std::int64_t;

enum class StampStep : std::uint8_t {
  First,     // the stream's first accepted sample
  InStream,  // within a step of the sample before it
  Gap,       // a move ahead by up to the longest gap
  Far,       // a move further ahead
  Back,      // a move back
  Return,    // a move back to where the stream was before its last move
};

struct StampJudgeSettings {
  // A step of at least low_periods × P and at most max(high_periods × P, floor) continues the
  // stream; before the period is known, any step forward up to unknown_period_step does.
  double low_periods = 0.0;
  double high_periods = 20.0;
  double floor = 0.0;
  double unknown_period_step = 0.25;
  // Samples after a run's first before it can be taken.
  std::size_t witnesses = 10;
  // Seconds of its own stamps a run must span before it can be taken; dropped while the stream's
  // period is shorter than shortest_period (its stamps cannot measure it).
  double hold = 0.0;
  // A move ahead of at most this is a Gap; further, Far.
  double longest_gap = 10.0;
  // A Return comes at most this much of the stream's own time after the move it returns from.
  double longest_detour = 10.0;
  // How long (of the stream's own time: its steps in stream, not its moves) and how many taken
  // samples are remembered to tell a repeat.
  double reach = 21.0;
  std::size_t most_remembered = 210000;
  // A period shorter than this is no sensor of the kind: the stamps are in another unit.
  double shortest_period = 0.0;
};

// What became of one sample. Samples are decided in the stream's order, except that a run being
// judged is decided when its judgement comes.
struct StampVerdict {
  enum class Kind : std::uint8_t {
    Accepted,
    Glitch,  // a bad stamp (alone or in a burst) the stream came back from, or a losing start
    Repeat,  // old news
  };
  std::uint64_t id = 0;
  Kind kind = Kind::Accepted;
  StampStep step = StampStep::InStream;
  StampNs stamp = 0;
  // A move's first sample: its size in seconds (Gap, Far, Return: how far ahead of the stamp it
  // moved from; Back: how far the clock stepped back, the period at which the next sample was
  // due included).
  double move = 0.0;
  // It left an anchor (a move but a Return, or a long step in stream): a later Return comes back
  // to the time base the stream was on before it.
  bool anchors = false;
};

// What a judge has to tell, in order; its owner logs it with the stream's words.
struct JudgeEvent {
  enum class Kind : std::uint8_t {
    Skipped,      // `count` samples from `stamp` (id `id`) skipped: a glitch; `next` decided it
    OldNews,      // a sample at `stamp` (id `id`) skipped: it repeats one taken
    Moved,        // the stream moved from `reference` to `stamp` (`step`)
    Implausible,  // the stream's period `period` is shorter than any sensor's (with each sample while it is)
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
  // Skipped: how its first sample stands to the stream, which its words say: stamped exactly as
  // the latest accepted (before the stream has started: as the sample that decided it); behind
  // the latest, or before the start near the sample that decided it, within a step (samples out
  // of order); or apart.
  enum class Stands : std::uint8_t { Apart, SameStamp, OutOfOrder };
  Stands stands = Stands::Apart;
};

struct JudgeCounts {
  std::size_t accepted = 0;
  std::size_t glitches = 0;  // samples skipped as glitches
  std::size_t old_news = 0;  // samples skipped as repeats
  std::size_t moves = 0;     // runs taken as the new timeline
};

class StampJudge {
 public:
  explicit StampJudge(StampJudgeSettings settings);

  // Judges one sample of the stream, in the stream's order. `fingerprint` stands for its reading
  // (equal readings, equal fingerprints); `id` names it in verdicts and events, and increases.
  void push(StampNs stamp, std::uint64_t fingerprint, std::uint64_t id);

  // Before the stream has started: takes the newest run whose first stamp lies in [from, to] as
  // the start, as if its witnesses were in (another stream's stamps vouch for it). Whether it did.
  bool start_within(StampNs from, StampNs to);

  // The verdicts and events since the last call.
  std::vector<StampVerdict> take_verdicts();
  std::vector<JudgeEvent> take_events();

  bool started() const { return latest_.has_value(); }
  // The latest accepted stamp.
  std::optional<StampNs> latest() const { return latest_; }
  // The learned period, seconds.
  std::optional<double> period() const {
    return period_ ? std::optional<double>(*period_ / 1e9) : std::nullopt;
  }
  // The last stamp of the run being judged, when it holds two samples or more (a single far stamp
  // may be a glitch that nothing follows: it is no sign of where the stream is).
  std::optional<StampNs> judging_until() const;
  // The stamps of the runs waiting for their judgement, in the order they were pushed.
  std::vector<StampNs> pending_stamps() const;
  std::size_t pending_count() const;
  const JudgeCounts& counts() const { return counts_; }
  const StampJudgeSettings& settings() const { return settings_; }
  // The largest step that continues the stream, seconds.
  double step_bound() const { return step_bound(period_) / 1e9; }

 private:
  struct Entry {
    StampNs stamp;
    std::uint64_t fingerprint;
    std::uint64_t id;
  };
  struct Run {
    std::vector<Entry> entries;
    std::optional<double> period;  // learned from the run's own steps, nanoseconds
  };
  struct Anchor {
    StampNs stamp;
    StampNs departure;        // where the move that left it went: the first stamp of its run
    std::size_t since = 0;    // samples accepted since the move that left it
    bool away_ahead = false;  // the move went ahead of it
  };
  struct Remembered {
    StampNs stamp;
    std::uint64_t fingerprint;
    bool operator==(const Remembered&) const = default;
  };
  struct RememberedHash {
    std::size_t operator()(const Remembered& r) const;
  };
  struct RememberedAt {
    Remembered sample;
    double own_time;  // the stream's own time when it was taken
  };

  static constexpr std::size_t kMostRuns = 8;

  double step_bound(const std::optional<double>& period) const;
  double step_low(const std::optional<double>& period) const;
  double hold(const std::optional<double>& period) const;
  bool continues(StampNs from, StampNs to, const std::optional<double>& period) const;
  bool follows(const Run& run, StampNs t) const;
  bool ready(const Run& run) const;
  bool returns_to_stream(const Run& run, StampNs t) const;
  bool returns_to_anchor(StampNs first, std::size_t n) const;
  bool repeats(const Entry& entry, const Run* run) const;

  void push_unstarted(Entry entry);
  void push_streaming(Entry entry);
  void push_judging(Entry entry);
  void append(Run& run, Entry entry);
  void take_start(std::size_t index);
  void take_move(Run run);
  void accept(const Entry& entry, StampStep step, double move, bool anchors = false);
  void skip_run(std::size_t index, std::optional<StampNs> next, std::uint64_t next_id);
  // How a skipped run whose first stamp is `first` stands to the stream (`next`: the sample that
  // decided it).
  JudgeEvent::Stands stands(StampNs first, std::optional<StampNs> next) const;
  void old_news(const Entry& entry);
  void remember(const Entry& entry);
  void note_direction(StampNs t);
  void tell_implausible();

  StampJudgeSettings settings_;
  std::optional<StampNs> latest_;
  std::uint64_t latest_id_ = 0;
  std::optional<double> period_;  // nanoseconds
  std::vector<Run> runs_;
  std::optional<Anchor> anchor_;
  std::deque<RememberedAt> remembered_order_;
  double own_time_ = 0.0;  // nanoseconds of the stream's steps in stream
  std::unordered_set<Remembered, RememberedHash> remembered_;
  std::vector<StampVerdict> verdicts_;
  std::vector<JudgeEvent> events_;
  JudgeCounts counts_;
  std::optional<StampNs> last_pushed_;
  std::size_t decreasing_ = 0;
  bool told_decreasing_ = false;
};

// Seconds from nanoseconds, and back (rounded to the nanosecond).
double stamp_ns_seconds(StampNs stamp);

}  // namespace tovara
