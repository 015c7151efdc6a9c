#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
  // The processing thread, around the registration and delivery of each frame.
  void frame_taken() {
    frames_taken_.fetch_add(1, std::memory_order_relaxed);
    frame_in_hand_.store(true, std::memory_order_relaxed);
  }
  void frame_done() { frame_in_hand_.store(false, std::memory_order_relaxed); }

  // Frames taken so far, and whether one is being registered or delivered: work that a waiting
  // recv() tells from none.
  std::uint64_t frames_taken() const { return frames_taken_.load(std::memory_order_relaxed); }
  bool frame_in_hand() const { return frame_in_hand_.load(std::memory_order_relaxed); }

  // Waits until the thread has finished. Gives up (false) when a callback call that is in
  // progress has not returned within `grace` of this wait seeing it.
  bool wait_finished(std::chrono::milliseconds grace);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool in_callback_ = false;
  bool finished_ = false;
  std::atomic<std::uint64_t> frames_taken_{0};
  std::atomic<bool> frame_in_hand_{false};
};

// Counts one frame in hand for its scope, also when its registration ends by unwinding.
class FrameInHand {
 public:
  explicit FrameInHand(ProcessingProgress& progress) : progress_(progress) { progress_.frame_taken(); }
  ~FrameInHand() { progress_.frame_done(); }
  FrameInHand(const FrameInHand&) = delete;
  FrameInHand& operator=(const FrameInHand&) = delete;

 private:
  ProcessingProgress& progress_;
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
