#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "tovara/stamp_judge.hpp"

namespace tovara {

// A stream's samples on their way through its judge: the judge sees their stamps and
// fingerprints, this keeps the samples until their verdicts come, and hands on the accepted ones
// in the order the judge accepted them.
template <typename Item>
class JudgedStream {
 public:
  struct Accepted {
    Item item;
    StampVerdict verdict;
  };

  explicit JudgedStream(StampJudgeSettings settings) : judge_(settings) {}

  // Judges one sample; the samples accepted by this push, in order. `id` names the sample in the
  // judge's events (a scan number, say) and must be its own; by default the samples are counted.
  std::vector<Accepted> push(Item item, StampNs stamp, std::uint64_t fingerprint) {
    return push(std::move(item), stamp, fingerprint, next_id_);
  }
  std::vector<Accepted> push(Item item, StampNs stamp, std::uint64_t fingerprint, std::uint64_t id) {
    next_id_ = std::max(next_id_, id + 1);
    ++pushed_;
    pending_.push_back(Pending{id, std::move(item)});
    judge_.push(stamp, fingerprint, id);
    return settle();
  }

  // Takes the newest run starting within [from, to] as the stream's start (StampJudge::start_within).
  std::vector<Accepted> start_within(StampNs from, StampNs to) {
    if (!judge_.start_within(from, to)) return {};
    return settle();
  }

  // The samples waiting for their verdict, in the order they came.
  template <typename Visit>
  void for_each_pending(Visit visit) const {
    for (const Pending& p : pending_) visit(p.item);
  }

  std::vector<JudgeEvent> take_events() { return judge_.take_events(); }
  const StampJudge& judge() const { return judge_; }
  // How many samples came in.
  std::uint64_t pushed() const { return pushed_; }

 private:
  struct Pending {
    std::uint64_t id;
    Item item;
  };

  std::vector<Accepted> settle() {
    std::vector<Accepted> out;
    for (const StampVerdict& v : judge_.take_verdicts()) {
      // (Found by search, not by order: ids name samples, and need not increase.)
      const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == v.id; });
      if (it == pending_.end()) continue;
      if (v.kind == StampVerdict::Kind::Accepted) out.push_back(Accepted{std::move(it->item), v});
      pending_.erase(it);
    }
    return out;
  }

  StampJudge judge_;
  std::deque<Pending> pending_;
  std::uint64_t next_id_ = 0;
  std::uint64_t pushed_ = 0;
};

}  // namespace tovara
