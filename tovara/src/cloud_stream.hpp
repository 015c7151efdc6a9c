#pragma once

#include <deque>
#include <optional>

#include "ostrel_core/log_debouncer.hpp"
#include "tovara/filtered_cloud.hpp"

namespace tovara {

// How a cloud's stamp stands to the cloud taken before it.
enum class CloudStep {
  Continues,  // about one period later: the next scan
  AfterGap,   // later by more, up to the longest lead: the lidar paused or dropped scans
  EarlierBase,  // earlier: the lidar's clock jumped back
  LaterBase,    // later than any lead: the lidar's clock jumped ahead
};

struct JudgedCloud {
  FilteredCloud cloud;
  CloudStep step = CloudStep::Continues;
};

// The clouds of a front end, judged by their header stamps against the lidar's own period, in
// the order the stream gives them. A stamp about one period after the last cloud taken is taken
// at once. Any other waits for the cloud after it: if that one goes on from the last cloud
// taken, the stamp is a glitch and its scan is dropped with a warning that names it; if it
// follows the new stamp, the stream has moved there; if neither, the waiting scan is dropped
// and the next is judged in its place. A bad stamp of any size, or a
// stamp frozen at one value, so costs its own scan only, and nothing piles up behind it.
class CloudStream {
 public:
  // Takes a cloud without judging it (the insert-only start sends it on at once), so that the
  // clouds after it are judged against it.
  void seed(const FilteredCloud& cloud);
  void push(FilteredCloud cloud);
  // No cloud comes after the one waiting (the stream ended, or the other streams have gone on
  // too far to wait for it): it is taken as it stands.
  void take_waiting();

  // The clouds taken so far and not yet removed by the caller, in stream order.
  std::deque<JudgedCloud>& taken() { return taken_; }
  const std::deque<JudgedCloud>& taken() const { return taken_; }

  // The cloud that waits for the one after it, if any.
  const FilteredCloud* waiting() const { return waiting_ ? &*waiting_ : nullptr; }
  // The span end (header stamp + last point time) of the latest cloud pushed, taken or not.
  std::optional<double> latest_end() const { return latest_end_; }

  // The number of clouds pushed, taken or not: a scan waits behind each.
  std::size_t waiting_count() const { return taken_.size() + (waiting_ ? 1 : 0); }

 private:
  bool agrees(double from, double to) const;
  bool continues_past_waiting(double to) const;
  static bool follows(double from, double to);
  void take(FilteredCloud cloud, CloudStep step);
  void drop_waiting(const FilteredCloud& next);
  void tell_move(double to, CloudStep step);
  CloudStep step_after_judgement(double to) const;

  std::deque<JudgedCloud> taken_;
  std::optional<FilteredCloud> waiting_;
  // Header stamp and scan number of the last cloud taken.
  std::optional<double> last_stamp_;
  std::uint64_t last_scan_id_ = 0;
  std::optional<double> period_;
  std::optional<double> latest_end_;
  ostrel_core::log_debouncer::CountedWarning glitches_{"pointcloud_stamp_glitch", "tovara", "scans dropped",
                                                      "their stamps lie far from the clouds' on either side"};
  ostrel_core::log_debouncer::CountedWarning moves_{"pointcloud_stamp_jump", "tovara", "jumps of the pointcloud stamps",
                                                   "the lidar paused, or its clock jumped", ostrel_core::log::Level::Info};
};

// The header stamp of a filtered cloud, seconds.
double header_stamp(const FilteredCloud& cloud);
// Its span end: the header stamp plus the last point time.
double span_end(const FilteredCloud& cloud);

}  // namespace tovara
