#include "imu_init_window.hpp"

#include <algorithm>
#include <utility>

namespace ostrel_py {

namespace {

std::optional<std::vector<ostrel_core::ImuMessage>> take_batch(ImuInitWindow& window) {
  return std::exchange(window.batch, std::nullopt);
}

// The most samples a window of this length holds: as many as the fastest IMU gives in it.
std::size_t most_held(double window_length) {
  return static_cast<std::size_t>(std::max(window_length, 0.0) * tovara::fastest_imu_rate()) + 1;
}

// One accepted sample through the window.
void place(ImuInitWindow& window, ostrel_core::ImuMessage sample, double window_length, ImuWindowStep& step) {
  const double t = sample.stamp();
  if (!window.first_stamp) {
    window.first_stamp = t;
  } else if (t < *window.first_stamp) {
    window.first_stamp = t;
    if (window.batch) window.batch->clear();
  }
  const double first = *window.first_stamp;

  if (window_length <= 0.0) {
    if (window.batch) window.batch->push_back(sample);
    if (std::optional<std::vector<ostrel_core::ImuMessage>> batch = take_batch(window)) step.handover = std::move(batch);
  } else if (t - first < window_length && (!window.batch || window.batch->size() < most_held(window_length))) {
    if (window.batch) {
      window.batch->push_back(std::move(sample));
      return;
    }
  } else if (std::optional<std::vector<ostrel_core::ImuMessage>> batch = take_batch(window)) {
    step.handover = std::move(batch);
  }
  // The batch is out: whether this sample opens the front end's stream or the next window
  // depends on what the batch does.
  window.after.push_back(std::move(sample));
}

}  // namespace

void reopen_imu_window(ImuInitWindow& window) {
  window.first_stamp.reset();
  window.batch.emplace();
  std::vector<ostrel_core::ImuMessage> after = std::exchange(window.after, {});
  if (after.empty()) return;
  window.first_stamp = after.front().stamp();
  *window.batch = std::move(after);
}

std::vector<ostrel_core::ImuMessage> close_imu_window(ImuInitWindow& window) {
  if (!window.judge) return {};
  std::vector<ostrel_core::ImuMessage> held = std::exchange(window.after, {});
  for (ostrel_core::ImuMessage& pending : window.judge->pending()) held.push_back(std::move(pending));
  window.judge.reset();
  return held;
}

ImuWindowStep offer_imu_sample(ImuInitWindow& window, ostrel_core::ImuMessage sample, double window_length) {
  ImuWindowStep step;
  if (!window.judge) {
    step.forward.push_back(std::move(sample));
    return step;
  }
  for (ostrel_core::ImuMessage& accepted : window.judge->push(std::move(sample))) {
    place(window, std::move(accepted), window_length, step);
  }
  return step;
}

}  // namespace ostrel_py
