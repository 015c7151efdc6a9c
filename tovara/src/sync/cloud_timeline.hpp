#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "judged_stream.hpp"
#include "merge_voice.hpp"
#include "other_streams.hpp"
#include "scan.hpp"
#include "span_chain.hpp"
#include "stream_voice.hpp"
#include "synced_frame.hpp"
#include "time_bases.hpp"
#include "tovara/filtered_cloud.hpp"

namespace tovara {

// The clouds on their way into the merge. The first `insert_only` go out at once as insert-only
// frames, their stamps still teaching the judge; every later cloud that the judge accepts and
// that lands ahead of its base's latest waits as a scan, in the order of the clouds. Also kept:
// how far the clouds have come on each base (the span end of their latest accepted cloud there:
// the clouds' end, against which the sample streams' silences are measured) and where they
// started on it.
class CloudTimeline {
 public:
  explicit CloudTimeline(std::size_t insert_only) : insert_only_(insert_only) {}

  // Takes a cloud in, its moves placed by where the other streams stand (`others`).
  void add(FilteredCloud cloud, const std::optional<OtherStreams>& others, MergeVoice& voice);
  std::optional<InsertOnlyFrame> next_insert_only();

  // The scans waiting, the head first.
  std::deque<Scan>& scans() { return scans_; }
  const std::deque<Scan>& scans() const { return scans_; }
  // The scans whose stamps the judge still holds.
  std::size_t being_judged() const;

  const TimeBases& bases() const { return bases_; }
  // The span end of the latest accepted cloud of `base`: the clouds' end. And of its first.
  std::optional<double> latest_end(std::size_t base) const;
  std::optional<double> first_end(std::size_t base) const;

  // The earliest base of a cloud that has arrived and waits.
  std::optional<std::size_t> earliest_waiting_base() const;
  // Where the span of the first cloud of `base` waiting here starts: no sample of that base before
  // it serves a cloud that has arrived. Nothing when no cloud of the base waits.
  std::optional<double> earliest_span_start(std::size_t base, const SpanChain& chain) const;

 private:
  using Accepted = JudgedStream<FilteredCloud>::Accepted;
  void take(std::vector<Accepted> accepted, const std::optional<OtherStreams>& others, MergeVoice& voice);
  std::vector<JudgeEvent> tell_events(MergeVoice& voice);
  void abandon_above(std::size_t base, std::uint64_t at_scan, MergeVoice& voice);
  bool is_insert_only(std::uint64_t id) const;

  std::size_t insert_only_;
  std::size_t inserted_ = 0;
  std::deque<InsertOnlyFrame> insert_only_frames_;
  // The scan numbers of insert-only clouds whose stamps the judge still has to pass.
  std::vector<std::uint64_t> insert_only_ids_;
  JudgedStream<FilteredCloud> judged_{judge_settings(StreamKind::Clouds)};
  TimeBases bases_;
  StreamVoice voice_{StreamKind::Clouds};
  std::deque<Scan> scans_;
  std::vector<std::optional<double>> latest_ends_;
  std::vector<std::optional<double>> first_ends_;
};

}  // namespace tovara
