#include "judge_model.hpp"

#include <algorithm>
#include <cmath>

namespace tovara::fuzz {

const char* step_name(Step step) {
  switch (step) {
    case Step::First: return "first";
    case Step::InStream: return "in stream";
    case Step::Gap: return "gap";
    case Step::Far: return "far";
    case Step::Back: return "back";
    case Step::Return: return "return";
  }
  return "?";
}

double JudgeModel::step_bound(const std::optional<double>& period) const {
  if (!period) return static_cast<double>(rules_.unknown_step_bound);
  return std::max(rules_.step_bound_periods * *period, static_cast<double>(rules_.step_bound_floor));
}

double JudgeModel::lower_bound(const std::optional<double>& period) const {
  return period ? rules_.lower_bound_periods * *period : 0.0;
}

// The lower bound is reached inclusively: a cloud exactly half a period after the latest
// continues the stream ("sooner than half a period" does not).
bool JudgeModel::continues(double step, const std::optional<double>& period) const {
  return step > 0.0 && step >= lower_bound(period) && step <= step_bound(period);
}

std::int64_t JudgeModel::hold(const std::optional<double>& period) const {
  if (period && *period < static_cast<double>(rules_.hold_dropped_below_period)) return 0;
  return rules_.hold;
}

bool JudgeModel::ready(const Run& run, const std::optional<double>& period) const {
  return run.samples.size() >= static_cast<std::size_t>(rules_.witnesses) + 1 &&
         run.samples.back().stamp - run.samples.front().stamp >= hold(period);
}

void JudgeModel::learn(std::optional<double>& period, std::int64_t step) {
  const double s = static_cast<double>(step);
  period = period ? *period + (s - *period) * rules::kPeriodGain : s;
}

bool JudgeModel::repeats_accepted(const Sample& s) const {
  const auto it = accepted_readings_.find(s.stamp);
  return it != accepted_readings_.end() && std::find(it->second.begin(), it->second.end(), s.reading) != it->second.end();
}

bool JudgeModel::repeats_run(const Run& run, const Sample& s) {
  return std::any_of(run.samples.begin(), run.samples.end(),
                     [&](const Sample& r) { return r.stamp == s.stamp && r.reading == s.reading; });
}

Verdicts JudgeModel::judge(std::size_t index, std::int64_t stamp, std::int64_t reading,
                           const std::optional<WitnessSpan>& witness) {
  Verdicts v;
  const Sample s{index, stamp, reading};
  if (!started_) {
    unstarted(v, s, witness);
  } else if (judged_) {
    judging(v, s);
  } else {
    streaming(v, s);
  }
  return v;
}

void JudgeModel::unstarted(Verdicts& v, const Sample& s, const std::optional<WitnessSpan>& witness) {
  if (std::any_of(start_runs_.begin(), start_runs_.end(), [&](const Run& r) { return repeats_run(r, s); })) {
    v.old_news = true;
    return;
  }
  bool joined = false;
  for (auto run = start_runs_.rbegin(); run != start_runs_.rend(); ++run) {
    const std::int64_t step = s.stamp - run->samples.back().stamp;
    const double d = static_cast<double>(step);
    if (continues(d, run->period)) {
      run->samples.push_back(s);
      learn(run->period, step);
      joined = true;
      break;
    }
  }
  if (!joined) {
    start_runs_.push_back(Run{{s}, std::nullopt});
    if (start_runs_.size() > rules::kMostStartRuns) {
      skip(v, start_runs_.front());
      start_runs_.erase(start_runs_.begin());
    }
  }
  try_start(v, witness);
}

Verdicts JudgeModel::witness_start(const WitnessSpan& witness) {
  Verdicts v;
  if (!started_) try_start(v, witness);
  return v;
}

void JudgeModel::try_start(Verdicts& v, const std::optional<WitnessSpan>& witness) {
  // The run that is ready (a sample makes one run ready at most), or else (odometry) the newest
  // whose first stamp the IMU's timeline covers: a garbage first stamp may lie among the IMU's.
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < start_runs_.size(); ++i) {
    if (ready(start_runs_[i], start_runs_[i].period)) chosen = i;
  }
  for (std::size_t i = 0; i < start_runs_.size() && !chosen; ++i) {
    const std::size_t newest = start_runs_.size() - 1 - i;
    const std::int64_t first = start_runs_[newest].samples.front().stamp;
    if (witness && first >= witness->first && first <= witness->latest) chosen = newest;
  }
  if (!chosen) return;
  const Run start = start_runs_[*chosen];
  v.witnessed_start = !ready(start, start.period);
  for (std::size_t j = 0; j < start_runs_.size(); ++j) {
    if (j != *chosen) skip(v, start_runs_[j]);
  }
  start_runs_.clear();
  started_ = true;
  for (std::size_t k = 0; k < start.samples.size(); ++k) {
    if (k > 0) learn(period_, start.samples[k].stamp - start.samples[k - 1].stamp);
    accept(v, start.samples[k], k == 0 ? Step::First : Step::InStream);
  }
  since_move_ = 0;
}

void JudgeModel::streaming(Verdicts& v, const Sample& s) {
  const std::int64_t step = s.stamp - latest_;
  const double d = static_cast<double>(step);
  if (continues(d, period_)) {
    // A step of more than two periods is as good as a move: one that comes back to the anchor is
    // a Return; any other leaves an anchor.
    const bool long_step = period_ && d > rules::kAnchoringPeriods * *period_;
    if (long_step && returns(s.stamp, 1.0)) {
      judged_ = Run{{s}, std::nullopt};
      take(v);
      return;
    }
    if (long_step) {
      anchor_ = latest_;
      departure_ = s.stamp;
      away_ahead_ = true;
      since_move_ = 0;
      v.anchored = true;
    }
    learn(period_, step);
    accept(v, s, Step::InStream);
    return;
  }
  if (repeats_accepted(s)) {
    v.old_news = true;
    return;
  }
  judged_ = Run{{s}, std::nullopt};
}

void JudgeModel::judging(Verdicts& v, const Sample& s) {
  Run& run = *judged_;
  const std::int64_t step = s.stamp - latest_;
  const double d = static_cast<double>(step);
  const double n = static_cast<double>(run.samples.size());
  const double p = period_.value_or(0.0);
  // Back to the stream: the run's samples may have replaced as many of the stream's. The stream
  // goes on where it was: no move, and the step over the run teaches no period.
  if (d > 0.0 && d >= lower_bound(period_) && d <= step_bound(period_) + n * p) {
    skip(v, run);
    judged_.reset();
    accept(v, s, Step::InStream);
    return;
  }
  if (repeats_accepted(s) || repeats_run(run, s)) {
    v.old_news = true;
    return;
  }
  // A run follows its own steps (a stream whose rate changed can be taken at its new rate).
  const std::int64_t run_step = s.stamp - run.samples.back().stamp;
  const double r = static_cast<double>(run_step);
  if (continues(r, run.period)) {
    run.samples.push_back(s);
    learn(run.period, run_step);
    if (ready(run, period_)) take(v);
    return;
  }
  skip(v, run);
  judged_.reset();
  streaming(v, s);
}

// A jump to t by a run of n samples comes back to the anchor A0: across the detour (from ahead it
// lands behind the detour's latest L, from behind ahead of it), while the detour is young, after
// A0, and either right after it (within a step and the run's periods: the detour's samples came
// besides the stream's) or by a jump that undoes the detour's (t − L against A0 − T, T the
// detour's first stamp: its samples replaced the stream's).
bool JudgeModel::returns(std::int64_t t, double n) const {
  if (!anchor_) return false;
  const double p = period_.value_or(0.0);
  const double m = static_cast<double>(since_move_);
  const double slack = step_bound(period_) + n * p;
  const std::int64_t a = latest_;
  if (away_ahead_ ? !(t < a) : !(t > a)) return false;
  if (m * p > static_cast<double>(rules::kYoungDetour) || !(*anchor_ < t)) return false;
  const bool resumes = static_cast<double>(t - *anchor_) <= slack;
  const bool undoes = std::abs(static_cast<double>(t - a) - static_cast<double>(*anchor_ - departure_)) <= slack;
  return resumes || undoes;
}

Move JudgeModel::move_of(const Run& run) const {
  Move move;
  move.first = run.samples.front().stamp;
  move.latest_before = latest_;
  const double p = period_.value_or(0.0);
  const double n = static_cast<double>(run.samples.size());
  const double m = static_cast<double>(since_move_);
  const std::int64_t t = move.first;
  const std::int64_t a = latest_;
  if (returns(t, n)) {
    move.kind = Step::Return;
    move.anchor = *anchor_;
    move.detour = m * p;
    move.slack = step_bound(period_) + n * p;
  } else if (t > a) {
    move.kind = t - a <= rules::kFarStep ? Step::Gap : Step::Far;
  } else {
    move.kind = Step::Back;
    move.back_size = a + static_cast<std::int64_t>(p) - t;
  }
  return move;
}

void JudgeModel::take(Verdicts& v) {
  const Run run = *judged_;
  judged_.reset();
  const Move move = move_of(run);
  v.move = move;
  // Every move but a Return leaves its anchor; back from a detour there is none to go back to.
  if (move.kind == Step::Return) {
    anchor_.reset();
  } else {
    anchor_ = latest_;
    departure_ = move.first;
    away_ahead_ = move.first > latest_;
  }
  since_move_ = 0;
  for (std::size_t k = 0; k < run.samples.size(); ++k) accept(v, run.samples[k], k == 0 ? move.kind : Step::InStream);
  // The stream's period is the run's own from here on (a move may be a new rate).
  if (run.period) period_ = run.period;
}

void JudgeModel::accept(Verdicts& v, const Sample& s, Step step) {
  v.accepted.push_back(AcceptedSample{s.index, s.stamp, step});
  latest_ = s.stamp;
  ++since_move_;
  accepted_readings_[s.stamp].push_back(s.reading);
}

void JudgeModel::skip(Verdicts& v, const Run& run) {
  for (const Sample& s : run.samples) v.glitches.push_back(s.index);
}

std::optional<std::int64_t> JudgeModel::judged_run_end() const {
  if (started_) {
    if (judged_ && judged_->samples.size() >= 2) return judged_->samples.back().stamp;
    return std::nullopt;
  }
  std::optional<std::int64_t> end;
  for (const Run& run : start_runs_) {
    if (run.samples.size() >= 2 && (!end || run.samples.back().stamp > *end)) end = run.samples.back().stamp;
  }
  return end;
}

std::optional<Move> JudgeModel::move_if_taken_now() const {
  if (!started_ || !judged_) return std::nullopt;
  return move_of(*judged_);
}

std::size_t JudgeModel::pending() const {
  std::size_t n = judged_ ? judged_->samples.size() : 0;
  for (const Run& run : start_runs_) n += run.samples.size();
  return n;
}

}  // namespace tovara::fuzz
