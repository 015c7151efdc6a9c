/*
 * Carries one IMU or odometry stream from judging to holding. judge and start_within pass samples
 * through the stream's judge and collect the judge's events, telling them and keeping only the
 * moves. place then puts each accepted sample on the time bases, pairing moves with placements in
 * order, and holds what lands. position reports how far the stream has come on a base for the
 * silence checks.
 */
#include "sample_timeline.hpp"

#include <algorithm>
#include <utility>

namespace tovara {

std::optional<double> seconds(std::optional<StampNs> stamp) {
  return stamp ? std::optional<double>(stamp_ns_seconds(*stamp)) : std::nullopt;
}

template <typename Message>
bool SampleTimeline<Message>::Judged::asks_others() const {
  for (const auto& a : accepted) {
    if (TimeBases::asks_others(a.verdict.step)) return true;
  }
  return false;
}

template <typename Message>
typename SampleTimeline<Message>::Judged SampleTimeline<Message>::judge(Message sample) {
  // Stamp and fingerprint are read before the move, since the order in which one call's arguments
  // are evaluated is unspecified.
  const StampNs stamp = stamp_ns(sample);
  const std::uint64_t print = fingerprint(sample);
  return judged_now(judged.push(std::move(sample), stamp, print));
}

template <typename Message>
typename SampleTimeline<Message>::Judged SampleTimeline<Message>::start_within(StampNs from, StampNs to) {
  return judged_now(judged.start_within(from, to));
}

template <typename Message>
typename SampleTimeline<Message>::Judged SampleTimeline<Message>::judged_now(
    std::vector<typename JudgedStream<Message>::Accepted> accepted) {
  std::vector<JudgeEvent> events = judged.take_events();
  std::vector<JudgeEvent> moves;
  for (const JudgeEvent& e : events) {
    // All events are told, but only the moves are kept, in order, for place to pair with the
    // placements that moved.
    if (e.kind == JudgeEvent::Kind::Moved) moves.push_back(e);
  }
  voice.tell(events);
  return Judged{std::move(accepted), std::move(moves)};
}

template <typename Message>
std::size_t SampleTimeline<Message>::place(Judged&& judged_samples, const std::optional<OtherStreams>& others) {
  std::size_t skipped = 0;
  std::size_t move = 0;
  for (auto& a : judged_samples.accepted) {
    const TimeBases::Placed placed = bases.place(a.verdict, others);
    // Moves are consumed in order, one per placement that moved; the bound keeps a placement
    // without a matching event from reading past the list.
    if (placed.moved && move < judged_samples.moves.size()) voice.moved(judged_samples.moves[move++], *placed.moved);
    if (placed.abandoned_above) {
      const std::size_t above = *placed.abandoned_above;
      const std::size_t before = held.size();
      // A Return drops every held sample above the base it lands on: held bases 0,0,1,2 with above
      // 0 leave two samples and add 2 to skipped.
      std::erase_if(held, [&](const Held& h) { return h.base > above; });
      skipped += before - held.size();
    }
    // The drop is applied first, so the sample that caused the Return still counts toward its own
    // base's cleanup before being skipped as behind.
    if (placed.behind) {
      ++skipped;
      continue;
    }
    held.push_back(Held{std::move(a.item), stamp_ns_seconds(a.verdict.stamp), placed.base});
  }
  return skipped;
}

template <typename Message>
std::optional<double> SampleTimeline<Message>::position(std::size_t base) const {
  std::optional<double> out = seconds(bases.latest(base));
  // (On a base the stream has been on, whatever base the run lands on once taken: it is judged
  // for a hold at most. Runs before the stream has started say nothing of where it is: a garbage
  // first stamp may be among them.)
  if (out && judged.judge().started()) {
    // The judged run raises the position only, never lowers the latest accepted stamp.
    if (const std::optional<double> run = seconds(judged.judge().judging_until())) out = std::max(*out, *run);
  }
  return out;
}

// These instantiations match the extern declarations in the header.
template struct SampleTimeline<ostrel_core::ImuMessage>;
template struct SampleTimeline<ostrel_core::OdometryMessage>;

}  // namespace tovara
