#include "letting_go.hpp"

#include "sync_bounds.hpp"

namespace tovara {

namespace {

// How many of a stream's held samples, from the front, no scan can use.
template <typename Message>
std::size_t unreachable_in(const SampleTimeline<Message>& stream, const CloudTimeline& clouds, const SpanChain& chain,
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
  const std::size_t size = stream.held.size();
  std::size_t count = 0;
  for (; count < size; ++count) {
    if (size - count <= kMostHeldSamples && !unreachable(stream.held[count])) break;
  }
  return count;
}

}  // namespace

LetGo unreachable_samples(const Timelines& timelines, const SpanChain& chain, bool clouds_in_flight) {
  LetGo found;
  found.imu = unreachable_in(timelines.imu, timelines.clouds, chain, clouds_in_flight);
  found.odometry = unreachable_in(timelines.odometry, timelines.clouds, chain, clouds_in_flight);
  const auto& imu = timelines.imu.held;
  for (std::size_t i = 0; i < found.imu; ++i) {
    found.last_imu = imu[i].stamp;
    found.breaks_chain = found.breaks_chain || chain.needs(imu[i].stamp, imu[i].base);
  }
  return found;
}

}  // namespace tovara
