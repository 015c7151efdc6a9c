#include "ostrel_core/turn_line.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ostrel_core {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; a healthy run never comes near it.
constexpr auto kPatience = std::chrono::milliseconds(10s);

TEST(TurnLine, TheHeadHasItsTurnAtOnceAndTheNextWaitsUntilItGoes) {
  TurnLine line;
  EXPECT_TRUE(line.empty());
  std::optional<TurnLine::Ticket> first(line.join());
  TurnLine::Ticket second = line.join();
  EXPECT_FALSE(line.empty());
  EXPECT_TRUE(line.wait_for_turn(*first, 0ms));
  EXPECT_FALSE(line.wait_for_turn(second, 0ms));
  EXPECT_FALSE(line.wait_for_turn(second, 20ms));

  std::future<bool> waiter = std::async(std::launch::async, [&] { return line.wait_for_turn(second, kPatience); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  first.reset();
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

// A waiter that gives up leaves the line without a turn: the one behind it is not held up.
TEST(TurnLine, ATicketThatGoesBeforeItsTurnPassesItOn) {
  TurnLine line;
  std::optional<TurnLine::Ticket> holder(line.join());
  std::optional<TurnLine::Ticket> quitter(line.join());
  TurnLine::Ticket last = line.join();
  quitter.reset();
  EXPECT_FALSE(line.wait_for_turn(last, 0ms));
  holder.reset();
  EXPECT_TRUE(line.wait_for_turn(last, 0ms));
}

// Threads that wait in any order, and wake in any order, take their turns in the order in which
// they joined.
TEST(TurnLine, TurnsFollowTheOrderOfJoiningWhateverTheOrderOfWaiting) {
  constexpr int kThreads = 12;
  for (int round = 0; round < 20; ++round) {
    TurnLine line;
    std::optional<TurnLine::Ticket> gate(line.join());  // holds every waiter back until all wait
    std::vector<TurnLine::Ticket> tickets;
    for (int i = 0; i < kThreads; ++i) tickets.push_back(line.join());
    std::mutex record_mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    // Started last-joined first, so that a line that served its waiters as they came would fail.
    for (int i = kThreads - 1; i >= 0; --i) {
      threads.emplace_back([&, i, ticket = std::move(tickets[i])]() mutable {
        while (!line.wait_for_turn(ticket, 1ms)) {
        }
        {
          const std::lock_guard<std::mutex> lock(record_mutex);
          order.push_back(i);
        }
        std::this_thread::yield();
        TurnLine::Ticket done = std::move(ticket);
      });
    }
    gate.reset();
    for (std::thread& thread : threads) thread.join();
    std::vector<int> expected;
    for (int i = 0; i < kThreads; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected) << "round " << round;
    EXPECT_TRUE(line.empty());
  }
}

}  // namespace
}  // namespace ostrel_core
