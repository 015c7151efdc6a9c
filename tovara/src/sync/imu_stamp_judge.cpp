/*
 * Runs IMU samples through a judged stream of their own, apart from the merge. push returns the
 * samples the judge accepts as a result of the new one, in accepted order, and pending copies
 * those still awaiting a verdict. The state sits in a heap-held Judged, so the public type holds
 * only a pointer and its moves just transfer that pointer.
 */
#include "tovara/imu_stamp_judge.hpp"

#include <utility>

#include "judged_stream.hpp"
#include "stream_judges.hpp"
#include "stream_voice.hpp"
#include "sync_bounds.hpp"

namespace tovara {

struct ImuStampJudge::Judged {
  JudgedStream<ostrel_core::ImuMessage> stream{judge_settings(StreamKind::Imu)};
  StreamVoice voice{StreamKind::Imu};
};

ImuStampJudge::ImuStampJudge() : judged_(std::make_unique<Judged>()) {}
ImuStampJudge::ImuStampJudge(ImuStampJudge&&) noexcept = default;
ImuStampJudge& ImuStampJudge::operator=(ImuStampJudge&&) noexcept = default;
ImuStampJudge::~ImuStampJudge() = default;

// A single push may release zero, one or several samples, because verdicts can wait for later
// stamps.
std::vector<ostrel_core::ImuMessage> ImuStampJudge::push(ostrel_core::ImuMessage sample) {
  const StampNs stamp = stamp_ns(sample);
  const std::uint64_t print = fingerprint(sample);
  std::vector<JudgedStream<ostrel_core::ImuMessage>::Accepted> accepted = judged_->stream.push(std::move(sample), stamp, print);
  // Moves are told by the front end, which places them among its time bases; the window has none.
  judged_->voice.tell(judged_->stream.take_events());
  std::vector<ostrel_core::ImuMessage> out;
  out.reserve(accepted.size());
  for (auto& a : accepted) out.push_back(std::move(a.item));
  return out;
}

// Copies are returned, since the samples stay pending inside the stream.
std::vector<ostrel_core::ImuMessage> ImuStampJudge::pending() const {
  std::vector<ostrel_core::ImuMessage> out;
  judged_->stream.for_each_pending([&](const ostrel_core::ImuMessage& sample) { out.push_back(sample); });
  return out;
}

double fastest_imu_rate() { return kFastestImuRate; }

}  // namespace tovara
