#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_core/monotonic_clock.hpp"

// Named stopwatches ("sections") for the stages of the pipeline. Section names are paths
// separated by '/' ("ekf_correct/it/gain"); the path matters only to the report and to
// get_sum_of_top_level_times_ms. All statistics are held in microseconds.
namespace ostrel_core::timing {

using Duration = MonotonicClock::Duration;
using TimePoint = MonotonicClock::TimePoint;

// Whole microseconds of a non-negative duration, fraction dropped.
constexpr std::uint64_t whole_microseconds(Duration duration) {
  return static_cast<std::uint64_t>(duration.count()) / 1000u;
}

// The latest measurements of a section in microseconds, oldest first. Fixed storage: a
// section never allocates for its history, and copying it is a plain copy.
class MeasurementHistory {
 public:
  static constexpr std::size_t kCapacity = 10;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  double front() const { return values_[start_]; }
  // 0 is the oldest entry.
  double operator[](std::size_t index) const { return values_[(start_ + index) % kCapacity]; }

  // Requires size() < kCapacity.
  void push_back(double value) {
    values_[(start_ + size_) % kCapacity] = value;
    ++size_;
  }
  // Requires !empty().
  void pop_front() {
    start_ = (start_ + 1) % kCapacity;
    --size_;
  }

  std::vector<double> to_vector() const {
    std::vector<double> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
    return out;
  }

 private:
  std::array<double, kCapacity> values_{};
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// One section and its statistics. Created running.
struct EvaluationFormular {
  static constexpr double kWindow = 10.0;

  explicit EvaluationFormular(std::string section_name) : name(std::move(section_name)) {}

  std::string name;
  MeasurementHistory history;      // µs of the latest measurements
  double window = kWindow;         // length of the moving window
  double moving_average = 0.0;     // sum of the latest `window` measurements / window, µs
  Duration accumulated{0};         // charged since the section was last started
  Duration last_duration{0};       // latest completed measurement
  Duration max_duration{0};        // longest completed measurement, the first one excepted
  Duration total_duration{0};      // sum of all completed measurements
  std::uint64_t count = 0;         // completed measurements
  double mean = 0.0;               // running mean, µs (Welford)
  double m2 = 0.0;                 // running sum of squared deviations, µs²
  bool running = true;
};

// A set of sections sharing one checkpoint: every charging operation first adds the time
// since the checkpoint to each running section, then does its work, then moves the
// checkpoint. Sections may overlap and nest freely.
//
// Not thread-safe: the owner serialises every call. Copies are independent and may be
// handed to other threads (they keep reading the same clock).
class RuntimeEvaluator {
 public:
  static constexpr std::size_t kHistogramBuckets = 10;

  // No sections and no histogram buckets: measurements of "total" are not binned and the
  // report shows no histogram. Use create() for an evaluator with the histogram.
  RuntimeEvaluator() : RuntimeEvaluator(steady_monotonic_clock()) {}
  // As above, reading `clock`, which must outlive the evaluator and all its copies.
  explicit RuntimeEvaluator(const MonotonicClock& clock);

  // No sections, ten histogram buckets for the section "total".
  static RuntimeEvaluator create(const MonotonicClock& clock = steady_monotonic_clock());

  // Starts the section, creating it when absent. A running section starts over: the time
  // charged to it since its previous start is discarded. Never fails.
  void start(std::string_view name);

  // Completes one measurement of the section. Throws Error "Evaluation not found" when
  // there is no such section; the evaluator is then left exactly as it was.
  void stop(std::string_view name);

  // Folds the other evaluator's sections into this one. A same-named running section
  // receives the other's accumulated time; a same-named stopped section takes over the
  // other's statistics; absent sections are appended as copies.
  void merge(const RuntimeEvaluator& other);

  // Removes every section; the histogram and the checkpoint stay. Charges nothing.
  void clear();

  // Stops the section without recording a measurement (no charge, checkpoint unchanged).
  // Throws Error "Evaluation not found" when there is no such section.
  void reset(std::string_view name);

  // The latest measurement of "total" in milliseconds; absent when "total" was never stopped.
  std::optional<double> get_last_total_time_ms() const;

  // Sum of the moving averages of the measured top-level sections (no '/'), milliseconds.
  double get_sum_of_top_level_times_ms() const;

  // The timing report: a coloured text table (ANSI sequences) of the stopped sections and,
  // when there is a section "total", a histogram of its measurements. Charges running
  // sections and moves the checkpoint like start and stop, so calling it between a start
  // and a stop does not change the measurement.
  std::string render();

  const std::vector<EvaluationFormular>& evaluations() const { return evaluations_; }
  const EvaluationFormular* find(std::string_view name) const;
  const std::vector<std::uint64_t>& histogram() const { return histogram_; }
  TimePoint checkpoint() const { return checkpoint_; }

 private:
  RuntimeEvaluator(const MonotonicClock& clock, std::size_t buckets);

  void charge(TimePoint now);
  EvaluationFormular* find_mutable(std::string_view name);
  void count_in_histogram(double micros);

  std::vector<EvaluationFormular> evaluations_;
  std::vector<std::uint64_t> histogram_;
  const MonotonicClock* clock_;
  TimePoint checkpoint_;
};

}  // namespace ostrel_core::timing
