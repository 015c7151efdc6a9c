#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "ostrel_core/error.hpp"

#include "py_ref.hpp"
#include "python.hpp"

// Python exceptions inside the module's C++ code. A function that meets a Python error
// (set by the C API or by the module itself) throws PythonError; the method boundary turns
// it back into a NULL return with the error still set.
namespace ostrel_py {

class PythonError : public std::exception {
 public:
  const char* what() const noexcept override { return "a Python exception is set"; }
};

// Sets `type` with the whole of `message` (a NUL inside included). Bytes that are no UTF-8
// (a path in the filesystem encoding) come back as the characters the caller passed.
void set_error(PyObject* type, std::string_view message) noexcept;

// Sets `type` with `message` and throws PythonError.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// Throws PythonError for the error the last C API call set.
[[noreturn]] inline void raise_current() { throw PythonError(); }

// The new reference a C API call returned; throws PythonError for null.
inline PyRef checked(PyObject* result) {
  if (result == nullptr) raise_current();
  return PyRef::steal(result);
}

// The type's `__name__` ("float", "PosixPath").
std::string type_name(PyObject* object);

// The error text of the host's form for a value of the wrong Python type:
// "'{}' object cannot be converted to '{}'".
[[noreturn]] void raise_cannot_convert(PyObject* object, const char* expected);

// When the pending error is a TypeError, replaces it by a TypeError "{prefix}: {text}"; any
// other error stays as it is.
void rewrap_type_error(std::string_view prefix);

// rewrap_type_error with the prefix "argument '{name}'".
void rewrap_argument_type_error(const char* name);

// Runs `convert` and, when it fails with a TypeError, names the argument in the message.
template <typename Convert>
auto convert_argument(const char* name, Convert&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PythonError&) {
    rewrap_argument_type_error(name);
    throw;
  }
}

// Runs `convert` and, when it fails with a TypeError, names the key or attribute it read:
// "<path>: <text>".
template <typename Convert>
auto convert_field(std::string_view path, Convert&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PythonError&) {
    rewrap_type_error(path);
    throw;
  }
}

// The pending exception, taken out of the interpreter's error indicator (normalised).
struct FetchedError {
  PyRef type;
  PyRef value;
  PyRef traceback;
};
FetchedError fetch_error();

// str() of the exception; "<exception str() failed>" when the text cannot be produced.
std::string error_text(const FetchedError& error);

// "TypeName: text", the text as error_text gives it.
std::string describe(const FetchedError& error);

// Writes the exception with its traceback to the interpreter's standard error.
void print_to_stderr(FetchedError error);

}  // namespace ostrel_py

namespace ostrel_py {

// The boundary between the interpreter and the module's C++ code: runs `body` (which returns
// a PyRef) and turns every C++ exception into a Python one. PythonError keeps the pending
// error; memory exhaustion becomes MemoryError, any other failure RuntimeError with its text.
// Let through: the unwinding by which the interpreter, while it finalises, ends a (daemon)
// thread that asks for its lock back inside the body.
template <typename Body>
PyObject* call_boundary(Body&& body) {
  const detail::ModuleCode module_code;
  try {
    return body().release();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const PythonError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    set_error(PyExc_RuntimeError, ostrel_core::message_of(e));
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal failure");
    return nullptr;
  }
}

}  // namespace ostrel_py
