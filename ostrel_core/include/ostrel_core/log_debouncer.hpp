#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ostrel_core/exit_reports.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/monotonic_clock.hpp"

// Rate limits warnings that could fire for every message of a sensor stream: asked before
// logging under a short key, it answers yes at most once per interval for each key.
namespace ostrel_core::log_debouncer {

// Process-wide: true when the warning under `key` may be logged now (the current time is
// then recorded for the key), false when the key was let through within the last
// `interval_secs` seconds. The comparison is strict: a question exactly one interval
// after the recorded time is answered false. An interval that is negative or NaN counts
// as zero; one too long to represent never lets the key through again. Thread-safe; the
// table's lock is held for one lookup and no other lock is taken under it.
bool should_log_once(std::string_view key, double interval_secs);

// should_log_once with the process-wide default interval.
bool should_log_once_default(std::string_view key);

// The process-wide default interval in seconds; 1.0 until set.
double get_default_debounce_secs();

// Sets the default interval to `secs` × 1e9 nanoseconds, fraction dropped: negative values
// and NaN give 0, values at or above 2^64 ns give 2^64 − 1 ns. Never fails.
void set_default_debounce_secs(double secs);

// Interval in seconds as a duration, rounded to the nearest nanosecond (ties to even):
// negative and NaN give zero, values beyond the duration's range give its maximum.
MonotonicClock::Duration interval_to_duration(double secs);

// One warning that may fire for every message of a stream, rate-limited under its key with the
// default interval, counting the occurrences that no line reported. What the rate limit held
// back is told with the next line let through and, at the latest, when the owner ends (its
// destructor) or the process does: "41 more scans dropped since 12:00:01: no IMU sample reached
// their span". Used by its owner's thread; the exit report may flush it from another.
class CountedWarning {
 public:
  // `what` and `why` name the occurrences for the closing line ("scans dropped", "no IMU
  // sample reached their span"); `target` and `level` are those of that line.
  CountedWarning(std::string key, std::string target, std::string what, std::string why,
                 log::Level level = log::Level::Warn);
  // The counts belong to the owner: a copy starts with none, and an assignment takes the other's
  // description and keeps its own counts (a copied state is a new owner; it has told nothing).
  CountedWarning(const CountedWarning& other);
  CountedWarning& operator=(const CountedWarning& other);
  ~CountedWarning();

  // Counts `count` occurrences (one event that stands for several, a burst). When the
  // debouncer lets the key through: the number of occurrences since the last line let through,
  // these included; otherwise nothing.
  std::optional<std::size_t> occurred(std::size_t count = 1);

  // Logs what no line reported yet, if anything.
  void flush();

 private:
  mutable std::mutex mutex_;
  std::string key_;
  std::string target_;
  std::string what_;
  std::string why_;
  log::Level level_;
  std::size_t unreported_ = 0;
  // UTC wall time of the first occurrence no line reported.
  std::int64_t first_unreported_s_ = 0;
  // Last, so that it goes first: no exit report runs on a half-destroyed warning.
  exit_reports::Registration exit_report_;
};

// The table behind the process-wide functions: the time each key hash was last let
// through. Keys are hashed with SipHash-1-3 (keys 0) over their bytes and not stored, so
// two keys with the same hash share one entry. Exposed so that tests can drive it with a
// ManualClock.
class DebounceTable {
 public:
  // `clock` must outlive the table.
  explicit DebounceTable(const MonotonicClock& clock = steady_monotonic_clock()) : clock_(&clock) {}
  DebounceTable(const DebounceTable&) = delete;
  DebounceTable& operator=(const DebounceTable&) = delete;

  bool should_log_once(std::string_view key, double interval_secs);

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, MonotonicClock::TimePoint> last_let_through_;
  const MonotonicClock* clock_;
};

}  // namespace ostrel_core::log_debouncer
