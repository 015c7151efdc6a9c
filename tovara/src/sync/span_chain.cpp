#include "span_chain.hpp"

#include "ostrel_core/messages.hpp"

namespace tovara {

double header_stamp(const FilteredCloud& cloud) {
  return ostrel_core::stamp_seconds(cloud.cloud.stamp_sec, cloud.cloud.stamp_nanosec);
}

double span_end(const FilteredCloud& cloud) { return header_stamp(cloud) + cloud.cloud.last_time; }

Span SpanChain::span_of(const FilteredCloud& filtered, StampStep step, std::size_t base) const {
  const double h = header_stamp(filtered);
  Span span;
  span.scan_start = h + filtered.cloud.first_time;
  span.header_stamp = h;
  span.end = h + filtered.cloud.last_time;
  // A far move on the chain's own base landed there because the other streams had gone on: the
  // lidar paused, and the samples of the pause are the chain's.
  const bool joins =
      end_ && base == base_ && (step == StampStep::InStream || step == StampStep::Gap || step == StampStep::Far);
  span.first = !joins;
  span.new_time_base = base != base_;
  span.start = joins ? *end_ : span.scan_start;
  return span;
}

}  // namespace tovara
