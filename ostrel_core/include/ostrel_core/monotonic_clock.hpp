#pragma once

#include <atomic>
#include <chrono>
#include <type_traits>

namespace ostrel_core {

// A source of monotonic time. Code that measures or compares intervals reads time through
// one of these, so that tests can drive it with a ManualClock instead of waiting.
class MonotonicClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~MonotonicClock() = default;
  virtual TimePoint now() const = 0;
};

// The process's steady clock. The object lives for the whole process, so pointers to it
// may be kept anywhere, also by detached threads at exit.
const MonotonicClock& steady_monotonic_clock();

// A clock that moves only when told to. Safe to read and advance from several threads.
class ManualClock final : public MonotonicClock {
 public:
  // Starts well away from the clock's epoch, so that moving it backwards stays representable.
  ManualClock() : ManualClock(TimePoint(std::chrono::hours(1))) {}
  explicit ManualClock(TimePoint start) : nanos_(start.time_since_epoch().count()) {}

  TimePoint now() const override { return TimePoint(Duration(nanos_.load(std::memory_order_acquire))); }

  void advance(Duration by) { nanos_.fetch_add(by.count(), std::memory_order_acq_rel); }
  void set(TimePoint to) { nanos_.store(to.time_since_epoch().count(), std::memory_order_release); }

 private:
  static_assert(std::is_same_v<TimePoint::duration, Duration>);
  std::atomic<Duration::rep> nanos_;
};

}  // namespace ostrel_core
