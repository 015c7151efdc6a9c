/*
 * Checks how ProcessingProgress::wait_finished, given a grace of 500 ms, treats two workers: one
 * still working after its callback returned, which it waits out, and one stuck inside a callback,
 * which it gives up on. A worker thread reports callback_started, callback_returned and finished
 * in that order, and a promise the test sets decides when the callback returns.
 */
#include "processing_progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace ostrel_py {
namespace {

using namespace std::chrono_literals;

TEST(ProcessingProgress, ShutdownWaitsForTheThreadButNotForACallbackThatDoesNotReturn) {
  struct Case {
    const char* name;
    bool callback_returns;
    bool finished;
  };
  for (const Case c : {Case{"callback returns, thread finishes", true, true},
                       Case{"callback never returns", false, false}}) {
    SCOPED_TRACE(c.name);
    ProcessingProgress progress;
    std::promise<void> callback_may_return;
    progress.callback_started();
    std::thread thread([&] {
      callback_may_return.get_future().wait();
      progress.callback_returned();
      // Registration of what is left goes on well past the grace: it is waited for.
      std::this_thread::sleep_for(800ms);
      progress.finished();
    });
    if (c.callback_returns) callback_may_return.set_value();
    // In the first case the callback returns at once and finished comes 800 ms later, past the
    // grace, yet the wait still reports true. In the second the promise is only set after the
    // wait, so it gives up and reports false.
    EXPECT_EQ(progress.wait_finished(500ms), c.finished);
    // Releasing the callback now lets the thread run to its end, so join does not block forever.
    if (!c.callback_returns) callback_may_return.set_value();
    thread.join();
  }
}

}  // namespace
}  // namespace ostrel_py
