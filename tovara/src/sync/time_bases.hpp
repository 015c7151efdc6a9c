#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "other_streams.hpp"
#include "stream_voice.hpp"
#include "tovara/stamp_judge.hpp"

namespace tovara {

// The time bases of one stream's accepted timeline. The k-th base of every stream is the same time
// base: stamps of different bases are never compared. A stream's judge says how its stamps move;
// where a move lands among the bases depends on the other streams only for a move far ahead
// (which lands on the base of the others when they are already there).
//
// - First: the earliest of the clouds' bases whose timeline comes within the longest gap of it (a
//   sample stream that starts after every clock stepped far starts on the base the scans are
//   on), else base 0. (Not another sample stream's: that may be on a detour.)
// - InStream, Gap: the current base.
// - Far: the current base when another stream is already there (its timeline in that base comes
//   within the longest gap of the new stamp): the stream was silent, or paused, while the others
//   went on; otherwise a new base (its clock stepped ahead).
// - Back: a step of at most kLargestStepBackInBase stays in the base; further, a new base.
// - Return: back to the base the stream left by its last move; the bases above are abandoned,
//   unless another stream is on them: then the stream stays where it is (every clock stepped,
//   and this stream's later jump only looks like a way back).
// Within a base, a stamp at or before the base's latest is behind: after a Return into the same
// base or a small step back, the stream's samples until it passes its latest again belong to
// spans already decided.
class TimeBases {
 public:
  struct Placed {
    std::size_t base = 0;
    std::optional<MoveOutcome> moved;  // for a move: where it landed
    // Bases left for good by a Return: everything held of them goes.
    std::optional<std::size_t> abandoned_above;
    bool behind = false;  // at or before the latest of its base: skipped
  };

  // Where an accepted sample lands, the other streams standing as `others` says: asked only for
  // the steps that `asks_others`.
  Placed place(const StampVerdict& verdict, const std::optional<OtherStreams>& others);
  // Whether where a sample of this step lands depends on the other streams: a first sample, a
  // move far ahead and a Return.
  static bool asks_others(StampStep step) {
    return step == StampStep::First || step == StampStep::Far || step == StampStep::Return;
  }

  std::size_t current() const { return current_; }
  // How many bases it holds: every base above them has nothing.
  std::size_t count() const { return bases_.size(); }
  // The latest accepted stamp of a base, and its first.
  std::optional<StampNs> latest(std::size_t base) const;
  std::optional<StampNs> first(std::size_t base) const;

 private:
  struct Base {
    std::optional<StampNs> first;
    std::optional<StampNs> latest;
  };

  std::size_t new_base();

  std::vector<Base> bases_;
  std::size_t current_ = 0;
  // The base the stream was in before its last move: where a Return goes back to.
  std::size_t anchor_base_ = 0;
};

}  // namespace tovara
