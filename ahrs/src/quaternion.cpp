/*
 * Converts an orientation quaternion to roll, pitch and yaw in degrees through half-scaled atan2
 * terms.
 */
#include "ahrs/quaternion.hpp"

#include <cmath>

namespace ahrs {
namespace {
constexpr float kRadiansToDegrees = 57.2957764f;
}  // namespace

FusionEuler FusionQuaternion::euler() const {
  const float roll = std::atan2(w * x + y * z, (0.5f - y * y) - x * x) * kRadiansToDegrees;
  const float sin_pitch = 2.0f * (w * y - x * z);
  float pitch = 0.0f;
  // asin beyond ±1 returns NaN, which a slightly long quaternion could otherwise reach.
  if (sin_pitch <= -1.0f) {
    pitch = -90.0f;
  } else if (sin_pitch >= 1.0f) {
    pitch = 90.0f;
  } else {
    pitch = std::asin(sin_pitch) * kRadiansToDegrees;
  }
  const float yaw = std::atan2(w * z + x * y, (0.5f - y * y) - z * z) * kRadiansToDegrees;
  return {roll, pitch, yaw};
}

}  // namespace ahrs
