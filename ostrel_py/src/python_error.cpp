/*
 * Moves messages between C++ strings and the interpreter's error indicator. set_error and raise
 * put a message in as an exception, and fetch_error takes the pending exception out as owned
 * references, which error_text, describe and print_to_stderr then read. Each helper that asks the
 * interpreter for text clears any error its own calls set. This keeps a failed str() or name
 * lookup from leaving a second exception pending behind the one being reported.
 */
#include "python_error.hpp"

#include <fmt/format.h>

namespace ostrel_py {

namespace {

// The UTF-8 text of a str object; empty when it cannot be encoded (the error is cleared).
std::string utf8_or_empty(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void set_error(PyObject* type, std::string_view message) noexcept {
  const auto size = static_cast<Py_ssize_t>(message.size());
  // The filesystem decoder runs first, so path bytes that are not UTF-8 come back as the caller's
  // characters. Only when it fails is the text decoded as UTF-8 with replacement characters.
  PyRef text = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(message.data(), size));
  if (!text) {
    PyErr_Clear();
    text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), size, "replace"));
    if (!text) return;  // the decoder's own error (memory) stays set
  }
  PyErr_SetObject(type, text.get());
}

void raise(PyObject* type, std::string_view message) {
  set_error(type, message);
  throw PythonError();
}

std::string type_name(PyObject* object) {
  const PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  return utf8_or_empty(name.get());
}

void raise_cannot_convert(PyObject* object, const char* expected) {
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name(object), expected));
}

void rewrap_type_error(std::string_view prefix) {
  if (PyErr_ExceptionMatches(PyExc_TypeError) == 0) return;
  // The pending error is taken out before set_error, which would replace it. For example, prefix
  // "argument 'x'" and text "bad" give "argument 'x': bad".
  const FetchedError error = fetch_error();
  set_error(PyExc_TypeError, fmt::format("{}: {}", prefix, error_text(error)));
}

void rewrap_argument_type_error(const char* name) { rewrap_type_error(fmt::format("argument '{}'", name)); }

FetchedError fetch_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising makes value an exception instance, whose str() error_text reads. The traceback is
  // attached to that instance.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  return {PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)};
}

std::string error_text(const FetchedError& error) {
  if (error.value) {
    const PyRef str = PyRef::steal(PyObject_Str(error.value.get()));
    if (str) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(str.get(), &size);
      if (data != nullptr) return std::string(data, static_cast<std::size_t>(size));
    }
    // Clears the error of a failed str() or encoding, so that none stays pending.
    PyErr_Clear();
  }
  return "<exception str() failed>";
}

std::string describe(const FetchedError& error) {
  std::string name = "?";
  if (error.type && PyType_Check(error.type.get())) {
    const PyRef type_name_ref = PyRef::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(error.type.get())));
    if (type_name_ref) {
      name = utf8_or_empty(type_name_ref.get());
    } else {
      PyErr_Clear();
    }
  }
  return fmt::format("{}: {}", name, error_text(error));
}

void print_to_stderr(FetchedError error) {
  if (!error.type) return;
  // The plain printer, not PyErr_Print: that one would end the process for SystemExit.
  PyErr_Display(error.type.get(), error.value.get(), error.traceback.get());
  PyErr_Clear();
}

}  // namespace ostrel_py
