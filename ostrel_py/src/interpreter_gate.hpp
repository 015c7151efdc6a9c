#pragma once

#include <shared_mutex>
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
};
inline Gate& gate() {
  static ostrel_core::NeverDestroyed<Gate> instance;
  return *instance;
}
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
  std::forward<Body>(body)();
  return true;
}

}  // namespace ostrel_py::interpreter
