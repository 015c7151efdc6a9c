#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel_core/turn_line.hpp"

namespace ostrel_py {

// Which calls may be inside a handle at the same time, and in which order they go in.
//
// Feeding calls (add_*() and try_recv()) wait for one another: one at a time, each in its turn,
// in the order in which they came, so that each stream reaches the front end in the order of its
// calls. A cloud that finds the intake full steps out of its turn while it waits for room, in a
// line of its own, so that other threads feed the other streams and take results meanwhile; the
// clouds in that line go in in the order of their calls. set_callback() and clear_callback() take
// the handle to themselves: they are refused at once while any feeding call is inside (in its
// turn or waiting for one), and refuse feeding calls while they run. A waiting recv() holds
// nothing. Python code that runs on a thread inside a feeding call (a property, a finaliser, a
// signal handler) may neither feed the handle nor wait in recv(): it would wait for the call it
// runs in.
//
// Every member changes only under the interpreter lock, but for the two lines, which the calls
// wait on without it.
class HandleAccess {
 public:
  class Exclusive;
  class Feeding;

  HandleAccess() = default;
  HandleAccess(const HandleAccess&) = delete;
  HandleAccess& operator=(const HandleAccess&) = delete;

  // The handle to itself for `method` (a literal), for the guard's scope; RuntimeError "Already
  // borrowed: ..." when any other call is inside.
  Exclusive exclusive(const char* method);
  // A feeding call `method` (a literal), for the guard's scope: waits for its turn without the
  // interpreter lock, handling pending signals (a handler's exception ends the wait, and the
  // call takes no turn). RuntimeError `refusal` ("Already borrowed" or "Already mutably
  // borrowed", as each method raised it before feeding calls waited for one another) while a
  // call has the handle to itself, or when the calling thread is inside a feeding call already.
  Feeding feeding(const char* method, const char* refusal);
  // Refuses a call that waits (recv()) on a thread inside a feeding call.
  void refuse_inside_feeding_call(const char* method, const char* refusal) const;

  // Whether the ticket of a cloud in the line of those that wait for room stands first, waiting
  // at most `patience` for it.
  bool first_waiting_for_room(const ostrel_core::TurnLine::Ticket& in_line, std::chrono::milliseconds patience) {
    return room_line_.wait_for_turn(in_line, patience);
  }
  // Whether clouds wait for room: one that comes later must not pass them.
  bool clouds_wait_for_room() const { return !room_line_.empty(); }
  // Whether a feeding call is inside, waiting for its turn, or waiting for room.
  bool in_use() const { return !turns_.empty() || !room_line_.empty(); }
  // Feeding calls that came in, whether or not they went on: it moves whenever a caller feeds.
  std::uint64_t feeding_calls() const { return feeding_calls_; }

 private:
  std::string busy(const char* refusal, const char* method) const;
  void count_thread_in(const char* method, const char* refusal);
  void count_thread_out();

  // 0 free; n > 0 feeding calls inside (the one whose turn it is and those waiting for theirs);
  // −1 one call that has the handle to itself, `exclusive_user_`.
  int borrow_ = 0;
  const char* exclusive_user_ = "";
  // The feeding call whose turn it is; null between turns.
  const char* feeding_user_ = nullptr;
  // The threads inside a feeding call: in its turn, waiting for it, or waiting for room.
  std::vector<std::thread::id> feeding_threads_;
  std::uint64_t feeding_calls_ = 0;
  ostrel_core::TurnLine turns_;
  // The clouds that wait for room in the intake, in the order of their calls.
  ostrel_core::TurnLine room_line_;
};

class HandleAccess::Exclusive {
 public:
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
  ~Exclusive() { access_.borrow_ = 0; }

 private:
  friend class HandleAccess;
  explicit Exclusive(HandleAccess& access) : access_(access) {}
  HandleAccess& access_;
};

class HandleAccess::Feeding {
 public:
  Feeding(const Feeding&) = delete;
  Feeding& operator=(const Feeding&) = delete;
  ~Feeding();

  const char* method() const { return method_; }

  // For a cloud that cannot go in at once: takes its place in the line of clouds that wait for
  // room (in this turn, so that they go in in the order of their calls; kept until the call
  // ends), steps out of the handle (its turn and its count given up, so that other threads feed
  // and take results meanwhile, and set_callback() may run), runs `wait(place in line)`, which
  // waits for the clouds before it and then for room, and takes a new turn. What `wait` found.
  template <typename Wait>
  auto wait_outside(Wait&& wait) {
    const ostrel_core::TurnLine::Ticket& in_line = room_line_place_.emplace(access_.room_line_.join());
    leave_turn();
    auto found = std::forward<Wait>(wait)(in_line);
    take_turn();
    return found;
  }

 private:
  friend class HandleAccess;
  Feeding(HandleAccess& access, const char* method, const char* refusal);
  // Counted in before it waits, so that a set_callback() meanwhile is refused.
  void take_turn();
  void leave_turn();

  HandleAccess& access_;
  const char* const method_;
  const char* const refusal_;
  std::optional<ostrel_core::TurnLine::Ticket> turn_;
  std::optional<ostrel_core::TurnLine::Ticket> room_line_place_;
};

}  // namespace ostrel_py
