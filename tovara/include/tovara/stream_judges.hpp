#pragma once

#include <cstdint>
#include <vector>

#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/messages.hpp"
#include "tovara/stamp_judge.hpp"

// The judges of the front end's three input streams, and the words in which each tells what it
// skipped, where its stream moved, and stamps in a wrong unit.
namespace tovara {

enum class StreamKind : std::uint8_t { Clouds, Imu, Odometry };

// The bounds a stream of this kind is judged by.
StampJudgeSettings judge_settings(StreamKind kind);

// The fastest rate of any sensor of the kind, Hz: stamps that step faster are in a wrong unit.
double fastest_rate(StreamKind kind);

using ImuJudge = StampJudge<ostrel_core::ImuMessage>;
using OdometryJudge = StampJudge<ostrel_core::OdometryMessage>;

// Logs a judge's events in the words of its stream. Lines that may come for every message are
// rate-limited and counted (what a limit held back is told with the next line, or when the
// voice ends); the signs of a wrong unit are told once.
class StreamVoice {
 public:
  explicit StreamVoice(StreamKind kind);

  void tell(const std::vector<JudgeEvent>& events);

 private:
  void skipped(const JudgeEvent& e);
  void old_news(const JudgeEvent& e);
  void moved(const JudgeEvent& e);
  void implausible(const JudgeEvent& e) const;
  void decreasing(const JudgeEvent& e) const;

  StreamKind kind_;
  ostrel_core::log_debouncer::CountedWarning skipped_;
  ostrel_core::log_debouncer::CountedWarning old_news_;
  // A move ahead (an outage ends, the lidar resumes) is the common case and told at info; a new
  // time base at warn, under a key of its own so that the first never hides the second.
  ostrel_core::log_debouncer::CountedWarning gap_;
  ostrel_core::log_debouncer::CountedWarning new_base_;
};

}  // namespace tovara
