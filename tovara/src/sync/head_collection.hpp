#pragma once

#include <cstddef>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "sample_timeline.hpp"
#include "span_chain.hpp"

namespace tovara {

// Room for the samples of one span at the rates sensors give, so that a span seldom grows twice.
inline constexpr std::size_t kSpanCapacity = 100;

// The collection of the scan at the head: its span on the chain, and its IMU samples as far as
// they are in. Samples before the span are gone with the spans before (or were left behind by
// the start or a jump: those before the first span of a chain); those after it wait for the
// spans to come.
struct HeadCollection {
  Span span;
  ostrel_core::Stamp stamp;  // the end of its span
  std::vector<ostrel_core::ImuMessage> imu;
  // Every IMU sample of the span is in: the IMU has one of the base beyond its end, or has gone
  // on to a later base that the clouds have gone on to too.
  bool imu_known = false;
};

// What a sample stream's held samples hold for the head's span, front first, as found; the merge
// takes them. The held samples run in the order accepted: their bases never decrease (a Return
// drops the bases above the one it lands on) and within a base their stamps increase (a stamp
// behind its base's latest is skipped), so each kind below lies in one stretch.
struct SpanSamples {
  // First: samples of an earlier base that both their stream and the clouds have left. They serve
  // no scan. (Until the stream leaves their base too, the clouds may still come back to it.)
  std::size_t left_behind = 0;
  // Then: samples of the head's base before its span, which the spans before went on without.
  std::size_t too_early = 0;
  // Then: the span's own.
  std::size_t in_span = 0;
  // Every sample of the span is in: the stream has one of the head's base beyond the span's end,
  // or is on a later base that the clouds are on too (until they are, the stream may still come
  // back).
  bool all_in = false;
};

// What `stream` holds for a head of `base` whose span is `span`, the clouds being on
// `clouds_base`. A continuing span starts where the one before it ended, and a sample at that
// instant was the one before's.
template <typename Message>
SpanSamples find_span_samples(const SampleTimeline<Message>& stream, std::size_t base, const Span& span,
                              std::size_t clouds_base);

// Whether the head's odometry samples are all in: odometry has a sample of the base beyond the
// span's end, or has gone on to a later base that the clouds have gone on to too. Before
// odometry has started, nothing waits for it: a scan cannot wait for a stream that may never
// come (a run without odometry), nor for a lone stamp that nothing follows.
bool odometry_known(const SampleTimeline<ostrel_core::OdometryMessage>& odometry, std::size_t base, const Span& span,
                    std::size_t clouds_base);

}  // namespace tovara
