/*
 * Returns the shortest lidar period defined with the synchronisation bounds.
 */
#include "tovara/sensor_bounds.hpp"

#include "sync/sync_bounds.hpp"

namespace tovara {

double shortest_lidar_period() { return kShortestLidarPeriod; }

}  // namespace tovara
