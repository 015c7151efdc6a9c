#include "startup_scans.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "ostrel_core/log.hpp"
#include "tovara/sensor_bounds.hpp"

namespace ostrel_py {

namespace {

namespace log = ostrel_core::log;
constexpr const char* kTarget = "ostrel_py";

// "Scan 4", "Scans 4 and 5", "Scans 4 to 7", "Scans 4, 6 and 9".
std::string scans_named(const std::vector<std::uint64_t>& ids) {
  if (ids.size() == 1) return fmt::format("Scan {}", ids.front());
  bool consecutive = true;
  for (std::size_t i = 1; i < ids.size(); ++i) consecutive = consecutive && ids[i] == ids[i - 1] + 1;
  if (consecutive && ids.size() > 2) return fmt::format("Scans {} to {}", ids.front(), ids.back());
  std::string text = "Scans ";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += i + 1 == ids.size() ? " and " : ", ";
    text += std::to_string(ids[i]);
  }
  return text;
}

}  // namespace

std::optional<double> StartupWindowView::closes_at_or_after() const {
  if (!open || !first_stamp) return std::nullopt;
  return *first_stamp + length;
}

bool StartupScans::needs_end(double stamp, const StartupWindowView& window) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (given_ < insert_only_) return false;
  if (!window.open) return !past_start_ && window.closed_at && stamp < *window.closed_at;
  if (const std::optional<double> closes = window.closes_at_or_after()) return stamp < *closes;
  return unjudged_.size() < kMostUnjudged;
}

void StartupScans::cloud_given(std::uint64_t scan_id, double stamp, std::optional<double> end,
                               const StartupWindowView& window) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const bool insert_only = given_ < insert_only_;
  ++given_;
  const std::optional<double> previous = std::exchange(previous_stamp_, stamp);
  if (insert_only || past_start_) return;
  // Stamps that step by less than any lidar's period are in another unit, and a stamp behind the
  // one before is out of order: the front end tells either, and neither is the window's doing.
  if (previous && !(stamp - *previous >= tovara::shortest_lidar_period())) return;
  if (!window.open) {
    // Closed: a scan that ends before the sample that closed it is still one of the start-up's,
    // which the front end drops; the first that ends after it ends the start-up.
    if (!window.closed_at) return;
    if (!end || !(*end < *window.closed_at)) {
      past_start_ = true;
      return;
    }
    judge({Cloud{scan_id, stamp, *end}}, window);
    return;
  }
  if (!end) return;
  const Cloud cloud{scan_id, stamp, *end};
  if (window.closes_at_or_after()) {
    judge({cloud}, window);
  } else if (unjudged_.size() < kMostUnjudged) {
    unjudged_.push_back(cloud);
  }
}

void StartupScans::window_moved(const StartupWindowView& window) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (unjudged_.empty()) return;
  if (window.closed_at || window.closes_at_or_after()) {
    judge(unjudged_, window);
    unjudged_.clear();
  }
}

void StartupScans::judge(const std::vector<Cloud>& clouds, const StartupWindowView& window) {
  // The sample that closes the window is the front end's first: known once it closed, else no
  // earlier than the window's end.
  const std::optional<double> closes = window.closed_at ? window.closed_at : window.closes_at_or_after();
  if (!closes) return;
  std::vector<std::uint64_t> ids;
  double earliest = 0.0;
  double latest = 0.0;
  for (const Cloud& cloud : clouds) {
    if (!(cloud.end < *closes)) continue;
    if (ids.empty()) earliest = cloud.stamp;
    ids.push_back(cloud.scan_id);
    latest = cloud.stamp;
  }
  if (ids.empty()) return;
  const std::optional<std::size_t> count = no_result_.occurred(ids.size());
  if (!count) return;
  const bool one = ids.size() == 1;
  const std::string stamped = one ? fmt::format("stamped {:.3f} s", earliest)
                                  : fmt::format("stamped {:.3f} to {:.3f} s", earliest, latest);
  const std::string closing = window.closed_at
                                  ? fmt::format("the first IMU sample after the start-up window, at {:.3f} s", *closes)
                                  : fmt::format("the IMU start-up window closes, with the first sample at or after "
                                                "{:.3f} s",
                                                *closes);
  const std::string told = fmt::format("{} ({}) {} no result: {} end{} before {}", scans_named(ids), stamped,
                                       one ? "gives" : "give", one ? "it" : "they", one ? "s" : "", closing);
  if (explained_) {
    log::warn(kTarget, "{}, as the scans told above ({} such since the last line)", told, *count);
    return;
  }
  explained_ = true;
  const std::string from = window.first_stamp ? fmt::format(", from {:.3f} s", *window.first_stamp) : std::string();
  // After a refused initialisation the refusal is the cause to mend, not the start of the lidar.
  const std::string mend =
      window.reopened ? std::string("The window collects again because the samples of an earlier one could not "
                                    "initialise the filter (told above)")
                      : fmt::format("Start the lidar's stream {:g} s after the IMU's", window.length);
  log::warn(kTarget,
            "{}. The IMU samples of the first {:g} s (imu.initial_setup{}) initialise the filter and go into no scan, "
            "and a scan needs an IMU sample before its end; the first {} scans (preprocessing.initial_scan_accumulate) "
            "only build the map and answer with the start. {}; read the results with try_recv() or a callback: recv() "
            "waits for the next result, not for a given scan's ({} such since the last line)",
            told, window.length, from, insert_only_, mend, *count);
}

}  // namespace ostrel_py
