#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace ostrel_core {

// A bound on the work in flight between threads, counted in places. Whoever hands work in takes
// a place first, waiting while every place is held; whoever finishes the work gives its place
// back. Work that the consuming side counts again (work that needed something else first and
// now needs nothing more) is counted in without waiting, so that the consumers never wait on
// their own room: the count may then exceed the places for a while, and takers wait until it
// falls below them again. Closing the room ends every wait, now and later: its consumers have
// gone. Thread-safe.
class Room {
 public:
  // `burst_passed`, if given, is called (without the room's lock) by whoever gives back the
  // last place after the room was full: the moment to give memory back that the burst took.
  explicit Room(std::size_t places, std::function<void()> burst_passed = nullptr);

  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  enum class Outcome { Taken, Full, Closed };

  // Takes a place, waiting at most `patience` for one (zero: not at all). Closed wins over a
  // free place: nothing handed to a closed room comes out.
  Outcome take_within(std::chrono::milliseconds patience);
  // Counts work in without waiting, however full the room is.
  void count_in();
  // Gives one place back.
  void give_back();
  void close();

  bool closed() const;
  std::size_t held() const;
  std::size_t places() const { return places_; }

 private:
  const std::size_t places_;
  const std::function<void()> burst_passed_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t held_ = 0;
  bool closed_ = false;
  // Every place was held since the room was last empty.
  bool filled_ = false;
};

// One place taken in a room. It goes back when the Place goes, unless it was handed on with the
// work it stands for (whoever finishes that work gives it back then).
class Place {
 public:
  Place() = default;
  // A place already taken in `room`.
  explicit Place(std::shared_ptr<Room> room) : room_(std::move(room)) {}
  Place(Place&& other) noexcept = default;
  Place& operator=(Place&& other) noexcept {
    if (this != &other) {
      give_back();
      room_ = std::move(other.room_);
    }
    return *this;
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { give_back(); }

  void hand_on() noexcept { room_.reset(); }
  bool held() const { return room_ != nullptr; }
  // The room the place is in, if one is held.
  const Room* room() const { return room_.get(); }

 private:
  void give_back() {
    if (room_) room_->give_back();
    room_.reset();
  }

  std::shared_ptr<Room> room_;
};

}  // namespace ostrel_core
