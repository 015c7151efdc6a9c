#include "ostrel_core/log_debouncer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/chrono.h>

#include "ostrel_core/log.hpp"

#include "ostrel_core/never_destroyed.hpp"
#include "ostrel_core/numeric.hpp"
#include "ostrel_core/siphash.hpp"

namespace ostrel_core::log_debouncer {
namespace {

using Duration = MonotonicClock::Duration;

// A single word read and written whole, without the table's lock.
std::atomic<std::uint64_t> default_debounce_ns{1'000'000'000};

// Detached threads may still warn while the process exits, so the table is never destroyed.
DebounceTable& process_table() {
  static NeverDestroyed<DebounceTable> table;
  return table.get();
}

}  // namespace

Duration interval_to_duration(double secs) {
  constexpr auto max_nanos = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max());
  if (!(secs > 0.0)) return Duration::zero();  // negative, zero and NaN
  // Beyond 2^34 s (about 544 years) every value exceeds the range of the duration.
  if (secs >= 0x1p34) return Duration::max();

  // Exact: secs = mantissa × 2^exponent with a 53-bit integer mantissa, so the nanosecond
  // count is mantissa × 10^9 / 2^-exponent, computed in 128 bits and rounded once.
  int exponent = 0;
  const double fraction = std::frexp(secs, &exponent);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  const int shift = 53 - exponent;  // at least 19, as secs < 2^34
  // mantissa × 10^9 < 2^83, so shifts of 84 and more leave less than half a nanosecond.
  if (shift >= 84) return Duration::zero();
  const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;
  std::uint64_t nanos = static_cast<std::uint64_t>(scaled >> shift);
  const unsigned __int128 remainder = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (remainder > half || (remainder == half && (nanos & 1u) != 0)) ++nanos;
  return Duration(static_cast<Duration::rep>(std::min(nanos, max_nanos)));
}

bool DebounceTable::should_log_once(std::string_view key, double interval_secs) {
  const std::uint64_t hash = siphash_1_3(0, 0, key);
  // Nothing under the lock throws once a key is known; a failed first insertion (out of
  // memory) leaves the map as it was, so the table stays usable after any failure.
  const std::lock_guard lock(mutex_);
  const MonotonicClock::TimePoint now = clock_->now();
  const auto it = last_let_through_.find(hash);
  if (it == last_let_through_.end()) {
    last_let_through_.emplace(hash, now);
    return true;
  }
  const Duration elapsed = std::max(Duration::zero(), now - it->second);
  // The interval runs from the time the key was last let through, not from the last question.
  if (elapsed > interval_to_duration(interval_secs)) {
    it->second = now;
    return true;
  }
  return false;
}

bool should_log_once(std::string_view key, double interval_secs) {
  return process_table().should_log_once(key, interval_secs);
}

bool should_log_once_default(std::string_view key) { return should_log_once(key, get_default_debounce_secs()); }

double get_default_debounce_secs() {
  return static_cast<double>(default_debounce_ns.load(std::memory_order_relaxed)) / 1e9;
}

void set_default_debounce_secs(double secs) {
  default_debounce_ns.store(saturating_cast<std::uint64_t>(secs * 1e9), std::memory_order_relaxed);
}

CountedWarning::CountedWarning(std::string key, std::string target, std::string what, std::string why,
                               log::Level level)
    : key_(std::move(key)),
      target_(std::move(target)),
      what_(std::move(what)),
      why_(std::move(why)),
      level_(level),
      exit_report_([this] { flush(); }) {}

CountedWarning::CountedWarning(const CountedWarning& other)
    : CountedWarning(other.key_, other.target_, other.what_, other.why_, other.level_) {}

CountedWarning& CountedWarning::operator=(const CountedWarning& other) {
  if (this == &other) return *this;
  const std::scoped_lock lock(mutex_, other.mutex_);
  key_ = other.key_;
  target_ = other.target_;
  what_ = other.what_;
  why_ = other.why_;
  level_ = other.level_;
  return *this;
}

CountedWarning::~CountedWarning() {
  try {
    flush();
  } catch (...) {
    // A line that cannot be written at the end is lost; the owner's end goes on.
  }
}

std::optional<std::size_t> CountedWarning::occurred(std::size_t count) {
  const std::lock_guard lock(mutex_);
  if (unreported_ == 0) {
    first_unreported_s_ = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  }
  unreported_ += count;
  if (!should_log_once_default(key_)) return std::nullopt;
  return std::exchange(unreported_, 0);
}

void CountedWarning::flush() {
  const std::lock_guard lock(mutex_);
  if (unreported_ == 0) return;
  const std::size_t count = std::exchange(unreported_, 0);
  const std::tm since = fmt::gmtime(static_cast<std::time_t>(first_unreported_s_));
  log::log(level_, target_, "{} more {} since {:%H:%M:%S}: {}", count, what_, since, why_);
}

}  // namespace ostrel_core::log_debouncer
