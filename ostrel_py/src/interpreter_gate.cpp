#include "interpreter_gate.hpp"

#include <pthread.h>

#include <memory>

#include "ostrel_core/exit_reports.hpp"
#include "ostrel_core/never_destroyed.hpp"
#include "python_error.hpp"

namespace ostrel_py::interpreter {

namespace detail {

namespace {
ostrel_core::NeverDestroyed<Gate> instance;
}  // namespace

Gate& gate() { return *instance; }

Visit::Visit(Gate& gate) : gate_(gate) {
  const std::lock_guard<std::mutex> lock(gate_.visits_mutex);
  ++gate_.visits;
}

Visit::~Visit() {
  {
    const std::lock_guard<std::mutex> lock(gate_.visits_mutex);
    --gate_.visits;
  }
  gate_.visits_ended.notify_all();
}

}  // namespace detail

namespace {

// The exit hook: closes the gate once no thread is halfway through it (they need the interpreter
// lock, which the hook gives up meanwhile), then gives the visits in progress their grace.
PyObject* close_gate(PyObject*, PyObject*) {
  // A handle still alive is never dropped: what it has not told yet is told now.
  ostrel_core::exit_reports::run_all();
  {
    GilRelease unlocked;
    detail::Gate& gate = detail::gate();
    {
      const std::unique_lock<std::shared_mutex> closing(gate.entry);
      gate.closed = true;
      gate.closed_by = std::this_thread::get_id();
    }
    std::unique_lock<std::mutex> lock(gate.visits_mutex);
    gate.visits_ended.wait_for(lock, kCallbackGrace, [&] { return gate.visits == 0; });
  }
  ostrel_py::detail::finalising_thread = true;
  ostrel_py::detail::exiting.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_ostrel_close_interpreter_gate", close_gate, METH_NOARGS, nullptr};

// In a child made by fork() only the forking thread exists: locks and visit counts held by the
// parent's other threads would never be given back.
void reset_gate_in_child() { std::construct_at(&detail::gate()); }

[[noreturn]] void park_for_good() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

Released::~Released() {
  detail::Gate& gate = detail::gate();
  std::shared_lock<std::shared_mutex> open(gate.entry);
  if (gate.closed && gate.closed_by != std::this_thread::get_id()) {
    open.unlock();
    park_for_good();
  }
  // Held open until the lock is back, so that the exit hook cannot close the gate in between.
  PyEval_RestoreThread(saved_);
}

bool install_exit_hook() {
  static std::once_flag fork_handler;
  int registered_in_child = 0;
  std::call_once(fork_handler, [&] { registered_in_child = pthread_atfork(nullptr, nullptr, reset_gate_in_child); });
  if (registered_in_child != 0) {
    PyErr_SetString(PyExc_RuntimeError, "could not register the fork handler of the interpreter gate");
    return false;
  }
  const PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  const PyRef hook = PyRef::steal(PyCFunction_New(&close_gate_def, nullptr));
  if (!hook) return false;
  const PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(registered);
}

}  // namespace ostrel_py::interpreter
