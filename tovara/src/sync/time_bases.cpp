#include "time_bases.hpp"

#include <algorithm>
#include <cmath>

#include "sync_bounds.hpp"

namespace tovara {

std::optional<StampNs> TimeBases::latest(std::size_t base) const {
  return base < bases_.size() ? bases_[base].latest : std::nullopt;
}

std::optional<StampNs> TimeBases::first(std::size_t base) const {
  return base < bases_.size() ? bases_[base].first : std::nullopt;
}

std::size_t TimeBases::new_base() {
  // A base abandoned by a Return is gone with everything it held: its number is free again.
  bases_.resize(current_ + 1);
  bases_.push_back(Base{});
  return current_ + 1;
}

TimeBases::Placed TimeBases::place(const StampVerdict& verdict, const std::optional<OtherStreams>& others) {
  Placed placed;
  if (bases_.empty()) bases_.push_back(Base{});
  const std::size_t before = current_;
  switch (verdict.step) {
    case StampStep::First:
      current_ = others.value().start(stamp_ns_seconds(verdict.stamp));
      bases_.resize(current_ + 1);
      break;
    case StampStep::InStream: break;
    case StampStep::Gap: placed.moved = MoveOutcome::Gap; break;
    case StampStep::Far:
      if (others.value().near(current_, stamp_ns_seconds(verdict.stamp))) {
        placed.moved = MoveOutcome::Landed;
      } else {
        current_ = new_base();
        placed.moved = MoveOutcome::NewBase;
      }
      break;
    case StampStep::Back:
      // (In whole nanoseconds, as the judge measured it: a step of exactly the bound stays.)
      if (std::llround(verdict.move * 1e9) <= std::llround(kLargestStepBackInBase * 1e9)) {
        placed.moved = MoveOutcome::StepBackInBase;
      } else {
        current_ = new_base();
        placed.moved = MoveOutcome::NewBase;
      }
      break;
    case StampStep::Return:
      if (others.value().highest > anchor_base_ && anchor_base_ < current_) {
        placed.moved = MoveOutcome::Gap;
        break;
      }
      current_ = std::min(anchor_base_, current_);
      if (current_ + 1 < bases_.size()) {
        bases_.resize(current_ + 1);
        placed.abandoned_above = current_;
      }
      placed.moved = MoveOutcome::Returned;
      break;
  }
  // Where the judge leaves an anchor, the base it lies in is where a Return comes back to.
  if (verdict.anchors) anchor_base_ = before;
  Base& base = bases_[current_];
  placed.base = current_;
  if (base.latest && verdict.stamp <= *base.latest) {
    placed.behind = true;
    return placed;
  }
  if (!base.first) base.first = verdict.stamp;
  base.latest = verdict.stamp;
  return placed;
}

}  // namespace tovara
