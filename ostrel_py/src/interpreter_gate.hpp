#pragma once

#include <shared_mutex>
#include <thread>
#include <utility>

#include "ostrel_core/never_destroyed.hpp"
#include "py_ref.hpp"
#include "python.hpp"

// Threads of this module that enter the interpreter (a processing thread calling a result
// callback) must stop doing so before the interpreter finalises: a thread that asks for the
// interpreter lock during finalisation is ended by the interpreter from inside, which would
// take the whole process down. An exit hook closes the gate while the interpreter is still
// intact; every entry checks the gate and holds it open for its whole visit.
namespace ostrel_py::interpreter {

namespace detail {
struct Gate {
  std::shared_mutex mutex;
  bool closed = false;
  // The thread that ran the exit hook: the one that finalises the interpreter, and the only one
  // that may still take the interpreter lock once the gate is closed.
  std::thread::id closed_by;
};
inline Gate& gate() {
  static ostrel_core::NeverDestroyed<Gate> instance;
  return *instance;
}
// Whether this thread is inside a visit (and so holds the gate open already).
inline thread_local bool visiting = false;
}  // namespace detail

// Registers the exit hook with the interpreter's `atexit`. Module init, interpreter lock held.
// False with the error set when that fails.
bool install_exit_hook();

// Runs `body` with the interpreter lock held, from any thread that does not hold it; false
// (without running it) once the interpreter is on its way out.
template <typename Body>
bool with_interpreter(Body&& body) {
  detail::Gate& gate = detail::gate();
  std::shared_lock<std::shared_mutex> open(gate.mutex);
  if (gate.closed) return false;
  GilAcquire gil;
  const bool outer = std::exchange(detail::visiting, true);
  struct Leave {
    bool outer;
    ~Leave() { detail::visiting = outer; }
  } leave{outer};
  std::forward<Body>(body)();
  return true;
}

// Gives the interpreter lock up for the scope, like GilRelease, for a wait that may outlast the
// interpreter (a Python thread in recv(), a handle's shutdown). Taking the lock back goes through
// the gate: once the exit hook has run, any thread but the finalising one stays parked for the
// rest of the process instead, since the interpreter would end it from inside the C++ frames
// above it, which cannot be unwound that way (the process would abort).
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
