/*
 * Hands out one shared MonotonicClock whose readings come from std::chrono::steady_clock, held in
 * a function-local static built on the first call.
 */
#include "ostrel_core/monotonic_clock.hpp"

#include "ostrel_core/never_destroyed.hpp"

namespace ostrel_core {
namespace {

class SteadyClock final : public MonotonicClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const MonotonicClock& steady_monotonic_clock() {
  static NeverDestroyed<SteadyClock> clock;
  return clock.get();
}

}  // namespace ostrel_core
