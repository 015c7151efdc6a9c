#include "cloud_input.hpp"

#include <bit>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "convert.hpp"
#include "numpy_api.hpp"
#include "ostrel_core/numeric.hpp"
#include "py_ref.hpp"
#include "python_error.hpp"
#include "ros_message.hpp"
#include "tovara/cloud_decoding.hpp"
#include "tovara/cloud_reader.hpp"
#include "tovara/field_conversion.hpp"

namespace ostrel_py {

namespace {

using ostrel_core::PointCloud2Field;
using ostrel_core::PointCloudMessage;

constexpr RosMessageForm kPointCloud2Message{
    "add_pointcloud2_ros", "sensor_msgs/msg/PointCloud2",
    "header.stamp.sec, header.stamp.nanosec, header.frame_id, height, width, fields (each with name, offset, "
    "datatype and count), is_bigendian, point_step, row_step, is_dense and data",
    "A PointCloud2-shaped dict, a NumPy array or a list of points goes to add_pointcloud()"};

constexpr const char* kFormError = "cloud must be a PointCloud2 dict, numpy array (Nx4/Nx5), or list of points";
constexpr const char* kArrayColumnsError = "Array must have 4 or 5 columns: [x, y, z, t] or [x, y, z, intensity, t]";
constexpr const char* kListColumnsError = "Each point must have 4 or 5 values: [x, y, z, t] or [x, y, z, intensity, t]";

// A scan is the span of its point times; without times every point has the time 0, and a cloud
// whose last point time is not above 0 has no span, so it would be taken and never answered.
constexpr const char* kArrayWithoutTimes =
    "An Nx3 array [x, y, z] carries no point times, and a cloud without them never gives a result: give Nx4 "
    "[x, y, z, t] or Nx5 [x, y, z, intensity, t] columns, t each point's time in nanoseconds after "
    "timestamp_sec/timestamp_nanosec (float32, like the other columns)";
constexpr const char* kListWithoutTimes =
    "Points of 3 values [x, y, z] carry no point times, and a cloud without them never gives a result: give "
    "points of 4 values [x, y, z, t] or 5 values [x, y, z, intensity, t], t the point's time in nanoseconds "
    "after timestamp_sec/timestamp_nanosec";

// The synthetic layout of array and list input: x, y, z, intensity as float32, then the time
// offset in nanoseconds as uint32.
constexpr std::uint32_t kSyntheticPointStep = 20;
constexpr std::uint8_t kFloat32 = 7;
constexpr std::uint8_t kUInt32 = 6;

// row_step (20·N) is a u32: more points do not fit in one message.
constexpr std::size_t kMaxSyntheticPoints = std::numeric_limits<std::uint32_t>::max() / kSyntheticPointStep;

std::vector<PointCloud2Field> synthetic_fields() {
  return {{"x", 0, kFloat32, 1},
          {"y", 4, kFloat32, 1},
          {"z", 8, kFloat32, 1},
          {"intensity", 12, kFloat32, 1},
          {"t", 16, kUInt32, 1}};
}

// Packs points in the synthetic layout, little-endian, one 20-byte record after another,
// into a block sized for all of them at the start.
class SyntheticWriter {
 public:
  explicit SyntheticWriter(std::size_t points) : data_(points * kSyntheticPointStep) {}

  void point(float x, float y, float z, float intensity, std::uint32_t t) {
    const std::uint32_t words[] = {std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y),
                                   std::bit_cast<std::uint32_t>(z), std::bit_cast<std::uint32_t>(intensity), t};
    static_assert(sizeof words == kSyntheticPointStep);
    std::uint8_t* record = data_.data() + written_;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(record, words, sizeof words);  // the words' bytes are little-endian already
    } else {
      std::size_t at = 0;
      for (const std::uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8) record[at++] = static_cast<std::uint8_t>(word >> shift);
      }
    }
    written_ += kSyntheticPointStep;
  }

  // The records written; every point the writer was made for must have been written.
  std::vector<std::uint8_t> take() { return std::move(data_); }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t written_ = 0;
};

void require_point_count(std::size_t points) {
  if (points > kMaxSyntheticPoints) {
    raise(PyExc_ValueError,
          fmt::format("cloud has {} points; one message holds at most {}", points, kMaxSyntheticPoints));
  }
}

PointCloudMessage synthetic_message(std::int32_t sec, std::uint32_t nanosec, std::size_t points,
                                    std::vector<std::uint8_t> data) {
  PointCloud2Parts parts;
  parts.stamp_sec = sec;
  parts.stamp_nanosec = nanosec;
  parts.height = 1;
  parts.width = static_cast<std::uint32_t>(points);
  parts.is_bigendian = false;
  parts.point_step = kSyntheticPointStep;
  parts.row_step = static_cast<std::uint32_t>(points * kSyntheticPointStep);
  parts.is_dense = true;
  parts.fields = synthetic_fields();
  parts.data = std::move(data);
  return build_pointcloud2_record(std::move(parts));
}

// ---- dictionary form ----------------------------------------------------------------------

// cloud[key] of the top-level dict; ValueError "Missing '{key}' field" when absent.
PyRef dict_field(PyObject* dict, const char* key) {
  const PyRef name = checked(PyUnicode_FromString(key));
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  if (value == nullptr) {
    if (PyErr_Occurred() != nullptr) raise_current();
    raise(PyExc_ValueError, fmt::format("Missing '{}' field", key));
  }
  return PyRef::borrow(value);
}

// object[key] of any subscriptable object; its own error when absent.
PyRef subscript(PyObject* object, const char* key) {
  const PyRef name = checked(PyUnicode_FromString(key));
  return checked(PyObject_GetItem(object, name.get()));
}

// A key of a dict's field entry; `path` ("fields[0].offset") is for attributes.
PyRef entry_key(PyObject* entry, const char* key, const std::string& /*path*/) { return subscript(entry, key); }

// An attribute of a message's field entry, at `path` ("fields[0].offset").
PyRef entry_attribute(PyObject* entry, const char* /*key*/, const std::string& path) {
  return attribute(entry, path.c_str());
}

// The `count` of a field entry, read as `read` reads its other keys or attributes; 1 when the
// entry has none (the error `read` raises then is `absent`).
template <typename Read>
std::uint32_t field_count(PyObject* entry, const std::string& path, Read&& read, PyObject* absent) {
  PyRef count;
  try {
    count = read(entry, "count", path);
  } catch (const PythonError&) {
    if (PyErr_ExceptionMatches(absent) == 0) throw;
    PyErr_Clear();
    return 1;
  }
  return to_u32(count.get());
}

// A field's datatype, its PointCloud2 code. A value of another type, or beyond a byte, is refused
// (TypeError, OverflowError) naming the field and what the code is; a datatype's name ("FLOAT32")
// with the code that stands for it.
std::uint8_t field_datatype(PyObject* value, const std::string& named) {
  try {
    return to_u8(value);
  } catch (const PythonError&) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) == 0 && PyErr_ExceptionMatches(PyExc_OverflowError) == 0) throw;
    const FetchedError error = fetch_error();
    std::string code = ", such as 7 for FLOAT32";
    if (PyUnicode_Check(value)) {
      std::string given = to_string(value);
      for (char& c : given) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (std::uint8_t known = 1; known <= 8; ++known) {
        if (tovara::datatype_name(known) == given) code = fmt::format(": {} for \"{}\"", known, to_string(value));
      }
    }
    raise(error.type.get(), fmt::format("{}: {}: give the datatype as its PointCloud2 code, an integer from 1 (INT8) to "
                                        "8 (FLOAT64){}",
                                        named, error_text(error), code));
  }
}

// The entries of a `fields` list; an entry without `count` has one value. A value of the wrong
// type is named by its place and its field: "fields[0].datatype (field "x")".
template <typename Read>
std::vector<PointCloud2Field> read_fields(PyObject* fields, Read&& read, PyObject* absent) {
  require_list(fields);
  std::vector<PointCloud2Field> out;
  for (Py_ssize_t i = 0; i < PyList_Size(fields); ++i) {
    const PyRef entry = PyRef::borrow(PyList_GetItem(fields, i));
    if (!entry) raise_current();
    const auto path = [&](const char* key) { return fmt::format("fields[{}].{}", i, key); };
    PointCloud2Field field;
    const std::string name_path = path("name");
    field.name = convert_field(name_path, [&] { return to_string(read(entry.get(), "name", name_path).get()); });
    const auto named = [&](const std::string& at) { return fmt::format("{} (field \"{}\")", at, field.name); };
    const std::string offset_path = path("offset");
    field.offset =
        convert_field(named(offset_path), [&] { return to_u32(read(entry.get(), "offset", offset_path).get()); });
    const std::string datatype_path = path("datatype");
    field.datatype = field_datatype(read(entry.get(), "datatype", datatype_path).get(), named(datatype_path));
    const std::string count_path = path("count");
    field.count = convert_field(named(count_path), [&] { return field_count(entry.get(), count_path, read, absent); });
    out.push_back(std::move(field));
  }
  return out;
}

// The values after the header, each read with `value(name)`, in the message's order: that order
// decides which fault of a message with several is told. The field entries' keys or attributes are
// read with `entry`, which raises `absent` for one that is not there.
template <typename Value, typename Entry>
void read_after_header(PointCloud2Parts& parts, Value&& value, Entry&& entry, PyObject* absent) {
  parts.height = to_u32(value("height").get());
  parts.width = to_u32(value("width").get());
  parts.is_bigendian = to_bool(value("is_bigendian").get());
  parts.point_step = to_u32(value("point_step").get());
  parts.row_step = to_u32(value("row_step").get());
  parts.is_dense = to_bool(value("is_dense").get());
  parts.fields = read_fields(value("fields").get(), entry, absent);
  parts.data = to_byte_vector(value("data").get());
}

PointCloudMessage convert_dict(PyObject* cloud) {
  PointCloud2Parts parts;
  const PyRef header = dict_field(cloud, "header");
  const PyRef stamp = subscript(header.get(), "stamp");
  parts.stamp_sec = to_stamp_seconds(subscript(stamp.get(), "sec").get(), field_name("header.stamp.sec"));
  parts.stamp_nanosec = to_nanoseconds(subscript(stamp.get(), "nanosec").get(), field_name("header.stamp.nanosec"));
  read_after_header(parts, [&](const char* key) { return dict_field(cloud, key); }, entry_key, PyExc_KeyError);
  // The header's frame_id is not part of the dictionary form.
  return build_pointcloud2_record(std::move(parts));
}

// Names each in double quotes, separated by a comma and a space; in brackets, as the decoder's
// missing-fields error lists them: ["x", "y"]. A long field list is cut short, so that the
// message stays readable.
template <typename Names>
std::string quoted_names(const Names& names, bool brackets = true) {
  constexpr std::size_t kShown = 16;
  std::string text = brackets ? "[" : "";
  std::size_t shown = 0;
  for (const auto& name : names) {
    if (shown == kShown) {
      text += fmt::format(", ... ({} more)", std::size(names) - kShown);
      break;
    }
    if (shown++ > 0) text += ", ";
    text += fmt::format("\"{}\"", name);
  }
  return brackets ? text + "]" : text;
}

// ---- array form ---------------------------------------------------------------------------

bool is_float32_matrix(PyObject* cloud) {
  if (!PyArray_Check(cloud)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(cloud);
  return PyArray_NDIM(array) == 2 && PyArray_TYPE(array) == NPY_FLOAT32;
}

PointCloudMessage convert_array(PyObject* cloud, const CloudStamp& stamp, PointTimes& times) {
  if (!stamp.sec) raise(PyExc_ValueError, "timestamp_sec required for numpy array input");
  if (!stamp.nanosec) raise(PyExc_ValueError, "timestamp_nanosec required for numpy array input");
  auto* array = reinterpret_cast<PyArrayObject*>(cloud);
  const npy_intp rows = PyArray_DIM(array, 0);
  const npy_intp columns = PyArray_DIM(array, 1);
  if (columns < 3 || columns > 5) {
    raise(PyExc_ValueError, fmt::format("{} (got {} columns)", kArrayColumnsError, columns));
  }
  const auto points = static_cast<std::size_t>(rows);
  require_point_count(points);
  // An empty cloud has no span either; refused as an empty list is.
  if (rows == 0) raise(PyExc_ValueError, "Point array cannot be empty");
  if (columns == 3) raise(PyExc_ValueError, kArrayWithoutTimes);

  // Read in place through the strides: views of any layout, unaligned data and the
  // non-native byte order all give the values the caller sees.
  const char* base = PyArray_BYTES(array);
  const npy_intp row_stride = PyArray_STRIDE(array, 0);
  const npy_intp column_stride = PyArray_STRIDE(array, 1);
  const bool swapped = PyArray_ISBYTESWAPPED(array);
  const auto element = [&](npy_intp r, npy_intp c) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, base + r * row_stride + c * column_stride, sizeof bits);
    if (swapped) bits = __builtin_bswap32(bits);
    return std::bit_cast<float>(bits);
  };

  SyntheticWriter writer(points);
  for (npy_intp r = 0; r < rows; ++r) {
    const float intensity = columns == 5 ? element(r, 3) : 0.0f;
    const float t = element(r, columns - 1);
    times.add(t);
    writer.point(element(r, 0), element(r, 1), element(r, 2), intensity, ostrel_core::saturating_cast<std::uint32_t>(t));
  }
  return synthetic_message(*stamp.sec, *stamp.nanosec, points, writer.take());
}

// The names of a structured array's fields ("x", "y", ...); none for an array of plain numbers.
std::optional<std::vector<std::string>> structured_field_names(PyObject* dtype) {
  const PyRef names = checked(PyObject_GetAttrString(dtype, "names"));
  if (names.get() == Py_None) return std::nullopt;
  const Py_ssize_t count = PySequence_Size(names.get());
  if (count < 0) raise_current();
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < count; ++i) out.push_back(to_string(checked(PySequence_GetItem(names.get(), i)).get()));
  return out;
}

// The form error with what was given instead: an array says what it lacks (a float64 array
// is the usual slip, a structured array as a driver's points come the next), anything else names
// its type.
[[noreturn]] void raise_form_error(PyObject* cloud) {
  if (!PyArray_Check(cloud)) raise(PyExc_ValueError, fmt::format("{}, not {}", kFormError, type_name(cloud)));
  const PyRef array_dtype = checked(PyObject_GetAttrString(cloud, "dtype"));
  if (const std::optional<std::vector<std::string>> fields = structured_field_names(array_dtype.get())) {
    // Its records are no numbers that a cast could convert: the columns must be taken apart.
    raise(PyExc_ValueError,
          fmt::format("{}: a structured numpy array (fields {}) is none of these, and .astype(numpy.float32) cannot "
                      "convert it. Take its fields apart into the columns of an Nx4 or Nx5 float32 array: "
                      "numpy.lib.recfunctions.structured_to_unstructured(cloud[['x', 'y', 'z', 'intensity', 't']], "
                      "dtype=numpy.float32), with t each point's time in nanoseconds after timestamp_sec/"
                      "timestamp_nanosec; or give its bytes as a PointCloud2 dict whose fields name each field's "
                      "offset and datatype",
                      kFormError, quoted_names(*fields, false)));
  }
  auto* array = reinterpret_cast<PyArrayObject*>(cloud);
  std::string needs;
  if (PyArray_NDIM(array) != 2) needs = fmt::format("two dimensions, not {}", PyArray_NDIM(array));
  if (PyArray_TYPE(array) != NPY_FLOAT32) {
    const PyRef dtype_text = checked(PyObject_Str(array_dtype.get()));
    if (!needs.empty()) needs += ", and ";
    needs += fmt::format("dtype float32, not {} (convert it with .astype(numpy.float32))", to_string(dtype_text.get()));
  }
  raise(PyExc_ValueError, fmt::format("{}: a numpy array needs {}", kFormError, needs));
}

// ---- list form ----------------------------------------------------------------------------

PyRef list_item(PyObject* list, Py_ssize_t index) {
  PyObject* item = PyList_GetItem(list, index);
  if (item == nullptr) raise_current();
  return PyRef::borrow(item);
}

float list_float(PyObject* row, Py_ssize_t index) {
  return ostrel_core::narrow_to_float(to_f64(list_item(row, index).get()));
}

// An integer 0..u32::MAX is taken exactly; anything else goes through a double, clamped and
// truncated (NaN: 0); a value that is not even a number fails.
std::uint32_t list_time(PyObject* value, PointTimes& times) {
  // What is no integer at all goes the double's way at once, without the failed integer
  // conversion raising and clearing an error for every point.
  if (PyIndex_Check(value) != 0) {
    try {
      const std::uint32_t t = to_u32(value);
      times.add(t);
      return t;
    } catch (const PythonError&) {
      PyErr_Clear();
    }
  }
  const double t = to_f64(value);
  times.add(t);
  return ostrel_core::saturating_cast<std::uint32_t>(t);
}

PointCloudMessage convert_list(PyObject* cloud, const CloudStamp& stamp, PointTimes& times) {
  if (!stamp.sec) raise(PyExc_ValueError, "timestamp_sec required for list input");
  if (!stamp.nanosec) raise(PyExc_ValueError, "timestamp_nanosec required for list input");
  const Py_ssize_t rows = PyList_Size(cloud);
  if (rows == 0) raise(PyExc_ValueError, "Point list cannot be empty");
  const auto points = static_cast<std::size_t>(rows);
  require_point_count(points);

  const PyRef first = list_item(cloud, 0);
  require_list(first.get());
  const Py_ssize_t columns = PyList_Size(first.get());
  if (columns < 3 || columns > 5) {
    raise(PyExc_ValueError, fmt::format("{} (the first point has {})", kListColumnsError, columns));
  }
  const Py_ssize_t time_column = columns == 5 ? 4 : 3;
  if (columns == 3) raise(PyExc_ValueError, kListWithoutTimes);

  SyntheticWriter writer(points);
  for (Py_ssize_t r = 0; r < rows; ++r) {
    const PyRef row = list_item(cloud, r);
    require_list(row.get());
    if (const Py_ssize_t values = PyList_Size(row.get()); values != columns) {
      raise(PyExc_ValueError,
            fmt::format("All points must have the same number of fields (point {} has {}, the first {})", r, values,
                        columns));
    }
    const float x = list_float(row.get(), 0);
    const float y = list_float(row.get(), 1);
    const float z = list_float(row.get(), 2);
    const float intensity = columns == 5 ? list_float(row.get(), 3) : 0.0f;
    const std::uint32_t t = list_time(list_item(row.get(), time_column).get(), times);
    writer.point(x, y, z, intensity, t);
  }
  return synthetic_message(*stamp.sec, *stamp.nanosec, points, writer.take());
}

// ---- decodability ------------------------------------------------------------------------

// The declared size against the data.
std::string size_detail(const PointCloudMessage& message) {
  std::uint64_t points = 0;
  std::uint64_t bytes = 0;
  const bool overflows = __builtin_mul_overflow(std::uint64_t{message.width}, std::uint64_t{message.height}, &points) ||
                         __builtin_mul_overflow(points, std::uint64_t{message.point_step}, &bytes);
  const std::string declared =
      fmt::format("width {} * height {} * point_step {}", message.width, message.height, message.point_step);
  if (overflows) return fmt::format(" It declares {} bytes, more than any data can hold.", declared);
  return fmt::format(" It declares {} = {} bytes, and its data holds {}.", declared, bytes, message.data.size());
}

// Where a cloud came from, for the advice of a refusal: arrays and lists arrive in one fixed
// layout (x, y, z, intensity, t), that of Ouster points; a PointCloud2 in the caller's own.
enum class CloudForm : std::uint8_t { PointCloud2, Points };

void require_decodable(const PointCloudMessage& message, ostrel_core::LidarVendor vendor, CloudForm form) {
  try {
    tovara::check_decodable(vendor, message);
    return;
  } catch (const tovara::CloudDecodeError& error) {
    const std::string_view name = ostrel_core::lidar_vendor_name(vendor);
    const std::string_view what = error.what();
    std::string text = fmt::format("Cannot decode the cloud as {} points: {}", name, what);
    if (!what.ends_with('.')) text += '.';
    if (error.kind() == tovara::CloudDecodeError::Kind::LengthMismatch) text += size_detail(message);
    const tovara::VendorFields fields = tovara::vendor_fields(vendor);
    text += fmt::format(" The {} layout needs the fields {}", name, quoted_names(fields.required));
    if (!fields.optional.empty()) text += fmt::format(", and {} when present", quoted_names(fields.optional, false));
    std::vector<std::string_view> present;
    present.reserve(message.fields.size());
    for (const auto& field : message.fields) present.emplace_back(field.name);
    text += present.empty() ? std::string("; the cloud has no fields.")
                            : fmt::format("; the cloud has {}.", quoted_names(present));
    if (form == CloudForm::Points && vendor != ostrel_core::LidarVendor::Ouster) {
      text += fmt::format(
          " Arrays and lists of points carry the fields x, y, z, intensity and t, which the {} layout does not "
          "read: create the handle with device_specific_pointcloud2=False to decode them.",
          name);
    }
    raise(PyExc_ValueError, text);
  }
}

}  // namespace

PointCloudMessage decodable_cloud_input(PyObject* cloud, const CloudStamp& stamp, ostrel_core::LidarVendor vendor,
                                        PointTimes* times) {
  PointCloudMessage message = convert_cloud_input(cloud, stamp, times);
  // Only a dict is read as the caller laid it out; arrays and lists have the fixed layout.
  require_decodable(message, vendor, PyDict_Check(cloud) ? CloudForm::PointCloud2 : CloudForm::Points);
  return message;
}

PointCloudMessage decodable_ros_cloud(PyObject* cloud, ostrel_core::LidarVendor vendor) {
  PointCloudMessage message = convert_ros_cloud(cloud);
  require_decodable(message, vendor, CloudForm::PointCloud2);
  return message;
}

CloudStamp convert_cloud_timestamps(PyObject* timestamp_sec, PyObject* timestamp_nanosec) {
  CloudStamp stamp;
  if (timestamp_sec != nullptr && timestamp_sec != Py_None) {
    stamp.sec = to_stamp_seconds(timestamp_sec, argument_name("timestamp_sec"));
  }
  if (timestamp_nanosec != nullptr && timestamp_nanosec != Py_None) {
    stamp.nanosec = to_nanoseconds(timestamp_nanosec, argument_name("timestamp_nanosec"));
  }
  return stamp;
}

PointCloudMessage convert_cloud_input(PyObject* cloud, const CloudStamp& stamp, PointTimes* times) {
  PointTimes unwanted;
  PointTimes& told = times != nullptr ? *times : unwanted;
  if (PyDict_Check(cloud)) {
    PointCloudMessage message = convert_dict(cloud);
    if (stamp.sec || stamp.nanosec) {
      // Ignored, they would let a header left unset pass for the stamp the caller meant.
      raise(PyExc_ValueError,
            fmt::format("timestamp_sec and timestamp_nanosec are for arrays and lists: a PointCloud2 dict carries its "
                        "own stamp, and its header.stamp ({} s {} ns{}) is the one that counts. Set header.stamp to the "
                        "time of the scan's start and leave the arguments out",
                        message.stamp_sec, message.stamp_nanosec,
                        message.stamp_sec == 0 && message.stamp_nanosec == 0 ? ", which looks unset" : ""));
    }
    return message;
  }
  if (is_float32_matrix(cloud)) return convert_array(cloud, stamp, told);
  if (PyList_Check(cloud)) return convert_list(cloud, stamp, told);
  raise_form_error(cloud);
}

PointCloudMessage convert_ros_cloud(PyObject* cloud) {
  return read_message(cloud, kPointCloud2Message, [&] {
    PointCloud2Parts parts;
    RosHeader header = read_header(cloud);
    parts.stamp_sec = header.stamp.sec;
    parts.stamp_nanosec = header.stamp.nanosec;
    parts.frame_id = std::move(header.frame_id);
    read_after_header(parts, [&](const char* name) { return attribute(cloud, name); }, entry_attribute,
                      PyExc_AttributeError);
    return build_pointcloud2_record(std::move(parts));
  });
}

PointCloudMessage build_pointcloud2_record(PointCloud2Parts parts) {
  PointCloudMessage message;
  message.seq = 0;
  message.stamp_sec = parts.stamp_sec;
  message.stamp_nanosec = parts.stamp_nanosec;
  message.frame_id = std::move(parts.frame_id);
  message.width = parts.width;
  message.height = parts.height;
  message.fields = std::move(parts.fields);
  message.byte_order = parts.is_bigendian ? ostrel_core::ByteOrder::Big : ostrel_core::ByteOrder::Little;
  message.point_step = parts.point_step;
  message.row_step = parts.row_step;
  message.data = std::move(parts.data);
  message.density = parts.is_dense ? ostrel_core::Density::Dense : ostrel_core::Density::Sparse;
  return message;
}

}  // namespace ostrel_py
