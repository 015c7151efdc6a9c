/*
 * Folds each failed test's error into the single held candidate, following the precedence that
 * ErrorSink declares.
 */
#include "error_sink.hpp"

#include <algorithm>

namespace vimble {

void ErrorSink::record(std::size_t position, ParseError error) {
  if (!held_ || position > held_->position) {
    held_ = Candidate{position, std::move(error)};
    return;
  }
  if (position < held_->position) return;

  auto* held = std::get_if<ParseError::ExpectedFound>(&held_->error.reason);
  if (held == nullptr) return;  // a custom message stays
  if (auto* incoming = std::get_if<ParseError::ExpectedFound>(&error.reason)) {
    for (Expected& e : incoming->expected) {
      if (std::find(held->expected.begin(), held->expected.end(), e) == held->expected.end()) {
        // Only the expected lists merge; the held candidate keeps its own found token and span.
        held->expected.push_back(std::move(e));
      }
    }
  } else {
    held_->error = std::move(error);
  }
}

}  // namespace vimble
