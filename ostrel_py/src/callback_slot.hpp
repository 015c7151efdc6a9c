#pragma once

#include <memory>
#include <utility>

#include "ostrel_core/guarded.hpp"
#include "py_ref.hpp"
#include "python.hpp"

namespace ostrel_py {

// The handle's result callback: one owned reference to a Python callable, or none. Every
// operation that adds or drops a reference runs with the interpreter lock held.
//
// The slot is shared with the processing thread, which may outlive the handle (when the last
// reference to the handle goes away inside the callback); the handle empties the slot under
// the interpreter lock before it lets go. Should a slot still hold a callable when it is
// destroyed (its lock was broken, so it could not be emptied), the reference is left alone
// rather than dropped on a thread that may not hold the interpreter lock.
class CallbackSlot {
 public:
  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;
  ~CallbackSlot() = default;  // see the class comment: a held reference is not dropped here

  bool is_set() const { return callback_ != nullptr; }

  // A new reference to the callable (null when empty).
  PyRef new_reference() const { return PyRef::borrow(callback_); }

  // Stores `callback` and hands back the previous one, which the caller drops once the slot's
  // lock is released (dropping it may run arbitrary Python code).
  PyRef replace(PyRef callback) { return PyRef::steal(std::exchange(callback_, callback.release())); }

  PyRef take() { return replace(PyRef()); }

  // Borrowed, for the cyclic garbage collector.
  PyObject* peek() const { return callback_; }

 private:
  PyObject* callback_ = nullptr;
};

using SharedCallbackSlot = std::shared_ptr<ostrel_core::Guarded<CallbackSlot>>;

}  // namespace ostrel_py
