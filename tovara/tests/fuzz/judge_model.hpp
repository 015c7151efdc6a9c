#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "model_rules.hpp"

// The fuzz's own reading of one stream's stamp judge: it sees that stream's stamps and readings
// alone, in the stream's order, and says which samples become the stream's timeline, with what
// step, and when (after which of the stream's samples). Written from the rules, not from the
// synchroniser.
namespace tovara::fuzz {

enum class Step : std::uint8_t { First, InStream, Gap, Far, Back, Return };

const char* step_name(Step step);

// A run taken as a move of the stream.
struct Move {
  Step kind = Step::Gap;
  std::int64_t first = 0;          // T: the run's first stamp
  std::int64_t latest_before = 0;  // A: the stream's latest accepted stamp before the move
  std::int64_t back_size = 0;      // for Back: A + P − T, how far the clock stepped back
  std::int64_t anchor = 0;         // for Return: A0, where the stream left
  // For Return: how much of the stream's time the detour's samples stand for (m · P), and the
  // window's slack beyond it (the step bound and the run's n · P).
  double detour = 0.0;
  double slack = 0.0;
};

struct AcceptedSample {
  std::size_t index = 0;  // in the stream's order
  std::int64_t stamp = 0;
  Step step = Step::InStream;
};

// What one sample brought about.
struct Verdicts {
  std::vector<AcceptedSample> accepted;  // in timeline order
  std::vector<std::size_t> glitches;     // samples skipped with their run
  bool old_news = false;                 // the sample repeats one accepted or pending
  std::optional<Move> move;              // a run taken as a move: its first accepted carries the kind
  bool witnessed_start = false;          // odometry started on the IMU's timeline, before its witnesses
  bool anchored = false;                 // a step in stream of more than two periods left an anchor
};

// The accepted stamps of the IMU, which witness the start of odometry.
struct WitnessSpan {
  std::int64_t first = 0;
  std::int64_t latest = 0;
};

class JudgeModel {
 public:
  explicit JudgeModel(const rules::StreamRules& rules) : rules_(rules) {}

  // Judges the stream's next sample; `witness` only for odometry.
  Verdicts judge(std::size_t index, std::int64_t stamp, std::int64_t reading,
                 const std::optional<WitnessSpan>& witness = std::nullopt);

  // Odometry only: starts with the newest run whose first stamp `witness` covers, if any.
  Verdicts witness_start(const WitnessSpan& witness);

  bool started() const { return started_; }
  // The last stamp of the run being judged, once it holds 2 samples or more.
  std::optional<std::int64_t> judged_run_end() const;
  // What the run being judged would be taken as, were it taken now.
  std::optional<Move> move_if_taken_now() const;
  // Samples pending in runs.
  std::size_t pending() const;

 private:
  struct Sample {
    std::size_t index = 0;
    std::int64_t stamp = 0;
    std::int64_t reading = 0;
  };
  struct Run {
    std::vector<Sample> samples;
    std::optional<double> period;  // learned from the run's own steps while the stream has not started
  };

  double step_bound(const std::optional<double>& period) const;
  double lower_bound(const std::optional<double>& period) const;
  // Whether a step continues a stream (or run) of that period.
  bool continues(double step, const std::optional<double>& period) const;
  void try_start(Verdicts& v, const std::optional<WitnessSpan>& witness);
  std::int64_t hold(const std::optional<double>& period) const;
  bool ready(const Run& run, const std::optional<double>& period) const;
  static void learn(std::optional<double>& period, std::int64_t step);
  bool repeats_accepted(const Sample& s) const;
  static bool repeats_run(const Run& run, const Sample& s);

  void unstarted(Verdicts& v, const Sample& s, const std::optional<WitnessSpan>& witness);
  void streaming(Verdicts& v, const Sample& s);
  void judging(Verdicts& v, const Sample& s);
  void take(Verdicts& v);
  Move move_of(const Run& run) const;
  bool returns(std::int64_t t, double n) const;
  void accept(Verdicts& v, const Sample& s, Step step);
  static void skip(Verdicts& v, const Run& run);

  rules::StreamRules rules_;
  bool started_ = false;
  std::vector<Run> start_runs_;  // oldest first
  std::optional<Run> judged_;    // the jump run being judged
  std::int64_t latest_ = 0;      // L
  std::optional<double> period_;  // P
  std::optional<std::int64_t> anchor_;  // A0, left by the last move (not by a Return)
  bool away_ahead_ = false;             // that move went ahead of A0
  std::int64_t departure_ = 0;          // the first stamp of that move's run
  std::size_t since_move_ = 0;          // m
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> accepted_readings_;
};

}  // namespace tovara::fuzz
