/*
 * Keeps one process-wide task arena behind a mutex. configure() sets its worker count before first
 * use, and arena() builds a default-sized arena on demand if none exists yet. After either has
 * made the arena, configure() succeeds only when asked for the size already running.
 */
#include "ostrel_core/pool.hpp"

#include <mutex>
#include <optional>

#include "ostrel_core/error.hpp"
#include "ostrel_core/never_destroyed.hpp"

namespace ostrel_core::pool {
namespace {

struct PoolState {
  std::mutex mutex;
  std::optional<tbb::task_arena> arena;
  bool configured = false;
};

PoolState& state() {
  static NeverDestroyed<PoolState> instance;
  return instance.get();
}

}  // namespace

void configure(std::size_t workers) {
  if (workers == 0) throw Error("the worker pool needs at least one worker");
  PoolState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The size asked for is the size there is: nothing to refuse.
  if (s.arena && static_cast<std::size_t>(s.arena->max_concurrency()) == workers) return;
  // configured tells an arena sized by configure() apart from one that arena() built with
  // defaults, so the two refusals can say which.
  if (s.configured) {
    throw Error::format("the worker pool was already configured with {} workers",
                        s.arena->max_concurrency());
  }
  if (s.arena) {
    throw Error::format("the worker pool is already running with {} workers", s.arena->max_concurrency());
  }
  // Bounded at 65536 before the cast to int.
  if (workers > (1u << 16)) {
    throw Error::format("the worker pool cannot start {} workers", workers);
  }
  s.arena.emplace(static_cast<int>(workers));
  s.arena->initialize();
  s.configured = true;
}

tbb::task_arena& arena() {
  PoolState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.arena) {
    s.arena.emplace();
    s.arena->initialize();
  }
  return *s.arena;
}

std::size_t worker_count() { return static_cast<std::size_t>(arena().max_concurrency()); }

}  // namespace ostrel_core::pool
