#pragma once

#include <memory>
#include <vector>

#include "ostrel_core/messages.hpp"

// The front end's judge of IMU stamps (stamp_judge.hpp), for a caller that sees the IMU stream
// before the front end does: the handle's initial IMU window. It accepts and skips samples as the
// front end's own judge does, and tells what it skipped in the same words, so that a glitch the
// front end would skip never reaches the window either.
namespace tovara {

class ImuStampJudge {
 public:
  ImuStampJudge();
  ImuStampJudge(ImuStampJudge&&) noexcept;
  ImuStampJudge& operator=(ImuStampJudge&&) noexcept;
  ~ImuStampJudge();

  // Judges one sample, in the stream's order. Returns the samples it accepts, in order: none
  // while a run waits for its judgement, several when a judgement lets a run in.
  std::vector<ostrel_core::ImuMessage> push(ostrel_core::ImuMessage sample);

  // The samples still waiting for their judgement, in the order they came.
  std::vector<ostrel_core::ImuMessage> pending() const;

 private:
  struct Judged;
  std::unique_ptr<Judged> judged_;
};

// The fastest rate of any IMU, Hz: stamps that step faster are in a wrong unit.
double fastest_imu_rate();

}  // namespace tovara
