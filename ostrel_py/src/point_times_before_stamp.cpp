/*
 * Turns one cloud's counted point times into a rate-limited warning. Nothing is logged when no
 * point time was negative or when the debouncer holds the line back. Otherwise one of two messages
 * is chosen by whether any time lies after the stamp. For example, times of -5e6, -1e6 and 0 ns
 * give a latest of 0, which is the message for a stamp at the scan's end.
 */
#include "point_times_before_stamp.hpp"

#include <optional>

#include "ostrel_core/log.hpp"

namespace ostrel_py {

void PointTimesBeforeStamp::told(std::uint64_t scan_id, double stamp, std::size_t points, const PointTimes& times) {
  if (times.negative() == 0) return;
  const std::optional<std::size_t> count = clouds_.occurred();
  // Nothing is logged while the debouncer holds the line back.
  if (!count) return;
  // NaN times read as 0 as well, but tell nothing about where the stamp lies.
  if (!(times.latest_ns() > 0.0)) {
    ostrel_core::log::warn(
        "ostrel_py",
        "Pointcloud of scan {} stamped {:.3f} s: the times t of its {} points lie {:.0f} to {:.0f} ns from its header "
        "stamp, none after it; t is read as nanoseconds after the header stamp, the scan's start, and a negative t as 0, "
        "so the scan spans no time after its stamp: is the header stamp the scan's end? Give the scan's start as the "
        "stamp and t from there ({} such since the last line)",
        scan_id, stamp, points, times.earliest_ns(), times.latest_ns(), *count);
    return;
  }
  ostrel_core::log::warn(
      "ostrel_py",
      "Pointcloud of scan {} stamped {:.3f} s: {} of its {} points have negative times t, from {:.0f} ns; t is read as "
      "nanoseconds after the header stamp, the scan's start, and a negative t as 0, so those points are deskewed as if "
      "taken at the stamp: is the header stamp later than the scan's start? ({} such since the last line)",
      scan_id, stamp, times.negative(), points, times.earliest_ns(), *count);
}

}  // namespace ostrel_py
