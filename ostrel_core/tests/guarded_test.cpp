/*
 * Tests Guarded's poisoning. A guard destroyed by an exception that began while it was held
 * poisons the value. lock then throws Error, and try_lock_unpoisoned returns nothing. An exception
 * caught inside the guard's scope, or one already unwinding when the guard was taken, leaves the
 * value clean.
 */
#include "ostrel_core/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace ostrel_core {
namespace {

TEST(Guarded, CleanGuardDoesNotPoison) {
  Guarded<int> value(1);
  { *value.lock() += 1; }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(*value.lock(), 2);
}

TEST(Guarded, GuardLeftByAnExceptionPoisons) {
  Guarded<int> value(1);
  try {
    auto guard = value.lock();
    *guard = 5;
    // The guard is still alive when the exception leaves the scope, which is what poisons the
    // value.
    throw std::runtime_error("failed half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_THROW(value.lock(), Error);
  EXPECT_FALSE(value.try_lock_unpoisoned().has_value());
}

TEST(Guarded, ExceptionCaughtInsideTheScopeDoesNotPoison) {
  Guarded<int> value(1);
  {
    auto guard = value.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(value.is_poisoned());
}

TEST(Guarded, GuardTakenDuringUnwindingOfAnUnrelatedExceptionStaysClean) {
  Guarded<int> value(1);
  struct LocksInDestructor {
    Guarded<int>& v;
    // This guard is taken while "outer" is already unwinding, and it is released normally, so no
    // poison follows.
    ~LocksInDestructor() { *v.lock() = 7; }
  };
  try {
    LocksInDestructor locker{value};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(*value.lock(), 7);
}

TEST(Guarded, PoisonFromAnotherThreadIsSeen) {
  Guarded<int> value(0);
  std::thread failing([&] {
    try {
      auto guard = value.lock();
      throw std::runtime_error("worker failed");
    } catch (...) {
    }
  });
  failing.join();
  EXPECT_THROW(value.lock(), Error);
}

TEST(Guarded, LockIgnoringPoisonReachesAPoisonedValue) {
  Guarded<int> value(1);
  try {
    auto guard = value.lock();
    *guard = 3;
    throw std::runtime_error("failed half-way");
  } catch (const std::runtime_error&) {
  }
  {
    // Reaches the value despite the poison, but does not clear it, as the checks after this block
    // show.
    auto guard = value.lock_ignoring_poison();
    EXPECT_EQ(*guard, 3);
    *guard = 0;
  }
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_THROW(value.lock(), Error);
}

}  // namespace
}  // namespace ostrel_core
