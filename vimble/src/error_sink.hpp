#pragma once

#include <cstddef>
#include <optional>

#include "vimble/parse_error.hpp"

namespace vimble {

// Collects what failed tests leave behind and keeps the one candidate that wins: the one
// furthest into the token stream; at one position expected lists merge (without repeats, in
// the order first met), a custom message beats an expected/found, and the first custom
// message stays.
class ErrorSink {
 public:
  struct Candidate {
    std::size_t position;
    ParseError error;
  };
  using Snapshot = std::optional<Candidate>;

  void record(std::size_t position, ParseError error);

  // False when a candidate at `position` would be dropped at once, so callers can skip
  // building it.
  bool keeps(std::size_t position) const { return !held_ || position >= held_->position; }

  // A rule that drops the candidates of its own parts takes a snapshot before them and
  // restores it before recording its own error.
  Snapshot snapshot() const { return held_; }
  void restore(Snapshot snapshot) { held_ = std::move(snapshot); }

  std::optional<ParseError> take() {
    if (!held_) return std::nullopt;
    held_->error.position = held_->position;
    return std::move(held_->error);
  }

 private:
  std::optional<Candidate> held_;
};

}  // namespace vimble
