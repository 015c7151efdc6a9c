#pragma once

#include <optional>
#include <vector>

#include "ostrel_core/messages.hpp"

// The handle's initial IMU window: the samples of the first `imu.initial_setup` seconds are
// held back and handed over once, as one batch, to initialise the estimator; every later
// sample goes on to the front end.
namespace ostrel_py {

struct ImuInitWindow {
  // Stamp of the earliest sample seen so far.
  std::optional<double> first_stamp;
  // Samples held back; absent once handed over, until reopen_imu_window opens the window again.
  std::optional<std::vector<ostrel_core::ImuMessage>> batch{std::in_place};
};

// What to do with one sample.
struct ImuWindowStep {
  // The batch taken out of the window, when this sample closed it. An empty batch is not
  // handed to anyone.
  std::optional<std::vector<ostrel_core::ImuMessage>> handover;
  // The sample to forward to the front end; absent when it was held back.
  std::optional<ostrel_core::ImuMessage> forward;
};

// After a batch that could not initialise the estimator: the window opens again as at the
// start (first stamp unset, batch empty) and collects the samples that follow.
void reopen_imu_window(ImuInitWindow& window);

// Runs the window for one sample. `window_length` in seconds; 0 or less hands the very first
// sample over as a batch of one and forwards it too. A sample earlier than the first stamp
// restarts the window there and drops what was held back.
ImuWindowStep offer_imu_sample(ImuInitWindow& window, ostrel_core::ImuMessage sample, double window_length);

}  // namespace ostrel_py
