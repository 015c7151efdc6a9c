#pragma once

#include <atomic>
#include <utility>

#include "python.hpp"

namespace ostrel_py {

namespace detail {
// Once the interpreter exits, a thread other than the finalising one may be ended from inside at
// any call into Python that gives up and takes back the interpreter lock: it then unwinds
// without the lock, through whatever module code it was running. The references that code holds
// are left to the process's end instead of being released without the lock. The interpreter
// gate (interpreter_gate.hpp) sets `exiting`; the module's entry points mark their code.
inline std::atomic<bool> exiting{false};
inline thread_local bool in_module_code = false;
inline thread_local bool finalising_thread = false;

inline bool references_abandoned() noexcept {
  return in_module_code && !finalising_thread && exiting.load(std::memory_order_relaxed);
}

// Marks module code (a method call, a visit of a processing thread) for the scope.
class ModuleCode {
 public:
  ModuleCode() : outer_(std::exchange(in_module_code, true)) {}
  ~ModuleCode() { in_module_code = outer_; }
  ModuleCode(const ModuleCode&) = delete;
  ModuleCode& operator=(const ModuleCode&) = delete;

 private:
  bool outer_;
};
}  // namespace detail

// An owned reference to a Python object. Creating, moving into and destroying one that
// holds an object needs the interpreter lock.
class PyRef {
 public:
  PyRef() = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) drop(std::exchange(object_, std::exchange(other.object_, nullptr)));
    return *this;
  }
  ~PyRef() { drop(object_); }

  // Takes over a new reference (as the C API returns them); null stays null.
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed one.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller (a C API function that steals, or a return value).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  static void drop(PyObject* object) noexcept {
    if (object != nullptr && !detail::references_abandoned()) Py_DECREF(object);
  }
  PyObject* object_ = nullptr;
};

// Gives the interpreter lock up for the scope; the calling thread must hold it. Nothing in
// the scope may touch a Python object.
class GilRelease {
 public:
  GilRelease() : saved_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(saved_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace ostrel_py
