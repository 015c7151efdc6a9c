#pragma once

#include "ostrel_reg/iekf/iekf.hpp"

// The scalar Kalman updates behind the kinematic constraints and the wheel-odometry fusion.
namespace ostrel_reg::iekf {

// One scalar constraint with Jacobian row h. The gain never touches position or attitude
// (entries 0–5 are zeroed) and is clamped to a norm of 0.8; the covariance follows the Joseph
// form. An innovation variance hᵀPh + variance that is not a positive finite number is logged
// and the update skipped.
void iekf_scalar_constraint_update(Iekf& filter, double residual, double variance, const Vector24& h);

// Corrects only velocity component i (0–2, world frame) towards z. An invalid innovation
// variance or a non-finite correction is logged and the update skipped.
void iekf_velocity_component_update(Iekf& filter, int i, double z, double variance);

}  // namespace ostrel_reg::iekf
