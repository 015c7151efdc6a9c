#pragma once

#include <cmath>

namespace ahrs {

// Roll, pitch and yaw in degrees.
struct FusionEuler {
  float roll = 0.0f;
  float pitch = 0.0f;
  float yaw = 0.0f;

  friend constexpr bool operator==(const FusionEuler&, const FusionEuler&) = default;
};

// An orientation quaternion in single precision, real part first.
struct FusionQuaternion {
  float w = 1.0f;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  // Pitch saturates at ±90 degrees, also for quaternions that are not quite unit length.
  FusionEuler euler() const;

  friend constexpr bool operator==(const FusionQuaternion&, const FusionQuaternion&) = default;
};

// The Hamilton product a ⊗ b.
constexpr FusionQuaternion operator*(const FusionQuaternion& a, const FusionQuaternion& b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
          a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

inline bool is_finite(const FusionQuaternion& q) {
  return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}

}  // namespace ahrs
