#include "wait_for_input.hpp"

#include <fmt/format.h>

namespace ostrel_py {

bool IdleWatch::idle_long_enough(const HandleActivity& activity, Clock::time_point now) {
  if (activity.working || !last_ || !(activity == *last_)) since_ = now;
  last_ = activity;
  return now - since_ >= patience_;
}

std::string waiting_for_input(double waited, const FeedRecord::Snapshot& fed, const StartupWindowView& window) {
  std::string given;
  if (fed.last_scan_id) {
    given = fmt::format("The last cloud given is scan {}, stamped {:.3f} s", *fed.last_scan_id, *fed.last_cloud_stamp);
  } else {
    given = "No cloud has been given";
  }
  given += fed.last_imu_stamp ? fmt::format(", the last IMU sample is stamped {:.3f} s", *fed.last_imu_stamp)
                              : std::string(", and no IMU sample");
  if (fed.last_odometry_stamp) given += fmt::format(", the last odometry sample {:.3f} s", *fed.last_odometry_stamp);

  std::string start;
  if (window.open && window.first_stamp) {
    start = fmt::format(
        " The IMU start-up window (imu.initial_setup, {:g} s) holds {} samples from {:.3f} s to initialise the filter: "
        "it closes with the first sample at or after {:.3f} s, and the scans that end before that sample give no "
        "result.",
        window.length, window.held, *window.first_stamp, *window.first_stamp + window.length);
  } else if (window.open && fed.last_imu_stamp) {
    start = fmt::format(
        " The IMU start-up window holds the first IMU samples while their stamps are judged; it closes {:g} s of "
        "stamps after the first (imu.initial_setup), and the scans that end before that give no result.",
        window.length);
  }
  if (window.open && window.reopened) {
    start += " It collects again because the samples of an earlier window could not initialise the filter (told "
             "above).";
  }
  return fmt::format(
      "recv() has waited {:.1f} s for a result, and none can come without more input: the handle has worked through "
      "everything given to it. {}. A scan gives its result once an IMU sample stamped after its last point has been "
      "given (and, once odometry is fed, an odometry sample; the next cloud, when its stamp jumped), or gives none "
      "(the lines above say which and why).{} recv() waits for the next result, not for a given scan's: feed on, or "
      "read the results with try_recv() or a callback where the feed cannot promise those samples",
      waited, given, start);
}

}  // namespace ostrel_py
