#pragma once

#include <optional>

#include "cloud_stream.hpp"

namespace tovara {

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
// once: a span starts where the last span that gave a frame ended. A chain starts afresh, at
// its scan's own start, with the first scan, after the lidar's clock jumped, and after the IMU
// samples the join would need were let go.
class SpanChain {
 public:
  Span span_of(const FilteredCloud& cloud, CloudStep step) const;
  // A frame went out for the span: the next one starts at its end.
  void extend(const Span& span) { end_ = span.end; }
  // The next span starts at its scan's own start.
  void break_off() { end_.reset(); }
  std::optional<double> end() const { return end_; }

 private:
  std::optional<double> end_;
};

}  // namespace tovara
