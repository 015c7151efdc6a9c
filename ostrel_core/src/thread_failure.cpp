/*
 * Keeps the first failure that any thread records, so other threads can read it or wait for it
 * with a time limit. Later records are ignored.
 */
#include "ostrel_core/thread_failure.hpp"

#include <utility>

namespace ostrel_core {

namespace {

// What is said when the failure's own text could not be written (no memory for it).
constexpr const char* kUntold = "a thread ended after an error";

std::string told(const std::optional<std::string>& failure) {
  // A missing or empty description is reported as kUntold.
  return failure && !failure->empty() ? *failure : std::string(kUntold);
}

}  // namespace

void ThreadFailure::record(std::string description) noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The flag is tested under the mutex, so of two racing records only the first is kept.
    if (failed_.load(std::memory_order_relaxed)) return;
    failure_.emplace(std::move(description));
    failed_.store(true, std::memory_order_release);
  }
  recorded_.notify_all();
}

std::optional<std::string> ThreadFailure::failure() const {
  if (!failed()) return std::nullopt;
  const std::lock_guard<std::mutex> lock(mutex_);
  return told(failure_);
}

std::optional<std::string> ThreadFailure::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked under the mutex, so a record made before the wait is seen at once. A
  // timeout with nothing recorded gives nullopt.
  if (!recorded_.wait_for(lock, limit, [this] { return failed_.load(std::memory_order_relaxed); })) {
    return std::nullopt;
  }
  return told(failure_);
}

}  // namespace ostrel_core
