#pragma once

#include <chrono>

#include "interpreter_gate.hpp"
#include "python_error.hpp"

namespace ostrel_py {

// How often a call that waits lets pending signals be handled (Ctrl-C).
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// A wait of a Python thread that blocks nobody: `attempt(patience)` runs without the
// interpreter lock, again and again, until it returns true. Between two attempts, with the lock
// back, `between()` may end the wait by raising, and then the pending signal handlers run: an
// exception of theirs (KeyboardInterrupt) ends it too. An attempt that has taken nothing when it
// gives up loses nothing to such an end.
template <typename Attempt, typename Between>
void wait_interruptibly(Attempt&& attempt, Between&& between) {
  while (true) {
    bool done = false;
    {
      interpreter::Released unlocked;
      done = attempt(kSignalCheckInterval);
    }
    if (done) return;
    between();
    if (PyErr_CheckSignals() != 0) raise_current();
  }
}

}  // namespace ostrel_py
