#include "imu_init_window.hpp"

#include <utility>

namespace ostrel_py {

namespace {

std::optional<std::vector<ostrel_core::ImuMessage>> take_batch(ImuInitWindow& window) {
  return std::exchange(window.batch, std::nullopt);
}

}  // namespace

void reopen_imu_window(ImuInitWindow& window) {
  window = ImuInitWindow{};
}

ImuWindowStep offer_imu_sample(ImuInitWindow& window, ostrel_core::ImuMessage sample, double window_length) {
  const double t = sample.stamp();
  if (!window.first_stamp) {
    window.first_stamp = t;
  } else if (t < *window.first_stamp) {
    window.first_stamp = t;
    if (window.batch) window.batch->clear();
  }
  const double first = *window.first_stamp;

  ImuWindowStep step;
  if (window_length <= 0.0) {
    if (window.batch) window.batch->push_back(sample);
    step.handover = take_batch(window);
  } else if (t - first < window_length) {
    if (window.batch) {
      window.batch->push_back(std::move(sample));
      return step;
    }
  } else {
    step.handover = take_batch(window);
  }
  step.forward = std::move(sample);
  return step;
}

}  // namespace ostrel_py
