#pragma once

#include <array>

#include "ostrel_core/messages.hpp"

// Which IMU samples carry readings that a real IMU can give.
namespace ostrel_core {

// Far beyond the ±2000 °/s (35 rad/s) and ±16 g (157 m/s²) of the gyroscopes and
// accelerometers on vehicles and robots, and beyond the widest gyroscope ranges made (±4000 °/s,
// 70 rad/s): a reading past these is a glitch of the sensor or its driver, and one such sample,
// integrated for a few milliseconds, moves the pose by metres for good.
inline constexpr double kMaxAngularRate = 100.0;     // rad/s per axis, about 5700 °/s
inline constexpr double kMaxAcceleration = 1000.0;   // m/s² per axis, about 100 g

// What a sensor's two vectors of readings (an IMU's rate and acceleration, an odometry's linear
// and angular velocity) are worth.
enum class Readings {
  Usable,
  NotFinite,   // a NaN or infinite component
  OutOfRange,  // finite, but beyond its bound on some axis
};

// The readings `first` and `second`, each axis judged against its vector's bound.
Readings classify_axes(const std::array<double, 3>& first, double first_bound, const std::array<double, 3>& second,
                       double second_bound);

using ImuReadings = Readings;

// Against kMaxAngularRate and kMaxAcceleration.
ImuReadings classify_readings(const ImuMessage& sample);

inline bool usable_readings(const ImuMessage& sample) { return classify_readings(sample) == ImuReadings::Usable; }

}  // namespace ostrel_core
