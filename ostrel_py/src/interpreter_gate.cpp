#include "interpreter_gate.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "python_error.hpp"

namespace ostrel_py::interpreter {

namespace {

// The exit hook: waits, without the interpreter lock, for the visits in progress (they may
// need the lock to finish), then closes the gate for good.
PyObject* close_gate(PyObject*, PyObject*) {
  {
    GilRelease unlocked;
    detail::Gate& gate = detail::gate();
    std::unique_lock<std::shared_mutex> closing(gate.mutex);
    gate.closed = true;
    gate.closed_by = std::this_thread::get_id();
  }
  Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_ostrel_close_interpreter_gate", close_gate, METH_NOARGS, nullptr};

[[noreturn]] void park_for_good() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

Released::~Released() {
  // Inside a visit (a callback that receives or drops a handle) the gate is held open already.
  if (detail::visiting) {
    PyEval_RestoreThread(saved_);
    return;
  }
  detail::Gate& gate = detail::gate();
  std::shared_lock<std::shared_mutex> open(gate.mutex);
  if (gate.closed && gate.closed_by != std::this_thread::get_id()) {
    open.unlock();
    park_for_good();
  }
  // Held open until the lock is back, so that the exit hook cannot close the gate in between.
  PyEval_RestoreThread(saved_);
}

bool install_exit_hook() {
  const PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  const PyRef hook = PyRef::steal(PyCFunction_New(&close_gate_def, nullptr));
  if (!hook) return false;
  const PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(registered);
}

}  // namespace ostrel_py::interpreter
