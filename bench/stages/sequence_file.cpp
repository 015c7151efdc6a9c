/*
 * Reads a synthetic sequence file. The constructor parses the text header once, line by line up to
 * "end", and then loads the timestamp, gyroscope and accelerometer arrays into memory. Scan data
 * stays on disk: cloud() reopens the file on each call and reads one scan's row into a message
 * built from the header's fields and meta counts. Header and array errors throw std::runtime_error
 * naming the file.
 */
#include "sequence_file.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel_bench {

namespace {

// The first line of the file must equal this text exactly, with no trailing characters.
constexpr const char* kFormatLine = "ostrel-sim-sequence 1";

// Splits nanoseconds into whole seconds and the remainder, e.g. 1'500'000'000 gives {1,
// 500'000'000}.
std::pair<std::int32_t, std::uint32_t> split_stamp(std::int64_t ns) {
  return {static_cast<std::int32_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// A missing key throws, and a value that is not a number makes std::stoul throw.
std::uint32_t meta_count(const std::map<std::string, std::string>& meta, const std::string& key) {
  const auto it = meta.find(key);
  if (it == meta.end()) throw std::runtime_error("sequence file without meta " + key);
  return static_cast<std::uint32_t>(std::stoul(it->second));
}

}  // namespace

SequenceFile::SequenceFile(const std::filesystem::path& path) : path_(path) {
  std::ifstream in(path, std::ios::binary);
  std::map<std::string, std::string> meta;
  std::string line;
  if (!std::getline(in, line) || line != kFormatLine) throw std::runtime_error(path.string() + ": not a sequence file");
  // Lines of any other kind are skipped. Reading stops at the first "end" line or at end of file.
  while (std::getline(in, line) && line != "end") {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "field") {
      ostrel_core::PointCloud2Field field;
      unsigned datatype = 0;
      // The datatype is read as unsigned because reading into a uint8_t with >> would take a
      // single character, not a number.
      words >> field.name >> field.offset >> datatype;
      field.datatype = static_cast<std::uint8_t>(datatype);
      fields_.push_back(field);
    } else if (kind == "array") {
      std::string name, shape;
      ArrayEntry entry;
      // Array lines have the form name dtype shape offset bytes, with the shape written as
      // dimensions joined by 'x', e.g. "100x3".
      words >> name >> entry.dtype >> shape >> entry.offset >> entry.bytes;
      std::istringstream dims(shape);
      for (std::string dim; std::getline(dims, dim, 'x');) entry.shape.push_back(std::stoul(dim));
      // A repeated array name replaces the earlier entry.
      arrays_[name] = entry;
    } else if (kind == "meta") {
      std::string key;
      words >> key;
      std::string value;
      // The meta value is the rest of the line after leading whitespace, so it may contain spaces.
      std::getline(words >> std::ws, value);
      meta[key] = value;
    }
  }
  // Reaching end of file without an "end" line leaves line holding something else, which this
  // rejects.
  if (line != "end") throw std::runtime_error(path.string() + ": sequence header without end");
  width_ = meta_count(meta, "width");
  height_ = meta_count(meta, "height");
  point_step_ = meta_count(meta, "point_step");
  imu_stamp_ns_ = read_array<std::int64_t>("imu_stamp_ns", "<i8");
  imu_gyro_ = read_array<double>("imu_gyro", "<f8");
  imu_accel_ = read_array<double>("imu_accel", "<f8");
  scan_stamp_ns_ = read_array<std::int64_t>("scan_stamp_ns", "<i8");
  scan_last_ns_ = read_array<std::int64_t>("scan_last_ns", "<i8");
}

// Opens the file afresh, seeks to the entry's offset and reads bytes / sizeof(T) elements.
// Trailing bytes short of a whole element are not read. A wrong dtype, a missing name or a short
// read throws.
template <typename T>
std::vector<T> SequenceFile::read_array(const std::string& name, const std::string& dtype) const {
  const auto it = arrays_.find(name);
  if (it == arrays_.end() || it->second.dtype != dtype) {
    throw std::runtime_error(path_.string() + ": no array " + name + " of " + dtype);
  }
  std::vector<T> values(it->second.bytes / sizeof(T));
  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(it->second.offset));
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  if (!in) throw std::runtime_error(path_.string() + ": short array " + name);
  return values;
}

// Gyroscope and accelerometer values are stored flat, three per sample, so sample n uses entries
// 3n to 3n+2. The sample must be below imu_count().
ostrel_core::ImuMessage SequenceFile::imu(std::size_t sample) const {
  ostrel_core::ImuMessage message;
  std::tie(message.stamp_sec, message.stamp_nanosec) = split_stamp(imu_stamp_ns_[sample]);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    message.angular_velocity[axis] = imu_gyro_[3 * sample + axis];
    message.linear_acceleration[axis] = imu_accel_[3 * sample + axis];
  }
  return message;
}

// Each scan is one row of the "scans" array, whose second dimension is the byte length of a row.
// Scan n starts at offset + n·row_bytes. A missing array or a shape with fewer than two dimensions
// throws from at().
ostrel_core::PointCloudMessage SequenceFile::cloud(std::size_t scan) const {
  const ArrayEntry& scans = arrays_.at("scans");
  const std::size_t row_bytes = scans.shape.at(1);
  ostrel_core::PointCloudMessage message;
  std::tie(message.stamp_sec, message.stamp_nanosec) = split_stamp(scan_stamp_ns_[scan]);
  message.frame_id = "lidar";
  message.width = width_;
  message.height = height_;
  message.fields = fields_;
  message.byte_order = ostrel_core::ByteOrder::Little;
  message.point_step = point_step_;
  message.row_step = point_step_ * width_;
  message.data.resize(row_bytes);
  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(scans.offset + scan * row_bytes));
  in.read(reinterpret_cast<char*>(message.data.data()), static_cast<std::streamsize>(row_bytes));
  if (!in) throw std::runtime_error(path_.string() + ": short scan");
  return message;
}

}  // namespace ostrel_bench
