#include <gtest/gtest.h>

#include <cstdint>

#include "fuzz/sync_fuzz.hpp"

// The synchroniser's oracle fuzz (tests/fuzz/sync_fuzz.hpp) on fixed seeds; `make fuzz` runs any
// number of them.
namespace tovara {
namespace {

TEST(SyncFuzz, FixedSeedsPassTheOracle) {
  std::uint64_t failed = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    const fuzz::CaseOutcome outcome = fuzz::run_case(seed);
    if (!outcome.passed) {
      ADD_FAILURE() << outcome.description << "\n  " << outcome.failure;
      if (++failed == 5) break;
    }
  }
}

}  // namespace
}  // namespace tovara
