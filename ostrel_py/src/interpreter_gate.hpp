#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cxxabi.h>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "py_ref.hpp"
#include "python.hpp"

// Threads of this module that enter the interpreter from outside (a processing thread calling a
// result callback) or wait without its lock (recv(), a handle's shutdown) must not take the lock
// while the interpreter finalises: the interpreter then ends such a thread from inside. An exit
// hook, run while the interpreter is still intact, closes the gate through which they take it:
// - a thread that waits without the lock stays parked for the rest of the process instead of
//   taking it back;
// - no new visit begins;
// - visits in progress get a short grace to end. One that outlasts it (a callback that blocks) is
//   let go, as Python lets a daemon thread go: if it asks for the lock again once the
//   interpreter finalises, it is ended from inside, and the module's frames let that unwinding
//   through, leaving the Python references they hold alone (py_ref.hpp).
namespace ostrel_py::interpreter {

// How long the exit hook, and a handle's shutdown, wait for a callback in progress.
inline constexpr std::chrono::milliseconds kCallbackGrace{500};

namespace detail {
struct Gate {
  // Held shared while a thread takes the interpreter lock through the gate, exclusively while
  // the exit hook closes it: no thread is halfway in when the gate closes.
  std::shared_mutex entry;
  bool closed = false;
  // The thread that ran the exit hook: the one that finalises the interpreter, and the only one
  // that may still take the interpreter lock once the gate is closed.
  std::thread::id closed_by;
  // Visits in progress, which the exit hook gives their grace.
  std::mutex visits_mutex;
  std::condition_variable visits_ended;
  std::size_t visits = 0;
};
Gate& gate();

// Counts one visit for its scope.
class Visit {
 public:
  explicit Visit(Gate& gate);
  ~Visit();
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;

 private:
  Gate& gate_;
  ostrel_py::detail::ModuleCode module_code_;
};
}  // namespace detail

// Registers the exit hook with the interpreter's `atexit`, and resets the gate in a child made
// by fork() (whatever threads of the parent held it do not exist there). Module init,
// interpreter lock held. False with the error set when that fails.
bool install_exit_hook();

// Runs `body` with the interpreter lock held, from any thread that does not hold it; false
// (without running it) once the interpreter is on its way out.
template <typename Body>
bool with_interpreter(Body&& body) {
  detail::Gate& gate = detail::gate();
  PyGILState_STATE state;
  {
    const std::shared_lock<std::shared_mutex> entering(gate.entry);
    if (gate.closed) return false;
    state = PyGILState_Ensure();
  }
  const detail::Visit visit(gate);
  try {
    std::forward<Body>(body)();
  } catch (const abi::__forced_unwind&) {
    // The interpreter ends this thread from inside (it finalised while the body ran Python
    // code): the lock is not this thread's to give back, and the unwinding must go on.
    throw;
  } catch (...) {
    PyGILState_Release(state);
    throw;
  }
  PyGILState_Release(state);
  return true;
}

// Gives the interpreter lock up for the scope, like GilRelease, for a wait that may outlast the
// interpreter (a Python thread in recv(), a handle's shutdown). Taking the lock back goes through
// the gate: once the exit hook has run, any thread but the finalising one stays parked for the
// rest of the process instead.
class Released {
 public:
  Released() : saved_(PyEval_SaveThread()) {}
  ~Released();
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace ostrel_py::interpreter
