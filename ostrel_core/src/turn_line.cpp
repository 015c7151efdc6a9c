/*
 * A first-in, first-out line of numbered tickets guarded by one mutex. join appends the next
 * number, wait_for_turn blocks until that number heads the line or the patience runs out, and
 * leave removes a number.
 */
#include "ostrel_core/turn_line.hpp"

#include <algorithm>

namespace ostrel_core {

TurnLine::Ticket TurnLine::join() {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t number = next_number_++;
  line_.push_back(number);
  return Ticket(this, number);
}

bool TurnLine::wait_for_turn(const Ticket& ticket, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  return head_moved_.wait_for(lock, patience, [&] { return line_.front() == ticket.number_; });
}

bool TurnLine::empty() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return line_.empty();
}

void TurnLine::leave(std::uint64_t number) {
  bool was_head = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto at = std::find(line_.begin(), line_.end(), number);
    // A number not in the line (never joined, or already left) is ignored.
    if (at == line_.end()) return;
    was_head = at == line_.begin();
    line_.erase(at);
  }
  // Every waiter looks again: the next one in line has its turn now.
  if (was_head) head_moved_.notify_all();
}

}  // namespace ostrel_core
