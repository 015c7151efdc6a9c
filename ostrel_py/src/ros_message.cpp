#include "ros_message.hpp"

#include "convert.hpp"
#include "python_error.hpp"

namespace ostrel_py {

PyRef attribute(PyObject* object, const char* name) { return checked(PyObject_GetAttrString(object, name)); }

RosStamp read_stamp(PyObject* stamp) {
  RosStamp out;
  out.sec = to_stamp_seconds(attribute(stamp, "sec").get(), field_name("header.stamp.sec"));
  out.nanosec = to_nanoseconds(attribute(stamp, "nanosec").get(), field_name("header.stamp.nanosec"));
  return out;
}

RosHeader read_header(PyObject* message) {
  const PyRef header = attribute(message, "header");
  RosHeader out;
  out.stamp = read_stamp(attribute(header.get(), "stamp").get());
  out.frame_id = convert_field("header.frame_id", [&] { return to_string(attribute(header.get(), "frame_id").get()); });
  return out;
}

}  // namespace ostrel_py
