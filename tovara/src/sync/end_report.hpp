#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "ostrel_core/exit_reports.hpp"
#include "tovara/imu_intake_counts.hpp"

namespace tovara {

// What the scan at the head waits for.
enum class Waits : std::uint8_t { Nothing, Imu, Odometry, Both };

// What a head waits for that waits for the IMU's samples or not, and for odometry's or not.
constexpr Waits waits_of(bool imu, bool odometry) {
  if (imu && odometry) return Waits::Both;
  if (imu) return Waits::Imu;
  return odometry ? Waits::Odometry : Waits::Nothing;
}

// What the merge still holds when it ends: how many scans were still waiting, and what for. Said
// once: when the front end ends, or at the process's exit should it never end (then from the
// exit's thread, which reads only what was noted here and the intake's shared counts).
class EndReport {
 public:
  // `imu_intake` tells where IMU samples went that never reached the merge.
  explicit EndReport(std::shared_ptr<const ImuIntakeCounts> imu_intake);

  // What the merge holds now: the scans waiting (of them, those still being judged), what the
  // head waits for, and the IMU's latest stamp.
  void note(std::size_t scans, std::size_t being_judged, Waits head_waits, std::optional<double> latest_imu);
  // Says it, unless it has been said.
  void tell();

 private:
  struct Waiting {
    std::size_t scans = 0;
    std::size_t judged_clouds = 0;  // of them, those whose stamps wait for the clouds after them
    Waits head_waits = Waits::Nothing;
    std::optional<double> latest_imu;
    bool told = false;
  };
  void tell(Waiting& waiting) const;

  std::shared_ptr<const ImuIntakeCounts> imu_intake_;
  std::mutex mutex_;
  Waiting waiting_;
  // Last, so that it goes first.
  ostrel_core::exit_reports::Registration exit_report_;
};

}  // namespace tovara
