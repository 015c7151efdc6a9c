/*
 * Derives one scan's span times from its header stamp and point times, joining the chain's last
 * end when the step allows.
 */
#include "span_chain.hpp"

namespace tovara {

Span SpanChain::span_of(const FilteredCloud& filtered, CloudStep step) const {
  const double h = header_stamp(filtered);
  Span span;
  span.scan_start = h + filtered.cloud.first_time;
  span.time_base = h;
  span.end = h + filtered.cloud.last_time;
  const bool joins = end_ && (step == CloudStep::Continues || step == CloudStep::AfterGap);
  span.first = !joins;
  span.start = joins ? *end_ : span.scan_start;
  return span;
}

}  // namespace tovara
