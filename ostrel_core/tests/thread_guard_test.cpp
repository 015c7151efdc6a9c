#include "ostrel_core/thread_guard.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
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

// What ends a thread, as whoever feeds it reads it from the failure record.
TEST(RunGuarded, RecordsTheFailureThatEndsTheThread) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::optional<std::string> recorded;
  };
  const Case cases[] = {
      {"error", [] { throw Error("no buffer"); }, "the worker ended after an error: no buffer"},
      {"broken invariant", [] { throw BrokenInvariant("lost a slot"); },
       "the worker ended on a broken invariant: lost a slot"},
      {"anything else", [] { throw 7; }, "the worker ended after an unknown error"},
      {"a normal end", [] {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadFailure failure;
    std::thread thread([&] { run_guarded("ostrel_core", "worker", c.body, &failure); });
    thread.join();
    EXPECT_EQ(failure.failure(), c.recorded);
    EXPECT_EQ(failure.failed(), c.recorded.has_value());
  }
}

TEST(ThreadFailure, KeepsTheFirstFailureAndWakesWhoWaitsForIt) {
  ThreadFailure failure;
  EXPECT_EQ(failure.wait_for(std::chrono::milliseconds(1)), std::nullopt);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    failure.record("the first");
  });
  EXPECT_EQ(failure.wait_for(std::chrono::seconds(30)), "the first");
  late.join();
  failure.record("the second, which follows from it");
  EXPECT_EQ(failure.failure(), "the first");
  // A failure whose text could not be written is still a failure.
  ThreadFailure untold;
  untold.record("");
  EXPECT_EQ(untold.failure(), "a thread ended after an error");
}

}  // namespace
}  // namespace ostrel_core
