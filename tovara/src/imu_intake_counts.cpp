/*
 * Builds the message for when no IMU sample has reached the front end, saying where the ones that
 * arrived went.
 */
#include "tovara/imu_intake_counts.hpp"

#include <vector>

#include <fmt/format.h>

namespace tovara {

std::string ImuIntakeCounts::describe_none_arrived() const {
  // Relaxed loads read each counter on its own, so the three values need not come from one
  // instant.
  const std::uint64_t held = held_for_initialisation.load(std::memory_order_relaxed);
  const std::uint64_t refused_count = refused.load(std::memory_order_relaxed);
  const std::uint64_t warm_up = spent_on_warm_up.load(std::memory_order_relaxed);
  if (held + refused_count + warm_up == 0) return "no IMU sample has arrived";
  std::vector<std::string> parts;
  if (held > 0) {
    parts.push_back(fmt::format(
        "{} held to initialise the filter (the initial IMU window, imu.initial_setup, has not closed)",
        held));
  }
  if (refused_count > 0) {
    parts.push_back(fmt::format("{} refused for their readings (not finite, or beyond any IMU's range)", refused_count));
  }
  if (warm_up > 0) parts.push_back(fmt::format("{} spent on the gyroscope calibration's warm-up", warm_up));
  // For example, 3 held and 2 on warm-up give two parts joined by "; ".
  return fmt::format("no IMU sample has reached the front end: of those that arrived, {}", fmt::join(parts, "; "));
}

}  // namespace tovara
