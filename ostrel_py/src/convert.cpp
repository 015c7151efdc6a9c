#include "convert.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "numpy_api.hpp"
#include "py_ref.hpp"
#include "python_error.hpp"

namespace ostrel_py {

namespace {

template <typename Int>
Int to_integer(PyObject* value, const char* type_label) {
  if (PyIndex_Check(value) == 0) raise_cannot_convert(value, "int");
  const PyRef index = checked(PyNumber_Index(value));
  int overflow = 0;
  const long long wide = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (wide == -1 && PyErr_Occurred() != nullptr) raise_current();
  if (overflow != 0 || wide < static_cast<long long>(std::numeric_limits<Int>::min()) ||
      wide > static_cast<long long>(std::numeric_limits<Int>::max())) {
    raise(PyExc_OverflowError, fmt::format("integer out of range for {}", type_label));
  }
  return static_cast<Int>(wide);
}

// The length of a sequence that items are read from; TypeError for anything else.
Py_ssize_t sequence_length(PyObject* value) {
  if (PySequence_Check(value) == 0) raise_cannot_convert(value, "Sequence");
  const Py_ssize_t length = PySequence_Size(value);
  if (length < 0) raise_current();
  return length;
}

// Copies a one-dimensional contiguous buffer of unsigned bytes in one block. False (and
// nothing set) when the object exposes no such buffer.
bool copy_byte_buffer(PyObject* value, std::vector<std::uint8_t>& out) {
  if (PyObject_CheckBuffer(value) == 0) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  const std::string_view format = view.format != nullptr ? view.format : "B";
  const bool unsigned_bytes = format == "B" || format == "@B" || format == "=B" || format == "<B" || format == ">B";
  const bool usable = unsigned_bytes && view.itemsize == 1 && view.ndim == 1 &&
                      (view.strides == nullptr || view.strides[0] == 1 || view.len <= 1);
  if (usable) {
    const auto* begin = static_cast<const std::uint8_t*>(view.buf);
    out.assign(begin, begin + view.len);
  }
  PyBuffer_Release(&view);
  return usable;
}

// An integer of any size, as the caller gave it: its value when it fits in 64 bits, else only
// its sign.
struct WideInteger {
  PyRef object;
  std::optional<long long> value;
  int sign = 0;  // of a value beyond 64 bits
};

WideInteger read_wide_integer(PyObject* value) {
  if (PyIndex_Check(value) == 0) raise_cannot_convert(value, "int");
  WideInteger out{checked(PyNumber_Index(value)), std::nullopt, 0};
  int overflow = 0;
  const long long wide = PyLong_AsLongLongAndOverflow(out.object.get(), &overflow);
  if (wide == -1 && PyErr_Occurred() != nullptr) raise_current();
  if (overflow == 0) {
    out.value = wide;
  } else {
    out.sign = overflow;
  }
  return out;
}

// As read_wide_integer; a TypeError names the value.
WideInteger read_named_integer(PyObject* value, ValueName name) {
  try {
    return read_wide_integer(value);
  } catch (const PythonError&) {
    if (name.is_argument) {
      rewrap_type_error(fmt::format("argument '{}'", name.text));
    } else {
      rewrap_type_error(name.text);
    }
    throw;
  }
}

// The integer's digits for a message; a huge one (a stray hash, a byte string read as a number)
// is cut short with its length.
std::string integer_text(const WideInteger& integer) {
  if (integer.value) return std::to_string(*integer.value);
  constexpr std::size_t kShownDigits = 24;
  const PyRef text = PyRef::steal(PyObject_Str(integer.object.get()));
  if (!text) {
    // More digits than the interpreter converts to text.
    PyErr_Clear();
    return integer.sign < 0 ? "a negative integer of thousands of digits" : "an integer of thousands of digits";
  }
  std::string digits = to_string(text.get());
  const std::string sign = digits.front() == '-' ? "-" : "";
  digits.erase(0, sign.size());
  if (digits.size() > kShownDigits) {
    digits = fmt::format("{}… ({} digits)", digits.substr(0, kShownDigits), digits.size());
  }
  return sign + digits;
}

// The unit in which a count too large for whole seconds would be whole seconds, if any: the
// finest of milliseconds, microseconds and nanoseconds that brings it into range.
std::optional<std::string_view> unit_as_seconds(long long count) {
  constexpr std::pair<long long, std::string_view> kUnits[] = {
      {1'000, "milliseconds"}, {1'000'000, "microseconds"}, {1'000'000'000, "nanoseconds"}};
  for (const auto& [per_second, unit] : kUnits) {
    const long long seconds = count / per_second;
    if (seconds >= std::numeric_limits<std::int32_t>::min() && seconds <= std::numeric_limits<std::int32_t>::max()) {
      return unit;
    }
  }
  return std::nullopt;
}

}  // namespace

std::int32_t to_i32(PyObject* value) { return to_integer<std::int32_t>(value, "i32"); }
std::uint32_t to_u32(PyObject* value) { return to_integer<std::uint32_t>(value, "u32"); }
std::uint8_t to_u8(PyObject* value) { return to_integer<std::uint8_t>(value, "u8"); }

std::int32_t to_stamp_seconds(PyObject* value, ValueName name) {
  const WideInteger seconds = read_named_integer(value, name);
  if (seconds.value && *seconds.value >= std::numeric_limits<std::int32_t>::min() &&
      *seconds.value <= std::numeric_limits<std::int32_t>::max()) {
    return static_cast<std::int32_t>(*seconds.value);
  }
  constexpr std::string_view kExpected = "whole seconds from -2147483648 to 2147483647";
  const std::optional<std::string_view> unit = seconds.value ? unit_as_seconds(*seconds.value) : std::nullopt;
  raise(PyExc_OverflowError,
        unit ? fmt::format("{} {} is out of range: is it in {}? Expected {}.", name.text, integer_text(seconds), *unit,
                           kExpected)
             : fmt::format("{} {} is out of range: expected {}.", name.text, integer_text(seconds), kExpected));
}

std::uint32_t to_nanoseconds(PyObject* value, ValueName name) {
  // Read whole first, so that every count of a second or more gets the same answer, however
  // large it is.
  const WideInteger nanoseconds = read_named_integer(value, name);
  const bool negative = nanoseconds.value ? *nanoseconds.value < 0 : nanoseconds.sign < 0;
  if (negative) {
    raise(PyExc_OverflowError, fmt::format("{} {} is out of range: expected nanoseconds from 0 to 999999999",
                                           name.text, integer_text(nanoseconds)));
  }
  if (!nanoseconds.value || *nanoseconds.value >= 1'000'000'000) {
    raise(PyExc_ValueError,
          fmt::format("{} must be below 1000000000 (got {}): whole seconds belong in the seconds "
                      "(divmod(stamp_ns, 1_000_000_000) splits a stamp in nanoseconds into both)",
                      name.text, integer_text(nanoseconds)));
  }
  return static_cast<std::uint32_t>(*nanoseconds.value);
}

double to_f64(PyObject* value) {
  const bool convertible = PyFloat_Check(value) || PyIndex_Check(value) != 0 ||
                           PyType_GetSlot(Py_TYPE(value), Py_nb_float) != nullptr;
  if (!convertible) raise_cannot_convert(value, "float");
  const double result = PyFloat_AsDouble(value);
  if (result == -1.0 && PyErr_Occurred() != nullptr) raise_current();
  return result;
}

bool to_bool(PyObject* value) {
  if (PyBool_Check(value)) return value == Py_True;
  if (PyObject_TypeCheck(value, &PyBoolArrType_Type)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) raise_current();
    return truth != 0;
  }
  raise_cannot_convert(value, "bool");
}

std::string to_string(PyObject* value) {
  if (!PyUnicode_Check(value)) raise_cannot_convert(value, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) raise_current();
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_filesystem_path(PyObject* value) {
  PyRef path = PyRef::borrow(value);
  if (!PyUnicode_Check(value)) {
    // A path object stands for the name its __fspath__ gives; bytes themselves are no path
    // object and stay refused.
    const bool path_like = !PyBytes_Check(value) && !PyByteArray_Check(value) &&
                           PyObject_HasAttrString(value, "__fspath__") != 0;
    if (!path_like) raise_cannot_convert(value, "str");
    path = checked(PyOS_FSPath(value));
  }
  // A str is encoded as open() would encode it; bytes from a path object are the name already.
  const PyRef encoded =
      PyUnicode_Check(path.get()) ? checked(PyUnicode_EncodeFSDefault(path.get())) : std::move(path);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) != 0) raise_current();
  return std::string(data, static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> to_byte_vector(PyObject* value) {
  std::vector<std::uint8_t> out;
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) != 0) raise_current();
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
    out.assign(begin, begin + size);
    return out;
  }
  if (PyByteArray_Check(value)) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(value));
    out.assign(begin, begin + PyByteArray_Size(value));
    return out;
  }
  if (PyUnicode_Check(value)) raise_cannot_convert(value, "bytes");
  // An array of unsigned bytes gives the same vector as reading it item by item, in one copy.
  if (copy_byte_buffer(value, out)) return out;
  const Py_ssize_t length = sequence_length(value);
  out.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    const PyRef item = checked(PySequence_GetItem(value, i));
    out.push_back(to_u8(item.get()));
  }
  return out;
}

std::vector<double> to_float_list(PyObject* value) {
  if (PyUnicode_Check(value)) raise_cannot_convert(value, "list[float]");
  const Py_ssize_t length = sequence_length(value);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    const PyRef item = checked(PySequence_GetItem(value, i));
    out.push_back(to_f64(item.get()));
  }
  return out;
}

void to_float_array(PyObject* value, double* out, std::size_t count, std::string_view name,
                    std::string_view content) {
  const Py_ssize_t length = sequence_length(value);
  if (static_cast<std::size_t>(length) != count) {
    std::string message = fmt::format("expected a sequence of length {} (got {})", count, length);
    if (!name.empty()) message += fmt::format(" for {}: {}", name, content);
    raise(PyExc_ValueError, message);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const PyRef item = checked(PySequence_GetItem(value, static_cast<Py_ssize_t>(i)));
    out[i] = to_f64(item.get());
  }
}

void require_list(PyObject* value) {
  if (!PyList_Check(value)) raise_cannot_convert(value, "list");
}

}  // namespace ostrel_py
