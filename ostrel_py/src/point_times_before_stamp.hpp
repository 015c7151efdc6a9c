#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "ostrel_core/log_debouncer.hpp"

// Array and list input carry each point's time t as unsigned nanoseconds after the header
// stamp, so a negative t is read as 0. Such times are counted while a cloud is converted and
// told once it is numbered: a cloud stamped at the end of its scan has all its times at or
// before the stamp, and would otherwise be dropped later for a cause the numbers no longer
// show.
namespace ostrel_py {

// The times t of one cloud's points, as the caller gave them, in nanoseconds.
class PointTimes {
 public:
  void add(double t_ns) {
    if (t_ns < 0.0) {
      ++negative_;
      earliest_ns_ = t_ns < earliest_ns_ ? t_ns : earliest_ns_;
    }
    latest_ns_ = t_ns > latest_ns_ ? t_ns : latest_ns_;
  }

  std::size_t negative() const { return negative_; }
  double earliest_ns() const { return earliest_ns_; }
  double latest_ns() const { return latest_ns_; }

 private:
  std::size_t negative_ = 0;
  double earliest_ns_ = std::numeric_limits<double>::infinity();
  double latest_ns_ = -std::numeric_limits<double>::infinity();
};

// Tells, rate-limited and counted, the clouds of one handle that had points before their stamp.
class PointTimesBeforeStamp {
 public:
  void told(std::uint64_t scan_id, double stamp, std::size_t points, const PointTimes& times);

 private:
  ostrel_core::log_debouncer::CountedWarning clouds_{"point_times_before_stamp", "ostrel_py",
                                                     "clouds with point times before their stamp",
                                                     "a negative t is read as 0: is the header stamp the scan's end?"};
};

}  // namespace ostrel_py
