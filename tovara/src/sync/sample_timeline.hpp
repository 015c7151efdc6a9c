#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "judged_stream.hpp"
#include "ostrel_core/messages.hpp"
#include "stream_judges.hpp"
#include "stream_voice.hpp"
#include "time_bases.hpp"

namespace tovara {

// A sample stream (IMU or odometry) on its way into the merge: its judge, its time bases, and the
// accepted samples held for the scans to come, in the order they were accepted.
template <typename Message>
struct SampleTimeline {
  struct Held {
    Message message;
    double stamp;  // seconds
    std::size_t base;
  };

  explicit SampleTimeline(StreamKind kind) : kind(kind), judged(judge_settings(kind)), voice(kind) {}

  // Judges one sample and holds what its judge accepts, placed on the time bases; returns how
  // many accepted samples it skipped (behind their base's latest) or dropped (with a base that a
  // Return abandoned).
  std::size_t push(Message sample, const TimeBases::Others& others);
  // Takes the newest run starting within [from, to] as the stream's start (StampJudge::start_within).
  std::size_t start_within(StampNs from, StampNs to, const TimeBases::Others& others);

  // How far the stream has come on `base`: its latest accepted stamp there, or the last stamp of
  // the run its judge is judging when that is later (a stream being judged is not lagging).
  std::optional<double> position(std::size_t base) const;
  // The samples held, and those being judged.
  std::size_t held_samples() const { return held.size() + judged.judge().pending_count(); }

  StreamKind kind;
  JudgedStream<Message> judged;
  TimeBases bases;
  std::deque<Held> held;
  StreamVoice voice;

 private:
  std::size_t take(std::vector<typename JudgedStream<Message>::Accepted> accepted, const TimeBases::Others& others);
};

extern template struct SampleTimeline<ostrel_core::ImuMessage>;
extern template struct SampleTimeline<ostrel_core::OdometryMessage>;

std::optional<double> seconds(std::optional<StampNs> stamp);

}  // namespace tovara
