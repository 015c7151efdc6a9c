#pragma once

#include <cstdint>

namespace ahrs {

// Earth axes: north-west-up, east-north-up, north-east-down.
enum class AhrsConvention : std::uint8_t { Nwu = 0, Enu = 1, Ned = 2 };

// The filter settings as a caller states them.
struct AhrsSettings {
  float gain = 0.5f;
  float gyroscope_range = 0.0f;         // degrees per second; 0: no range check
  float acceleration_rejection = 90.0f;  // degrees; 0: never reject
  float magnetic_rejection = 90.0f;      // degrees; 0: never reject
  std::uint32_t recovery_trigger_period = 0;  // samples; 0: rejection off
  AhrsConvention convention = AhrsConvention::Nwu;

  friend constexpr bool operator==(const AhrsSettings&, const AhrsSettings&) = default;
};

}  // namespace ahrs
