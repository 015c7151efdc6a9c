#pragma once

#include <span>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"

namespace tovara::imu {

// Dead-reckons a position over the IMU samples stamped at or after `t0`, each step measured
// from t0 itself. Gravity (0, 0, −g) is removed in the frame of the step's rotation: the
// sample's own orientation when `use_sample_orientation` is set, otherwise the rotation of the
// averaged rate over the step. Returns the identity rotation with the position; the identity
// pose when no sample counts. A non-finite rate, or with `use_sample_orientation` an orientation
// that cannot be normalised (all zero, not finite), throws BrokenInvariant.
ostrel_core::RigidPose preintegrate_imu_span(std::span<const ostrel_core::ImuMessage> samples,
                                             bool use_sample_orientation, double t0, double gravity);

}  // namespace tovara::imu
