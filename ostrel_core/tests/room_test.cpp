#include "ostrel_core/room.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace ostrel_core {
namespace {

using namespace std::chrono_literals;
using Outcome = Room::Outcome;

// Long enough for a loaded machine; a healthy run never comes near it.
constexpr auto kPatience = 10s;

// A taker on another thread, waiting as long as the test allows.
std::future<Outcome> waiting_taker(Room& room) {
  return std::async(std::launch::async, [&room] { return room.take_within(std::chrono::milliseconds(kPatience)); });
}

TEST(Room, ATakerWaitsWhileEveryPlaceIsHeldAndTakesTheFirstOneGivenBack) {
  Room room(2);
  EXPECT_EQ(room.take_within(0ms), Outcome::Taken);
  EXPECT_EQ(room.take_within(0ms), Outcome::Taken);
  EXPECT_EQ(room.take_within(0ms), Outcome::Full);
  EXPECT_EQ(room.take_within(20ms), Outcome::Full);

  std::future<Outcome> taker = waiting_taker(room);
  EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout);
  room.give_back();
  ASSERT_EQ(taker.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(taker.get(), Outcome::Taken);
  EXPECT_EQ(room.held(), 2u);
}

// The consumers count work in again without waiting; takers then wait until the count is below
// the places, not merely one place lower.
TEST(Room, WorkCountedInBeyondThePlacesKeepsTakersWaitingUntilItFallsBelow) {
  Room room(2);
  for (int i = 0; i < 4; ++i) room.count_in();
  EXPECT_EQ(room.held(), 4u);
  std::future<Outcome> taker = waiting_taker(room);
  room.give_back();
  room.give_back();
  EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout);
  room.give_back();
  ASSERT_EQ(taker.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(taker.get(), Outcome::Taken);
}

TEST(Room, ClosingEndsEveryWaitAndRefusesLaterTakesEvenWithPlacesFree) {
  Room room(1);
  room.count_in();
  std::future<Outcome> first = waiting_taker(room);
  std::future<Outcome> second = waiting_taker(room);
  room.close();
  for (std::future<Outcome>* taker : {&first, &second}) {
    ASSERT_EQ(taker->wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(taker->get(), Outcome::Closed);
  }
  room.give_back();
  EXPECT_EQ(room.take_within(0ms), Outcome::Closed);
  EXPECT_TRUE(room.closed());
}

TEST(Room, APlaceGoesBackWhenDroppedUnlessHandedOn) {
  auto room = std::make_shared<Room>(3);
  ASSERT_EQ(room->take_within(0ms), Outcome::Taken);
  { Place dropped(room); }
  EXPECT_EQ(room->held(), 0u);

  ASSERT_EQ(room->take_within(0ms), Outcome::Taken);
  Place handed_on(room);
  handed_on.hand_on();
  EXPECT_FALSE(handed_on.held());
  EXPECT_EQ(room->held(), 1u);

  ASSERT_EQ(room->take_within(0ms), Outcome::Taken);
  Place moved(room);
  Place target = std::move(moved);
  EXPECT_FALSE(moved.held());
  EXPECT_EQ(target.room(), room.get());
  target = Place();
  EXPECT_EQ(room->held(), 1u);
}

// The moment to hand memory back: the last place given back after a full room, once per burst.
TEST(Room, SaysABurstHasPassedWhenItEmptiesAfterBeingFull) {
  int bursts = 0;
  Room room(2, [&] { ++bursts; });
  room.count_in();
  room.give_back();
  EXPECT_EQ(bursts, 0) << "never full: no burst";

  ASSERT_EQ(room.take_within(0ms), Outcome::Taken);
  room.count_in();  // full
  room.give_back();
  EXPECT_EQ(bursts, 0) << "not empty yet";
  room.give_back();
  EXPECT_EQ(bursts, 1);
  room.count_in();
  room.give_back();
  EXPECT_EQ(bursts, 1);

  // More given back than was taken is no burst, and the count stays at zero.
  room.give_back();
  EXPECT_EQ(room.held(), 0u);
  EXPECT_EQ(bursts, 1);
}

}  // namespace
}  // namespace ostrel_core
