#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "python.hpp"

// Conversions of Python values into the records' field types. Each throws PythonError with
// the host's exception: TypeError for a value of the wrong type, OverflowError for an integer
// out of range, ValueError for a sequence of the wrong length.
namespace ostrel_py {

// Integers, and anything with __index__ (NumPy integers). Anything else: TypeError
// "'{}' object cannot be converted to 'int'".
std::int32_t to_i32(PyObject* value);
std::uint32_t to_u32(PyObject* value);
std::uint8_t to_u8(PyObject* value);

// How a refusal names the value it refuses: a method's argument, or a key or attribute inside
// one. A TypeError about an argument reads "argument '<text>': …", about a field "<text>: …".
struct ValueName {
  std::string_view text;  // "timestamp_sec", "header.stamp.nanosec"
  bool is_argument;
};
constexpr ValueName argument_name(std::string_view name) { return {name, true}; }
constexpr ValueName field_name(std::string_view path) { return {path, false}; }

// The whole seconds of a stamp: an integer that fits in i32. Out of range: OverflowError
// "<name> <value> is out of range", asking whether it is in milliseconds, microseconds or
// nanoseconds when it fits as whole seconds in one of them.
std::int32_t to_stamp_seconds(PyObject* value, ValueName name);

// The nanoseconds of a stamp: an integer of 0 … 999,999,999. A count of a second or more
// (however large) would move the stamp by whole seconds, which the seconds carry: ValueError
// "<name> must be below 1000000000 (got …)". A negative one: OverflowError
// "<name> <value> is out of range".
std::uint32_t to_nanoseconds(PyObject* value, ValueName name);

// Floats, integers and anything with a float conversion (NumPy scalars). Anything else:
// TypeError "'{}' object cannot be converted to 'float'".
double to_f64(PyObject* value);

// A Python bool or a NumPy boolean; nothing else (not the integers 0 and 1).
bool to_bool(PyObject* value);

// A Python str, as UTF-8.
std::string to_string(PyObject* value);

// A Python str or path object (os.PathLike) naming a file, as the file system sees it: encoded
// as Python's open() encodes it (the filesystem encoding), so that a name read from os.listdir
// that is no UTF-8 is accepted. A NUL inside is kept. Plain bytes are refused.
std::string to_filesystem_path(PyObject* value);

// bytes and bytearray copied whole; any other sequence of integers 0..255 read item by item.
// A str is refused.
std::vector<std::uint8_t> to_byte_vector(PyObject* value);

// Any sequence of float-convertible items, of any length. A str is refused.
std::vector<double> to_float_list(PyObject* value);

// A sequence of exactly `count` float-convertible items:
// ValueError "expected a sequence of length {} (got {})" otherwise; with a `name`, the message
// goes on " for <name>: <content>" (what the values are, in which order).
void to_float_array(PyObject* value, double* out, std::size_t count, std::string_view name = {},
                    std::string_view content = {});

template <std::size_t N>
std::array<double, N> to_float_array(PyObject* value) {
  std::array<double, N> out{};
  to_float_array(value, out.data(), N);
  return out;
}

// A list or a list subclass; TypeError otherwise.
void require_list(PyObject* value);

}  // namespace ostrel_py
