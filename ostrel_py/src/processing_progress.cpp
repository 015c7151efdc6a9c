/*
 * Keeps the processing thread's callback and finish flags under one mutex and notifies when either
 * changes. Because of that, wait_finished waits without limit while no callback runs, and gives up
 * only on a call that outlasts its grace.
 */
#include "processing_progress.hpp"

#include <optional>

namespace ostrel_py {

void ProcessingProgress::callback_started() {
  const std::lock_guard<std::mutex> lock(mutex_);
  in_callback_ = true;
}

void ProcessingProgress::callback_returned() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    in_callback_ = false;
  }
  changed_.notify_all();
}

void ProcessingProgress::finished() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

bool ProcessingProgress::wait_finished(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::chrono::steady_clock::time_point> give_up;
  while (!finished_) {
    if (!in_callback_) {
      // The next callback call seen gets a full grace from then.
      give_up.reset();
      changed_.wait(lock);
      continue;
    }
    if (!give_up) give_up = std::chrono::steady_clock::now() + grace;
    // A wake before the deadline keeps the same deadline.
    if (changed_.wait_until(lock, *give_up) == std::cv_status::timeout && in_callback_ && !finished_) return false;
  }
  return true;
}

}  // namespace ostrel_py
