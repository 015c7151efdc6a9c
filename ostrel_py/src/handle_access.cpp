/*
 * Implements the admission rules of a handle. An exclusive call sets borrow_ to −1 and needs it at
 * 0. Each feeding call adds one to borrow_, records its thread and waits in the turn line. The
 * Feeding constructor and destructor bracket the thread's entry in feeding_threads_. take_turn()
 * and leave_turn() bracket the count and the ticket, so wait_outside() can step out of the handle
 * and back while the thread stays recorded.
 */
#include "handle_access.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "interruptible_wait.hpp"
#include "python_error.hpp"

namespace ostrel_py {

HandleAccess::Exclusive HandleAccess::exclusive(const char* method) {
  // Any nonzero borrow_ refuses: −1 is another exclusive call, n > 0 counts feeding calls inside
  // or waiting; the Exclusive guard puts it back to 0.
  if (borrow_ != 0) raise(PyExc_RuntimeError, busy("Already borrowed", method));
  borrow_ = -1;
  exclusive_user_ = method;
  return Exclusive(*this);
}

HandleAccess::Feeding HandleAccess::feeding(const char* method, const char* refusal) {
  return Feeding(*this, method, refusal);
}

void HandleAccess::refuse_inside_feeding_call(const char* method, const char* refusal) const {
  // count_thread_in() refuses a thread already listed, so each thread appears at most once here.
  if (std::find(feeding_threads_.begin(), feeding_threads_.end(), std::this_thread::get_id()) !=
      feeding_threads_.end()) {
    raise(PyExc_RuntimeError,
          fmt::format("{}: {}() called on this handle from inside a feeding call on the same thread (from a "
                      "property, a finaliser or a signal handler that it ran) would wait for the call it runs in",
                      refusal, method));
  }
}

// What a call that meets another in the handle is told: which call holds it. `method`: the
// refused one.
std::string HandleAccess::busy(const char* refusal, const char* method) const {
  // E.g. borrow_ 3 with feeding_user_ "add_imu" gives "add_imu() is running on this handle and 2
  // more feeding calls wait for their turn"; between turns, borrow_ 1 gives "1 feeding call waits
  // for its turn".
  if (borrow_ > 0) {
    const std::string feeding =
        feeding_user_ != nullptr
            ? fmt::format("{}() is running on this handle{}", feeding_user_,
                          borrow_ > 1 ? fmt::format(" and {} more feeding calls wait for their turn", borrow_ - 1)
                                      : std::string())
            : fmt::format("{} feeding call{} wait{} for {} turn on this handle", borrow_, borrow_ > 1 ? "s" : "",
                          borrow_ > 1 ? "" : "s", borrow_ > 1 ? "their" : "its");
    return fmt::format("{}: {}, and {}() takes the handle to itself: feeding calls (add_*(), try_recv()) wait for one "
                       "another, but not for {}(). Set the callback before the feeding threads start, and read the "
                       "results with recv(), try_recv() or the callback while other threads feed",
                       refusal, feeding, method, method);
  }
  return fmt::format("{}: {}() is running on this handle, and a handle serves one call at a time", refusal,
                     exclusive_user_);
}

void HandleAccess::count_thread_in(const char* method, const char* refusal) {
  refuse_inside_feeding_call(method, refusal);
  feeding_threads_.push_back(std::this_thread::get_id());
}

void HandleAccess::count_thread_out() {
  const auto at = std::find(feeding_threads_.begin(), feeding_threads_.end(), std::this_thread::get_id());
  if (at != feeding_threads_.end()) feeding_threads_.erase(at);
}

HandleAccess::Feeding::Feeding(HandleAccess& access, const char* method, const char* refusal)
    : access_(access), method_(method), refusal_(refusal) {
  // Checked before counting the thread in, so a refused call leaves no trace.
  if (access_.borrow_ < 0) raise(PyExc_RuntimeError, access_.busy(refusal_, method_));
  access_.count_thread_in(method_, refusal_);
  try {
    take_turn();
  } catch (...) {
    // A signal handler's exception during the wait must not leave this thread listed, or its later
    // calls would be refused.
    access_.count_thread_out();
    throw;
  }
}

HandleAccess::Feeding::~Feeding() {
  // turn_ is empty when a wait in wait_outside() threw, since leave_turn() already gave the turn
  // up.
  if (turn_) leave_turn();
  room_line_place_.reset();
  access_.count_thread_out();
}

void HandleAccess::Feeding::take_turn() {
  // Checked again because wait_outside() comes back here after stepping out, and an exclusive call
  // may have entered meanwhile.
  if (access_.borrow_ < 0) raise(PyExc_RuntimeError, access_.busy(refusal_, method_));
  ++access_.borrow_;
  // Counted before waiting, so calls whose wait ends in an exception still move feeding_calls().
  ++access_.feeding_calls_;
  const ostrel_core::TurnLine::Ticket& turn = turn_.emplace(access_.turns_.join());
  try {
    // Alone in line, the usual case, the call goes on without giving up the interpreter lock.
    if (!access_.turns_.wait_for_turn(turn, std::chrono::milliseconds(0))) {
      wait_interruptibly(
          [&](std::chrono::milliseconds patience) { return access_.turns_.wait_for_turn(turn, patience); }, [] {});
    }
  } catch (...) {
    // Dropping the ticket leaves the line so calls behind it are not held; feeding_calls_ is not
    // undone.
    turn_.reset();
    --access_.borrow_;
    throw;
  }
  // Set only once the turn is won, so busy() names the call actually running.
  access_.feeding_user_ = method_;
}

void HandleAccess::Feeding::leave_turn() {
  access_.feeding_user_ = nullptr;
  turn_.reset();
  --access_.borrow_;
}

}  // namespace ostrel_py
