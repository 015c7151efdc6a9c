#pragma once

#include "ostrel_core/log_debouncer.hpp"

namespace ostrel_reg::iekf {

// The filter's warnings that can fire for every sample or scan, each rate-limited under its own
// key and counting the occurrences no line reported. They live with the filter, which is used
// by one thread at a time under the registration-state lock.
struct FilterWarnings {
  ostrel_core::log_debouncer::CountedWarning invalid_constraint_variance{
      "iekf_invalid_constraint_variance", "ostrel_reg::iekf", "kinematic constraints skipped", "their innovation variance is invalid"};
  ostrel_core::log_debouncer::CountedWarning invalid_velocity_variance{
      "iekf_invalid_velocity_variance", "ostrel_reg::iekf", "velocity corrections skipped", "their innovation variance is invalid"};
  ostrel_core::log_debouncer::CountedWarning non_finite_velocity_update{
      "iekf_non_finite_velocity_update", "ostrel_reg::iekf", "velocity corrections skipped", "they were not finite"};
  ostrel_core::log_debouncer::CountedWarning odometry_rejected{
      "iekf_odometry_rejected", "ostrel_reg::iekf", "odometry samples rejected", "they contradict the motion"};
  ostrel_core::log_debouncer::CountedWarning odometry_before_filter{
      "odometry_msg_older_than_filter", "ostrel_reg::iekf", "odometry msgs skipped", "they are older than the filter"};
  ostrel_core::log_debouncer::CountedWarning non_finite_increment{
      "iekf_non_finite_increment", "ostrel_reg::iekf", "filter updates stopped", "their increment was not finite"};
};

}  // namespace ostrel_reg::iekf
