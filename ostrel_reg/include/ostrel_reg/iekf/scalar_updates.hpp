#pragma once

#include "ostrel_reg/iekf/iekf.hpp"

// The scalar Kalman updates behind the kinematic constraints and the wheel-odometry fusion.
namespace ostrel_reg::iekf {

// One scalar constraint with Jacobian row h. The gain never touches position or attitude
// (entries 0–5 are zeroed) and is clamped to a norm of 0.8; the covariance follows the Joseph
// form. An innovation variance hᵀPh + variance that is not a positive finite number is logged
// and the update skipped.
void iekf_scalar_constraint_update(Iekf& filter, double residual, double variance, const Vector24& h);

// One scalar measurement of the velocity with Jacobian row h and innovation `residual`: the
// gain corrects the velocity alone (its rows are those of the full Kalman gain, so that
// S = hᵀ·P·h + variance), and the covariance follows the Joseph form for that gain. `axis`
// names the measured base axis in the warnings: an invalid innovation variance or a non-finite
// correction is logged and the update skipped.
void iekf_velocity_update(Iekf& filter, int axis, double residual, double variance, const Vector24& h);

}  // namespace ostrel_reg::iekf
