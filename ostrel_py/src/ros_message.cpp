/*
 * Reads ROS message fields by attribute name. A missing attribute becomes MissingAttribute
 * carrying its dotted path, so that read_message can replace the host's AttributeError with one
 * that says what the method takes.
 */
#include "ros_message.hpp"

#include <cstring>

#include <fmt/format.h>

#include "convert.hpp"

namespace ostrel_py {

PyRef attribute(PyObject* object, const char* path) {
  // Only the part after the last dot is looked up on `object`, while the full path is kept for the
  // message. For example, "header.stamp.sec" reads `sec`.
  const char* last_dot = std::strrchr(path, '.');
  PyObject* value = PyObject_GetAttrString(object, last_dot != nullptr ? last_dot + 1 : path);
  if (value != nullptr) return PyRef::steal(value);
  // The host's AttributeError stays pending. raise_missing_attribute later fetches its text as
  // part of the new message.
  if (PyErr_ExceptionMatches(PyExc_AttributeError) != 0) throw MissingAttribute(path);
  raise_current();
}

RosHeader read_header(PyObject* message) {
  const PyRef header = attribute(message, "header");
  const PyRef stamp = attribute(header.get(), "header.stamp");
  RosHeader out;
  out.stamp.sec = to_stamp_seconds(attribute(stamp.get(), "header.stamp.sec").get(), field_name("header.stamp.sec"));
  out.stamp.nanosec =
      to_nanoseconds(attribute(stamp.get(), "header.stamp.nanosec").get(), field_name("header.stamp.nanosec"));
  out.frame_id =
      convert_field("header.frame_id", [&] { return to_string(attribute(header.get(), "header.frame_id").get()); });
  return out;
}

void raise_missing_attribute(PyObject* message, const RosMessageForm& form, const MissingAttribute& missing) {
  const std::string host = error_text(fetch_error());
  raise(PyExc_AttributeError,
        fmt::format("{}() takes a ROS {} message object and reads it through its attributes: {}. The {} given has no "
                    "{} ({}). {}",
                    form.method, form.type, form.attributes, type_name(message), missing.path(), host, form.elsewhere));
}

}  // namespace ostrel_py
