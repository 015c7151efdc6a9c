#include "letting_go.hpp"

#include <cstddef>
#include <optional>

#include "sync_bounds.hpp"

namespace tovara {

namespace {

// What letting go took from a stream: how many, the stamp of the last, and whether the next span
// joining the chain would have taken one of them.
struct LetGo {
  std::size_t count = 0;
  std::optional<double> last;
  bool chain_needed_one = false;
};

// `gone` sees every sample let go.
template <typename Message, typename Gone>
LetGo let_go(SampleTimeline<Message>& stream, const CloudTimeline& clouds, const SpanChain& chain, bool clouds_in_flight,
             Gone gone) {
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
  LetGo out;
  while (!stream.held.empty() && (stream.held.size() > kMostHeldSamples || unreachable(stream.held.front()))) {
    const auto& held = stream.held.front();
    out.last = held.stamp;
    out.chain_needed_one = out.chain_needed_one || chain.needs(held.stamp, held.base);
    gone(held);
    stream.held.pop_front();
    ++out.count;
  }
  return out;
}

}  // namespace

void let_go_unreachable(Timelines& timelines, SpanChain& chain, bool clouds_in_flight, ImuHistory& imu_history,
                        MergeVoice& voice) {
  // An IMU sample let go ran on its base before the scans to come.
  const LetGo imu = let_go(timelines.imu, timelines.clouds, chain, clouds_in_flight,
                           [&](const auto& held) { imu_history.note_before(held.base, held.stamp); });
  const LetGo odometry = let_go(timelines.odometry, timelines.clouds, chain, clouds_in_flight, [](const auto&) {});
  if (imu.count == 0 && odometry.count == 0) return;
  // The next span cannot join the last one without the IMU's samples (samples of another base
  // say nothing of it).
  if (imu.chain_needed_one) chain.break_off();
  voice.let_go(imu.count + odometry.count, imu.last);
}

}  // namespace tovara
