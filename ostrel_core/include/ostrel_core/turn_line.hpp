#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace ostrel_core {

// Lets threads take turns one at a time, in the order in which they joined: a thread joins the
// line at once, without waiting, then waits until it stands at the head; its turn lasts until
// its ticket goes. A ticket that goes before its turn came leaves the line without a turn, so a
// waiter that gives up (an interrupted wait) holds nobody up. Thread-safe; the line must
// outlive its tickets.
class TurnLine {
 public:
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : line_(std::exchange(other.line_, nullptr)), number_(other.number_) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (line_ != nullptr) line_->leave(number_);
    }

   private:
    friend class TurnLine;
    Ticket(TurnLine* line, std::uint64_t number) : line_(line), number_(number) {}

    TurnLine* line_;
    std::uint64_t number_;
  };

  TurnLine() = default;
  TurnLine(const TurnLine&) = delete;
  TurnLine& operator=(const TurnLine&) = delete;

  // A place at the end of the line.
  Ticket join();
  // Whether the ticket's turn has come, waiting at most `patience` for it (zero: not at all).
  bool wait_for_turn(const Ticket& ticket, std::chrono::milliseconds patience);
  // Whether nobody stands in the line, neither in a turn nor waiting for one.
  bool empty() const;

 private:
  void leave(std::uint64_t number);

  mutable std::mutex mutex_;
  std::condition_variable head_moved_;
  // The tickets in line, the one whose turn it is first.
  std::deque<std::uint64_t> line_;
  std::uint64_t next_number_ = 0;
};

}  // namespace ostrel_core
