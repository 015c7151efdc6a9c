#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ostrel_core/messages.hpp"

// A synthetic sequence file as tools/sim writes it: a text header ("field", "array" and "meta"
// lines up to "end") and raw little-endian arrays at the offsets the header gives. The small
// arrays are read at once; scans are read one at a time.
namespace ostrel_bench {

class SequenceFile {
 public:
  // Throws std::runtime_error when the file is not a sequence or lacks an array this needs.
  explicit SequenceFile(const std::filesystem::path& path);

  std::size_t imu_count() const { return imu_stamp_ns_.size(); }
  std::size_t scan_count() const { return scan_stamp_ns_.size(); }
  std::int64_t scan_end_ns(std::size_t scan) const { return scan_stamp_ns_[scan] + scan_last_ns_[scan]; }
  std::int64_t imu_stamp_ns(std::size_t sample) const { return imu_stamp_ns_[sample]; }

  ostrel_core::ImuMessage imu(std::size_t sample) const;
  ostrel_core::PointCloudMessage cloud(std::size_t scan) const;

 private:
  struct ArrayEntry {
    std::string dtype;
    std::vector<std::size_t> shape;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
  };
  template <typename T>
  std::vector<T> read_array(const std::string& name, const std::string& dtype) const;

  std::filesystem::path path_;
  std::map<std::string, ArrayEntry> arrays_;
  std::vector<ostrel_core::PointCloud2Field> fields_;
  std::uint32_t width_ = 0, height_ = 0, point_step_ = 0;
  std::vector<std::int64_t> imu_stamp_ns_;
  std::vector<double> imu_gyro_, imu_accel_;
  std::vector<std::int64_t> scan_stamp_ns_, scan_last_ns_;
};

}  // namespace ostrel_bench
