#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "ostrel_core/log_debouncer.hpp"

// The scans that give no result because the IMU start-up window holds the samples they need.
//
// The samples of the first `imu.initial_setup` seconds initialise the filter and reach no scan;
// the front end's first IMU sample is the one that closes the window, the first at or after the
// window's end. A scan needs an IMU sample before the end of its span, so a scan that ends
// before that sample is dropped (after the insert-only scans, which need none). A program that
// waits in recv() for such a scan's result waits for ever: every such scan is told at warn as
// it is given (counted and rate-limited), so that such a wait is explained before it starts.
// The start-up ends with the first scan that ends after that sample.
namespace ostrel_py {

// The IMU start-up window as the scans need it.
struct StartupWindowView {
  // Not closed for good: the filter is not initialised yet.
  bool open = true;
  // The stamp of its earliest accepted sample, once one is.
  std::optional<double> first_stamp;
  // Samples it holds.
  std::size_t held = 0;
  // imu.initial_setup, seconds.
  double length = 0.0;
  // Once closed for good: the stamp of the first sample that reached the front end, which
  // judges the clouds given while it was open.
  std::optional<double> closed_at;
  // The samples of an earlier window could not initialise the filter: it collects again.
  bool reopened = false;

  // The earliest stamp of the sample that closes it, once that is known; nothing while no
  // sample has been accepted, or once it has closed.
  std::optional<double> closes_at_or_after() const;
};

class StartupScans {
 public:
  // `insert_only`: the first scans of a handle, which only build the map and need no IMU sample.
  explicit StartupScans(std::size_t insert_only) : insert_only_(insert_only) {}

  // Whether a cloud stamped `stamp`, given now, could end before the window closes: its end is
  // needed then.
  bool needs_end(double stamp, const StartupWindowView& window) const;

  // A cloud handed to the front end. `end`: the time of its last point, when known. A cloud
  // given while the window is open is judged against its close; one given after it closed,
  // against the sample that closed it, until a scan ends after that sample.
  void cloud_given(std::uint64_t scan_id, double stamp, std::optional<double> end, const StartupWindowView& window);
  // The window took a sample: clouds given before its first stamp was known are judged now.
  void window_moved(const StartupWindowView& window);

 private:
  struct Cloud {
    std::uint64_t scan_id;
    double stamp;
    double end;
  };

  // The clouds among `clouds` that end before the window closes, told.
  void judge(const std::vector<Cloud>& clouds, const StartupWindowView& window);

  // Clouds given while the window's first stamp was not known yet, at most this many: beyond,
  // the IMU is so late that the front end's own warnings tell more.
  static constexpr std::size_t kMostUnjudged = 64;

  const std::size_t insert_only_;
  mutable std::mutex mutex_;
  std::size_t given_ = 0;
  std::vector<Cloud> unjudged_;
  // The stamp of the cloud given before, whose step to the next tells a lidar's stamps from
  // stamps in another unit or out of order.
  std::optional<double> previous_stamp_;
  // A scan given after the window closed ended after the sample that closed it: the scans after
  // it lag the IMU for other reasons, which the front end tells.
  bool past_start_ = false;
  // The first line says why and what to do; the later ones name their scans.
  bool explained_ = false;
  ostrel_core::log_debouncer::CountedWarning no_result_{"startup_scans_without_result", "ostrel_py",
                                                        "scans without a result at start-up",
                                                        "they end before the IMU start-up window closes"};
};

}  // namespace ostrel_py
