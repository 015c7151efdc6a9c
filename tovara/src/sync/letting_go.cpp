#include "letting_go.hpp"

#include "sync_bounds.hpp"

namespace tovara {

namespace {

// How many of a stream's held samples, from the front, no scan can use; the stamp of the last of
// them, and whether the next span joining the chain would have taken one of them.
struct Unreachable {
  std::size_t count = 0;
  std::optional<double> last;
  bool chain_needed_one = false;
};

template <typename Message>
Unreachable unreachable_in(const SampleTimeline<Message>& stream, const CloudTimeline& clouds, const SpanChain& chain,
                           bool clouds_in_flight) {
  const std::optional<std::size_t> waiting_base = clouds.earliest_waiting_base();
  const auto unreachable = [&](const typename SampleTimeline<Message>::Held& held) {
    // Samples of a base that their stream and the clouds have both left serve no scan.
    if (held.base < stream.bases.current() && clouds.bases().current() > held.base &&
        !(waiting_base && *waiting_base <= held.base)) {
      return true;
    }
    if (clouds_in_flight) return false;
    if (waiting_base && *waiting_base <= held.base) {
      const std::optional<double> needed_from = clouds.earliest_span_start(held.base, chain);
      if (needed_from && held.stamp >= *needed_from) return false;
      if (!needed_from && *waiting_base == held.base) return false;
    }
    // Far behind the latest of its own base: a stamp of another base says nothing of it.
    const std::optional<StampNs> latest = stream.bases.latest(held.base);
    return latest && held.stamp < stamp_ns_seconds(*latest) - kReachKept;
  };
  Unreachable out;
  const std::size_t size = stream.held.size();
  for (auto held = stream.held.begin(); out.count < size; ++held) {
    if (size - out.count <= kMostHeldSamples && !unreachable(*held)) break;
    out.last = held->stamp;
    out.chain_needed_one = out.chain_needed_one || chain.needs(held->stamp, held->base);
    ++out.count;
  }
  return out;
}

}  // namespace

LetGo unreachable_samples(const Timelines& timelines, const SpanChain& chain, bool clouds_in_flight) {
  const Unreachable imu = unreachable_in(timelines.imu, timelines.clouds, chain, clouds_in_flight);
  const Unreachable odometry = unreachable_in(timelines.odometry, timelines.clouds, chain, clouds_in_flight);
  return LetGo{imu.count, odometry.count, imu.last, imu.chain_needed_one};
}

}  // namespace tovara
