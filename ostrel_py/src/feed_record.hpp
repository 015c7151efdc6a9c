#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

// What a caller has given a handle so far, for what a wait for a result tells: the last cloud,
// IMU sample and odometry sample given. Thread-safe.
namespace ostrel_py {

class FeedRecord {
 public:
  struct Snapshot {
    std::size_t clouds = 0;
    std::optional<std::uint64_t> last_scan_id;
    std::optional<double> last_cloud_stamp;
    std::optional<double> last_imu_stamp;
    std::optional<double> last_odometry_stamp;
  };

  void cloud_given(std::uint64_t scan_id, double stamp) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++fed_.clouds;
    fed_.last_scan_id = scan_id;
    fed_.last_cloud_stamp = stamp;
  }
  void imu_given(double stamp) {
    const std::lock_guard<std::mutex> lock(mutex_);
    fed_.last_imu_stamp = stamp;
  }
  void odometry_given(double stamp) {
    const std::lock_guard<std::mutex> lock(mutex_);
    fed_.last_odometry_stamp = stamp;
  }

  Snapshot snapshot() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return fed_;
  }

 private:
  mutable std::mutex mutex_;
  Snapshot fed_;
};

}  // namespace ostrel_py
