#pragma once

#include <cstddef>

namespace tovara {

// How many clouds a front end holds that need nothing more from its caller: queued for the
// filtering, being filtered, handed to the sync worker, and scans whose samples are all in,
// until their frames go to registration. Feeding a cloud beyond it waits until registration has
// taken one. Three seconds of a 10 Hz lidar: a live feed that the engine keeps up with holds one
// or two, and a pause of the engine (a slow callback, a loaded machine) shorter than that never
// stops the caller, while a recording fed as fast as it can be read holds no more than these
// (tens of MB for clouds of 64 × 1024 points) instead of the whole recording. Scans waiting for
// their IMU or odometry samples are not counted: they need the caller's other streams, and the
// synchroniser bounds them itself.
inline constexpr std::size_t kIntakeScans = 30;

}  // namespace tovara
