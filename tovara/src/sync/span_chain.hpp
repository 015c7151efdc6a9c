#pragma once

#include <cstddef>
#include <optional>

#include "tovara/filtered_cloud.hpp"
#include "tovara/stamp_judge.hpp"

namespace tovara {

// The header stamp of a filtered cloud, seconds.
double header_stamp(const FilteredCloud& cloud);
// Its span end: the header stamp plus the last point time.
double span_end(const FilteredCloud& cloud);

// The times of one regular scan, in seconds. Every vendor's point times count from the header
// stamp (the decoding makes absolute point times relative to it), so one rule serves all.
struct Span {
  double start = 0.0;       // b: where the span starts
  double scan_start = 0.0;  // s = h + first point time
  double header_stamp = 0.0;  // h: from which the point times count
  double end = 0.0;         // e = h + last point time: the time of the scan's pose
  bool first = false;       // the first span of a chain: it starts at the scan's own start
  // The scan is on another time base than the last span that gave a frame (a clock stepped),
  // or no span has given one yet: the stamps say nothing of the time since. On the same base,
  // whatever lies between that span's end and this one's start went by as the stamps say.
  bool new_time_base = false;
};

// Consecutive spans join without a gap, so that the filter is propagated over every instant
// once: a span starts where the last span that gave a frame ended, on the same time base, also
// after a pause of the lidar far longer than a gap while the other streams went on (the stamps
// of a far move land on the others' base only then), so that the samples of the pause carry the
// filter over it. A chain starts afresh, at its scan's own start, with the first scan, on
// another time base, after the lidar's stamps moved back or back to where they were before a
// burst, after a scan that came by such a move or a far one and gave no frame, and once samples
// a span would need were let go.
class SpanChain {
 public:
  // `step`: how the cloud's stamp stands to the cloud accepted before it; `base`: its time base.
  Span span_of(const FilteredCloud& cloud, StampStep step, std::size_t base) const;
  // Whether a scan whose stamp came by `step` ends the chain as it comes up, so that, should it
  // give no frame, the next span starts afresh: after a move back or a return (its own span
  // starts afresh too), and after a far move (its own span joins the chain on the chain's base).
  static bool ended_by(StampStep step) {
    return step == StampStep::Far || step == StampStep::Back || step == StampStep::Return;
  }
  // A frame went out for the span: the next one starts at its end.
  void extend(const Span& span, std::size_t base) {
    end_ = span.end;
    base_ = base;
  }
  // The next span starts at its scan's own start (on the same base, the time between still
  // went by).
  void break_off() { end_.reset(); }
  std::optional<double> end() const { return end_; }
  // Whether the next span, joining this chain, would take a sample at `stamp` of `base`.
  bool needs(double stamp, std::size_t base) const { return end_ && base == base_ && stamp > *end_; }

 private:
  std::optional<double> end_;
  // The base of the last span that gave a frame; none before the first.
  std::optional<std::size_t> base_;
};

}  // namespace tovara
