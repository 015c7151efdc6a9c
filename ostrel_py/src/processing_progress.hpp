#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel_py {

// What a handle knows of its processing thread's progress, so that its shutdown can wait for
// the thread without waiting, beyond a grace, on a result callback that does not return.
class ProcessingProgress {
 public:
  // The processing thread, around each call of the callback.
  void callback_started();
  void callback_returned();
  // The processing thread, as its last act, once it has released everything it owned.
  void finished();

  // Waits until the thread has finished. Gives up (false) when a callback call that is in
  // progress has not returned within `grace` of this wait seeing it.
  bool wait_finished(std::chrono::milliseconds grace);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool in_callback_ = false;
  bool finished_ = false;
};

// Counts one callback call for its scope, also when it ends by unwinding.
class CallbackCall {
 public:
  explicit CallbackCall(ProcessingProgress& progress) : progress_(progress) { progress_.callback_started(); }
  ~CallbackCall() { progress_.callback_returned(); }
  CallbackCall(const CallbackCall&) = delete;
  CallbackCall& operator=(const CallbackCall&) = delete;

 private:
  ProcessingProgress& progress_;
};

}  // namespace ostrel_py
