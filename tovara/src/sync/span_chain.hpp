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
  double time_base = 0.0;   // h: the header stamp, from which the point times count
  double end = 0.0;         // e = h + last point time: the time of the scan's pose
  bool first = false;       // the first span of a chain: it starts at the scan's own start
};

// Consecutive spans join without a gap, so that the filter is propagated over every instant
// once: a span starts where the last span that gave a frame ended. A chain starts afresh, at its
// scan's own start, with the first scan, on another time base, after the lidar's stamps moved
// far ahead, back, or back to where they were before a burst, and once samples a span would need
// were let go.
class SpanChain {
 public:
  // `step`: how the cloud's stamp stands to the cloud accepted before it; `base`: its time base.
  Span span_of(const FilteredCloud& cloud, StampStep step, std::size_t base) const;
  // A frame went out for the span: the next one starts at its end.
  void extend(const Span& span, std::size_t base) {
    end_ = span.end;
    base_ = base;
  }
  // The next span starts at its scan's own start.
  void break_off() { end_.reset(); }
  std::optional<double> end() const { return end_; }
  // Whether the next span, joining this chain, would take a sample at `stamp` of `base`.
  bool needs(double stamp, std::size_t base) const { return end_ && base == base_ && stamp > *end_; }

 private:
  std::optional<double> end_;
  std::size_t base_ = 0;
};

}  // namespace tovara
