#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "ostrel_core/error.hpp"

namespace ostrel_core {

// The first failure that ended one of a group of threads that work on one stream together (a
// handle's processing thread and its front end's threads). Once one of them has died, nothing
// fed to the group can come out any more: whoever feeds it asks here, and refuses each request
// with that failure rather than queue it where nobody reads it. Thread-safe.
class ThreadFailure {
 public:
  // Keeps `description` ("the sync worker ended after an error: ...") when it is the first
  // failure; later ones follow from it as a rule, and are dropped. An empty description stands
  // for a failure whose text could not be written.
  void record(std::string description) noexcept;

  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

  // The first failure, or nothing.
  std::optional<std::string> failure() const;

  // The first failure, waiting up to `limit` for one: for a caller that found a thread's queue
  // closed while the thread may still be on its way out.
  std::optional<std::string> wait_for(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::optional<std::string> failure_;
  std::atomic<bool> failed_{false};
};

// A request refused because the threads that would serve it have ended: its message says why.
class ThreadsStopped : public Error {
 public:
  using Error::Error;
};

}  // namespace ostrel_core
