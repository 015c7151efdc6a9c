#include "ostrel_core/room.hpp"

#include <utility>

namespace ostrel_core {

Room::Room(std::size_t places, std::function<void()> burst_passed)
    : places_(places), burst_passed_(std::move(burst_passed)) {}

Room::Outcome Room::take_within(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait_for(lock, patience, [&] { return closed_ || held_ < places_; });
  if (closed_) return Outcome::Closed;
  if (held_ >= places_) return Outcome::Full;
  if (++held_ >= places_) filled_ = true;
  return Outcome::Taken;
}

void Room::count_in() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (++held_ >= places_) filled_ = true;
}

void Room::give_back() {
  bool burst_over = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (held_ == 0) return;  // more given back than taken: a caller's fault, which must not wrap
    --held_;
    if (held_ == 0) burst_over = std::exchange(filled_, false);
  }
  // Every waiter looks again: one may have given up its wait as the place came free.
  freed_.notify_all();
  if (burst_over && burst_passed_) burst_passed_();
}

void Room::close() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  freed_.notify_all();
}

bool Room::closed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

std::size_t Room::held() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

}  // namespace ostrel_core
