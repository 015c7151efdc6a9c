#pragma once

#include <cstddef>
#include <exception>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

// The process-wide data-parallel worker pool. Every parallel helper below runs inside it,
// and each call blocks until its parallel work has ended.
namespace ostrel_core::pool {

// Sizes the pool to `workers` threads. Only possible once, and only before any work ran on
// the pool; otherwise throws Error with a text the caller can log, unless the pool already has
// that size (every handle of a process may ask for the size the first one set).
void configure(std::size_t workers);

// The pool itself; the first use starts it (at one worker per core unless configured).
tbb::task_arena& arena();

std::size_t worker_count();

template <typename F>
decltype(auto) run(F&& body) {
  return arena().execute(std::forward<F>(body));
}

// Calls body(begin, end) on disjoint chunks covering [0, count).
template <typename F>
void for_each_chunk(std::size_t count, std::size_t grain, F&& body) {
  if (count == 0) return;
  if (grain == 0) grain = 1;
  // One chunk is all the pool would make of it: the caller runs it without waking the pool.
  if (count <= grain) {
    body(std::size_t{0}, count);
    return;
  }
  run([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

// Calls body(i) once for every i in [0, count).
template <typename F>
void for_each_index(std::size_t count, F&& body, std::size_t grain = 1024) {
  for_each_chunk(count, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

// Unstable parallel sort; callers that need a repeatable order make `less` total.
template <typename It, typename Less>
void parallel_sort(It first, It last, Less less) {
  run([&] { tbb::parallel_sort(first, last, less); });
}

// Runs both jobs in parallel and returns when both have finished. An exception from either
// job comes out only after both ended (the first job's, when both failed).
template <typename A, typename B>
void fork_join(A&& first, B&& second) {
  std::exception_ptr first_error;
  std::exception_ptr second_error;
  run([&] {
    tbb::parallel_invoke(
        [&] {
          try {
            first();
          } catch (...) {
            first_error = std::current_exception();
          }
        },
        [&] {
          try {
            second();
          } catch (...) {
            second_error = std::current_exception();
          }
        });
  });
  if (first_error) std::rethrow_exception(first_error);
  if (second_error) std::rethrow_exception(second_error);
}

}  // namespace ostrel_core::pool
