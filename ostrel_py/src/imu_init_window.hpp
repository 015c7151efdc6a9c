#pragma once

#include <optional>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "tovara/imu_stamp_judge.hpp"

// The handle's initial IMU window: the samples of the first `imu.initial_setup` seconds are
// held back and handed over once, as one batch, to initialise the estimator; every later
// sample goes on to the front end.
//
// The window sees the IMU stream as its judge accepts it (the same judge as the front end's), so
// that a glitch never opens, restarts or closes it, nor lands in the batch. Once the filter is
// initialised the window is closed for good and the front end's own judge takes over.
namespace ostrel_py {

struct ImuInitWindow {
  // Stamp of the earliest accepted sample so far.
  std::optional<double> first_stamp;
  // Samples held back; absent once handed over, until reopen_imu_window opens the window again.
  std::optional<std::vector<ostrel_core::ImuMessage>> batch{std::in_place};
  // Absent once the window is closed for good.
  std::optional<tovara::ImuStampJudge> judge{std::in_place};
  // The accepted samples from the one that closed the window on, while its batch is being
  // tried: they go to the front end once the batch has initialised the estimator, and start the
  // next window when it could not (the front end must never see a sample from before the stream
  // it will judge).
  std::vector<ostrel_core::ImuMessage> after;
};

// What to do with one sample.
struct ImuWindowStep {
  // The batch taken out of the window, when this sample closed it; never empty. The caller
  // tries it and then either closes the window (close_imu_window) or reopens it
  // (reopen_imu_window) before it offers the next sample.
  std::optional<std::vector<ostrel_core::ImuMessage>> handover;
  // The samples to forward to the front end, in stream order: none while the window holds them
  // (or its judge is still judging them), several when a judgement releases them.
  std::vector<ostrel_core::ImuMessage> forward;
};

// After a batch that could not initialise the estimator: the window opens again as at the
// start, from the sample that closed the one before (those held after it included), and
// collects the accepted samples that follow.
void reopen_imu_window(ImuInitWindow& window);

// After a batch that initialised the estimator: the window closes for good. Returns, in stream
// order, the samples from the one that closed it on and those its judge still holds, for the
// front end (whose judge takes them up).
std::vector<ostrel_core::ImuMessage> close_imu_window(ImuInitWindow& window);

// Runs the window for one sample. `window_length` in seconds; 0 or less hands the very first
// accepted sample over as a batch of one and forwards it too once the window closes. An accepted sample earlier than
// the first stamp (the IMU's clock jumped back) restarts the window there and drops what was
// held back. The window also closes once it holds as many samples as the fastest IMU gives in
// its length: stamps in a wrong unit must not hold samples without end.
ImuWindowStep offer_imu_sample(ImuInitWindow& window, ostrel_core::ImuMessage sample, double window_length);

}  // namespace ostrel_py
