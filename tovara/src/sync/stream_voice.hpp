#pragma once

#include <cstdint>
#include <vector>

#include "ostrel_core/log_debouncer.hpp"
#include "stream_judges.hpp"
#include "tovara/stamp_judge.hpp"

// The words in which each of the front end's input streams tells what its judge skipped, where
// the stream moved, and stamps in a wrong unit.
namespace tovara {

// Where a move of a stream landed, as its owner placed it among the time bases.
enum class MoveOutcome : std::uint8_t {
  Gap,             // ahead on the same time base
  Landed,          // far ahead, where the other streams are: the stream was silent
  NewBase,         // a clock stepped: a new time base
  StepBackInBase,  // a small step back: the same time base, the samples stamped again skipped
  Returned,        // back to where the stream was before a burst of bad stamps
};

// Logs a judge's events in the words of its stream. Lines that may come for every message are
// rate-limited and counted (what a limit held back is told with the next line, or when the
// voice ends), the signs of a wrong unit too, for as long as they last; stamps that keep
// decreasing are told once.
class StreamVoice {
 public:
  explicit StreamVoice(StreamKind kind);

  // Every event but the moves.
  void tell(const std::vector<JudgeEvent>& events);
  // A move, once its owner has placed it.
  void moved(const JudgeEvent& e, MoveOutcome outcome);

 private:
  // A glitch skipped, in the words of how it stands to the stream.
  void skipped(const JudgeEvent& e);
  void apart(const JudgeEvent& e);
  void same_stamp(const JudgeEvent& e);
  void out_of_order(const JudgeEvent& e);
  void old_news(const JudgeEvent& e);
  void implausible(const JudgeEvent& e);
  void decreasing(const JudgeEvent& e) const;

  StreamKind kind_;
  // Each way a glitch stands to the stream under a key of its own, so that the counted lines say
  // the cause of what they count.
  ostrel_core::log_debouncer::CountedWarning skipped_;
  ostrel_core::log_debouncer::CountedWarning same_stamp_;
  ostrel_core::log_debouncer::CountedWarning out_of_order_;
  ostrel_core::log_debouncer::CountedWarning old_news_;
  // A move ahead (an outage ends, the lidar resumes) is the common case and told at info; a move
  // back or far ahead at warn, under a key of its own so that the first never hides the second.
  ostrel_core::log_debouncer::CountedWarning gap_;
  ostrel_core::log_debouncer::CountedWarning new_base_;
  ostrel_core::log_debouncer::CountedWarning returned_;
  ostrel_core::log_debouncer::CountedWarning other_unit_;
};

}  // namespace tovara
