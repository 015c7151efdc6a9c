#include "ostrel_core/runtime_evaluator.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel_core/error.hpp"
#include "ostrel_core/numeric.hpp"

namespace ostrel_core::timing {
namespace {

constexpr std::string_view kTotalSection = "total";
constexpr const char* kNotFound = "Evaluation not found";

// Adds one measurement to the moving window: the average is the sum of the latest
// `window` measurements divided by the window, so before the window fills it is their
// sum over the window, not their mean.
void record_in_window(EvaluationFormular& section, double micros) {
  const auto length = std::clamp<std::uint64_t>(saturating_cast<std::uint64_t>(section.window), 1,
                                                MeasurementHistory::kCapacity);
  if (section.history.size() >= length) {
    section.moving_average += (micros - section.history.front()) / section.window;
    section.history.pop_front();
  } else {
    section.moving_average += micros / section.window;
  }
  section.history.push_back(micros);
}

}  // namespace

RuntimeEvaluator::RuntimeEvaluator(const MonotonicClock& clock) : RuntimeEvaluator(clock, 0) {}

RuntimeEvaluator::RuntimeEvaluator(const MonotonicClock& clock, std::size_t buckets)
    : histogram_(buckets, 0), clock_(&clock), checkpoint_(clock.now()) {}

RuntimeEvaluator RuntimeEvaluator::create(const MonotonicClock& clock) {
  return RuntimeEvaluator(clock, kHistogramBuckets);
}

const EvaluationFormular* RuntimeEvaluator::find(std::string_view name) const {
  const auto it = std::find_if(evaluations_.begin(), evaluations_.end(),
                               [name](const EvaluationFormular& s) { return s.name == name; });
  return it == evaluations_.end() ? nullptr : &*it;
}

EvaluationFormular* RuntimeEvaluator::find_mutable(std::string_view name) {
  return const_cast<EvaluationFormular*>(std::as_const(*this).find(name));
}

void RuntimeEvaluator::charge(TimePoint now) {
  const Duration elapsed = std::max(Duration::zero(), now - checkpoint_);
  for (auto& section : evaluations_) {
    if (section.running) section.accumulated += elapsed;
  }
}

void RuntimeEvaluator::start(std::string_view name) {
  charge(clock_->now());
  if (EvaluationFormular* section = find_mutable(name)) {
    section->running = true;
    section->accumulated = Duration::zero();
  } else {
    evaluations_.emplace_back(std::string(name));
  }
  checkpoint_ = clock_->now();
}

void RuntimeEvaluator::stop(std::string_view name) {
  // Looked up before charging: a failed stop leaves the evaluator untouched, so the
  // interval since the checkpoint is charged once, by the next operation.
  EvaluationFormular* section = find_mutable(name);
  if (section == nullptr) throw Error(kNotFound);
  charge(clock_->now());

  EvaluationFormular& s = *section;
  s.running = false;
  s.count += 1;
  s.last_duration = s.accumulated;
  s.total_duration += s.accumulated;

  const double micros = static_cast<double>(whole_microseconds(s.accumulated));
  record_in_window(s, micros);

  const double delta = micros - s.mean;
  s.mean += delta / static_cast<double>(s.count);
  s.m2 += (micros - s.mean) * delta;

  // The first measurement often carries warm-up costs, so it never enters the maximum.
  if (s.count != 1 && s.accumulated > s.max_duration) s.max_duration = s.accumulated;

  if (name == kTotalSection) count_in_histogram(micros);

  // Read again so that the bookkeeping above is charged to no section.
  checkpoint_ = clock_->now();
}

void RuntimeEvaluator::count_in_histogram(double micros) {
  // An evaluator made by default construction has no buckets; it bins nothing.
  if (histogram_.empty()) return;
  const auto last = static_cast<double>(histogram_.size() - 1);
  double bucket = micros / 10.0;
  if (std::isnan(bucket) || bucket > last) bucket = last;
  histogram_[saturating_cast<std::size_t>(bucket)] += 1;
}

void RuntimeEvaluator::merge(const RuntimeEvaluator& other) {
  charge(clock_->now());
  // Indexing (not iterators) keeps this sound when `other` is this evaluator: every name
  // is then found, so nothing is appended while the loop reads.
  const std::size_t other_count = other.evaluations_.size();
  for (std::size_t i = 0; i < other_count; ++i) {
    const EvaluationFormular& o = other.evaluations_[i];
    EvaluationFormular* section = find_mutable(o.name);
    if (section == nullptr) {
      evaluations_.push_back(o);
      continue;
    }
    EvaluationFormular& s = *section;
    if (s.running) {
      s.accumulated += o.accumulated;
      continue;
    }
    // Statistics are taken over, not combined; the section keeps its name and state.
    s.accumulated = o.accumulated;
    s.count = o.count;
    s.last_duration = o.last_duration;
    s.max_duration = o.max_duration;
    s.total_duration = o.total_duration;
    s.history = o.history;
    s.window = o.window;
    s.moving_average = o.moving_average;
    s.mean = o.mean;
    s.m2 = o.m2;
  }
  checkpoint_ = clock_->now();
}

void RuntimeEvaluator::clear() { evaluations_.clear(); }

void RuntimeEvaluator::reset(std::string_view name) {
  EvaluationFormular* section = find_mutable(name);
  if (section == nullptr) throw Error(kNotFound);
  section->running = false;
}

std::optional<double> RuntimeEvaluator::get_last_total_time_ms() const {
  for (const auto& section : evaluations_) {
    if (section.name == kTotalSection && section.count != 0) {
      return static_cast<double>(whole_microseconds(section.last_duration)) / 1000.0;
    }
  }
  return std::nullopt;
}

double RuntimeEvaluator::get_sum_of_top_level_times_ms() const {
  double sum = 0.0;
  for (const auto& section : evaluations_) {
    if (section.count != 0 && section.name.find('/') == std::string::npos) sum += section.moving_average;
  }
  return sum / 1000.0;
}

}  // namespace ostrel_core::timing
