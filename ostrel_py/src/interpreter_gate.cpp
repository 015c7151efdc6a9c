#include "interpreter_gate.hpp"

#include <mutex>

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
  }
  Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_ostrel_close_interpreter_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

bool install_exit_hook() {
  const PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  const PyRef hook = PyRef::steal(PyCFunction_New(&close_gate_def, nullptr));
  if (!hook) return false;
  const PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(registered);
}

}  // namespace ostrel_py::interpreter
