/*
 * Counts which held IMU or odometry samples fall before, inside and after the head scan's span,
 * and decides whether odometry for that span can still arrive. The loop relies on the held samples
 * being ordered by base and then by stamp, so it stops at the first sample of a later base or past
 * the span's end.
 */
#include "head_collection.hpp"

#include <optional>

namespace tovara {

template <typename Message>
SpanSamples find_span_samples(const SampleTimeline<Message>& stream, std::size_t base, const Span& span,
                              std::size_t clouds_base) {
  SpanSamples found;
  for (const auto& held : stream.held) {
    if (held.base < base) {
      // The stream is still on this earlier base and the clouds may return to it, so counting
      // stops without calling these samples left behind.
      if (stream.bases.current() <= held.base) break;
      ++found.left_behind;
      continue;
    }
    if (held.base > base) {
      found.all_in = clouds_base > base;
      break;
    }
    if (held.stamp > span.end) {
      found.all_in = true;
      break;
    }
    // A first span includes a sample exactly at its start. A continuing span leaves that sample to
    // the span before.
    const bool in_span = span.first ? held.stamp >= span.start : held.stamp > span.start;
    ++(in_span ? found.in_span : found.too_early);
  }
  return found;
}

template SpanSamples find_span_samples(const SampleTimeline<ostrel_core::ImuMessage>&, std::size_t, const Span&,
                                       std::size_t);
template SpanSamples find_span_samples(const SampleTimeline<ostrel_core::OdometryMessage>&, std::size_t, const Span&,
                                       std::size_t);

bool odometry_known(const SampleTimeline<ostrel_core::OdometryMessage>& odometry, std::size_t base, const Span& span,
                    std::size_t clouds_base) {
  if (!odometry.judged.judge().started()) return true;
  const std::optional<StampNs> latest = odometry.bases.latest(base);
  if (latest && stamp_ns_seconds(*latest) > span.end) return true;
  return odometry.bases.current() > base && clouds_base > base;
}

}  // namespace tovara
