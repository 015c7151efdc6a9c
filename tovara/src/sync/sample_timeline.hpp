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
// accepted samples held for the scans to come, in the order they were accepted. So their bases
// never decrease (a Return drops the bases above the one it lands on), and within a base their
// stamps increase (a stamp at or behind its base's latest is skipped).
template <typename Message>
struct SampleTimeline {
  struct Held {
    Message message;
    double stamp;  // seconds
    std::size_t base;
  };

  explicit SampleTimeline(StreamKind kind) : kind(kind), judged(judge_settings(kind)), voice(kind) {}

  // What its judge accepted from one sample (or from a start), with the moves it made, to be
  // placed on the time bases.
  struct Judged {
    std::vector<typename JudgedStream<Message>::Accepted> accepted;
    std::vector<JudgeEvent> moves;
    // Whether placing them asks where the other streams stand (TimeBases::asks_others).
    bool asks_others() const;
  };

  // Judges one sample, and tells what its judge skipped.
  Judged judge(Message sample);
  // Takes the newest run starting within [from, to] as the stream's start (StampJudge::start_within).
  Judged start_within(StampNs from, StampNs to);
  // Holds what the judge accepted, placed on the time bases, the other streams standing as
  // `others` says (given whenever `judged.asks_others()`); returns how many accepted samples it
  // skipped (behind their base's latest) or dropped (with a base that a Return abandoned).
  std::size_t place(Judged&& judged, const std::optional<OtherStreams>& others);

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
  Judged judged_now(std::vector<typename JudgedStream<Message>::Accepted> accepted);
};

extern template struct SampleTimeline<ostrel_core::ImuMessage>;
extern template struct SampleTimeline<ostrel_core::OdometryMessage>;

std::optional<double> seconds(std::optional<StampNs> stamp);

}  // namespace tovara
