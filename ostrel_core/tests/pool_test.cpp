/*
 * Exercises the process-wide worker pool: one-time configuration, for_each_index, parallel_sort,
 * fork_join's handling of exceptions, and the refusal to reconfigure once work has run. Every test
 * in this binary shares the pool. The configuration test must therefore run before any test that
 * uses the pool, as the written order gives under gtest's default ordering.
 */
#include "ostrel_core/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "ostrel_core/error.hpp"

namespace ostrel_core::pool {
namespace {

// The pool is process-wide: this binary configures it once, before any work.
TEST(Pool, ConfiguresOnceThenRefuses) {
  // Zero workers is refused with Error, and the pool stays unconfigured, so configure(3) still
  // succeeds next.
  EXPECT_THROW(configure(0), Error);
  configure(3);
  EXPECT_EQ(worker_count(), 3u);
  configure(3);  // the size it has: nothing to refuse
  // A different size throws Error, and the message names the size already set.
  try {
    configure(8);
    FAIL() << "second configuration accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("3"), std::string::npos) << e.what();
  }
}

TEST(Pool, ForEachIndexCoversEveryIndexOnce) {
  // The sizes sit around 256, plus one large size, with 64 passed as the last argument. Each
  // index's counter must end at exactly 1.
  for (std::size_t n : {0u, 1u, 255u, 256u, 257u, 100000u}) {
    std::vector<std::atomic<int>> hits(n);
    for_each_index(n, [&](std::size_t i) { hits[i].fetch_add(1); }, 64);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
  }
}

TEST(Pool, SortSorts) {
  std::vector<int> values(50000);
  // 7919 shares no factor with 50000, so i × 7919 mod 50000 visits every value from 0 to 49999
  // once, in scrambled order.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>((i * 7919) % 50000);
  parallel_sort(values.begin(), values.end(), std::less<>{});
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

TEST(Pool, ForkJoinRunsBothJobsBeforeRethrowing) {
  std::atomic<bool> second_done{false};
  // The first job throws at once, while the second sleeps 20 ms. Its flag must already be set when
  // fork_join rethrows.
  EXPECT_THROW(fork_join([] { throw std::runtime_error("first"); },
                         [&] {
                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                           second_done = true;
                         }),
               std::runtime_error);
  EXPECT_TRUE(second_done.load());

  try {
    // When both jobs throw, the runtime_error from the first job must be the one that escapes. The
    // second job's logic_error would not match this catch.
    fork_join([] { throw std::runtime_error("first"); }, [] { throw std::logic_error("second"); });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

}  // namespace
}  // namespace ostrel_core::pool

namespace ostrel_core::pool {
namespace {

TEST(Pool, ConfigureAfterWorkRanFails) {
  // Once run has executed a job, configure throws Error.
  run([] {});
  EXPECT_THROW(configure(2), Error);
}

}  // namespace
}  // namespace ostrel_core::pool
