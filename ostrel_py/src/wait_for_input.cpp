/*
 * Decides when a waiting recv() should speak and what it says. IdleWatch restarts its timer
 * whenever the handle is working or its counters change. waiting_for_input builds the message from
 * what was fed last and from the state of the IMU start-up window.
 */
#include "wait_for_input.hpp"

#include <fmt/format.h>

namespace ostrel_py {

bool IdleWatch::idle_long_enough(const HandleActivity& activity, Clock::time_point now) {
  // The first look always restarts the timer, since there is no earlier activity to compare with.
  // With a patience of 1 s: a look at t=0 sets since_ to 0, the same idle activity at 0.5 s gives
  // false, and at 1.0 s it gives true. Any change in between moves since_ forward again.
  if (activity.working || !last_ || !(activity == *last_)) since_ = now;
  last_ = activity;
  return now - since_ >= patience_;
}

std::string waiting_for_input(double waited, const FeedRecord::Snapshot& fed, const StartupWindowView& window) {
  std::string given = fed.last_scan_id ? fmt::format("scan {} (stamped {:.3f} s)", *fed.last_scan_id,
                                                      *fed.last_cloud_stamp)
                                       : std::string("no cloud");
  given += fed.last_imu_stamp ? fmt::format(", an IMU sample stamped {:.3f} s", *fed.last_imu_stamp)
                              : std::string(", no IMU sample");
  if (fed.last_odometry_stamp) given += fmt::format(", an odometry sample stamped {:.3f} s", *fed.last_odometry_stamp);

  std::string why;
  // The start-up window is explained only while it is open and either has a first stamp or has
  // been fed an IMU sample. Otherwise the message gives the general rule for when a scan answers.
  if (window.open && (window.first_stamp || fed.last_imu_stamp)) {
    why = "Scans that end before the IMU start-up window closes give none: it holds ";
    why += window.first_stamp
               ? fmt::format("{} samples from {:.3f} s and closes with the first at or after {:.3f} s "
                             "(imu.initial_setup, {:g} s)",
                             window.held, *window.first_stamp, *window.first_stamp + window.length, window.length)
               : fmt::format("the first samples while their stamps are judged, and closes {:g} s of stamps after them "
                             "(imu.initial_setup)",
                             window.length);
    if (window.reopened) why += "; it collects again, as an earlier window could not initialise the filter";
    why += ". Feed on";
  } else {
    why = "A scan answers once an IMU sample stamped after its last point is given (and an odometry sample, once "
          "odometry is fed). Feed on, or read with try_recv() or a callback";
  }
  return fmt::format(
      "recv() has waited {:.1f} s for the next result (any scan's), and none can come until more is given: the handle "
      "has nothing left to work on.\nGiven last: {}.\n{}",
      waited, given, why);
}

}  // namespace ostrel_py
