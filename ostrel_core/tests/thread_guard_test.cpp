#include "ostrel_core/thread_guard.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace ostrel_core {
namespace {

TEST(RunGuarded, LetsTheThreadBeEndedFromInside) {
  // As the Python interpreter ends a thread that asks for its lock while it finalises: the
  // unwinding must reach the thread's start (the process would abort if it were swallowed), and
  // the body's cleanups run on the way.
  bool cleaned_up = false;
  std::thread thread([&] {
    run_guarded("ostrel_core", "ended thread", [&] {
      struct Cleanup {
        bool& done;
        ~Cleanup() { done = true; }
      } cleanup{cleaned_up};
      pthread_exit(nullptr);
    });
  });
  thread.join();
  EXPECT_TRUE(cleaned_up);
}

}  // namespace
}  // namespace ostrel_core
