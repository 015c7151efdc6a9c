#pragma once

#include <cstddef>
#include <cstdint>

// The figures of the stamp rules as the fuzz's model reads them, kept apart from the
// synchroniser's own: a figure moved on one side and not the other is a disagreement the fuzz
// finds. All stamps and durations are integer nanoseconds.
namespace tovara::fuzz::rules {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMillisecond = 1'000'000;
constexpr std::int64_t kMicrosecond = 1'000;

// How one stream's judge decides, from that stream's stamps alone.
struct StreamRules {
  // The largest step that continues the stream: max(step_bound_periods · P, step_bound_floor),
  // or unknown_step_bound before the period P is learned.
  double step_bound_periods = 0.0;
  std::int64_t step_bound_floor = 0;
  std::int64_t unknown_step_bound = 0;
  // A step must exceed lower_bound_periods · P (0: any step forward).
  double lower_bound_periods = 0.0;
  // Samples that must follow a run's first before the run can be taken.
  int witnesses = 0;
  // How much of its own stamps a run must span before it can be taken, and the period below
  // which that hold is dropped (stamps in a wrong unit cannot measure it); 0: never dropped.
  std::int64_t hold = 0;
  std::int64_t hold_dropped_below_period = 0;
  // How far the other streams may go beyond this one before scans stop waiting for it.
  std::int64_t lead = 0;
};

constexpr StreamRules kClouds{1.5, 0, 1 * kSecond, 0.5, 1, 0, 0, 0};
constexpr StreamRules kImu{20.0, 20 * kMillisecond, 250 * kMillisecond, 0.0, 10, 100 * kMillisecond, 100'000,
                           10 * kSecond};
constexpr StreamRules kOdometry{20.0, 100 * kMillisecond, 1 * kSecond, 0.0, 3, 0, 0, 1 * kSecond};

// The period is learned from every step that continues the stream: P ← P + (step − P) / 8.
constexpr double kPeriodGain = 1.0 / 8.0;
// Runs kept while a stream has not started; beyond, the oldest is skipped.
constexpr std::size_t kMostStartRuns = 8;
// A move further forward than this is Far, not a Gap; a Far move lands on the current base when
// another stream has an accepted stamp of that base no more than this before the move.
constexpr std::int64_t kFarStep = 10 * kSecond;
// A step in stream longer than this many periods leaves an anchor a Return may come back to.
constexpr double kAnchoringPeriods = 2.0;
// A detour whose samples span more than this can no longer Return.
constexpr std::int64_t kYoungDetour = 10 * kSecond;
// A clock stepping back by at most this stays on its base.
constexpr std::int64_t kSmallStepBack = 200 * kMillisecond;
// A stream that the one it is measured against (as for its lead) has passed by more than this,
// while a scan waits for it, is silent for more than a second until it is in again for a scan:
// the scans that wait out such a silence are released after it and hold no intake place; those
// that wait for samples in flight hold one.
constexpr std::int64_t kLongSilence = 1 * kSecond;
// Scans past this many waiting go on without waiting.
constexpr std::size_t kMostWaitingScans = 400;
// Samples further behind their stream's latest are let go (when no cloud needs them), and no
// more than this many are held whatever is being filtered.
constexpr std::int64_t kReach = 21 * kSecond;
constexpr std::size_t kMostHeldSamples = 210'000;

}  // namespace tovara::fuzz::rules
