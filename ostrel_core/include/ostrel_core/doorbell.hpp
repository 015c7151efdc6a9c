#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ostrel_core {

// Lets one thread wait on several channels at once: every channel made with the bell rings it
// when an item is queued or its last sender goes away. The waiter notes the count before it
// looks at its channels and waits for a ring after that, so that no ring between the look and
// the wait is lost.
class Doorbell {
 public:
  std::uint64_t rings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rings_;
  }

  void ring() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++rings_;
    }
    rung_.notify_all();
  }

  // Returns once the bell has rung since it rang `seen` times.
  void wait_past(std::uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    rung_.wait(lock, [&] { return rings_ != seen; });
  }

  // The same, waiting at most `patience`; whether it rang.
  template <typename Rep, typename Period>
  bool wait_past_for(std::uint64_t seen, std::chrono::duration<Rep, Period> patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return rung_.wait_for(lock, patience, [&] { return rings_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable rung_;
  std::uint64_t rings_ = 0;
};

}  // namespace ostrel_core
