#pragma once

// What no sensor of a kind does, for the callers that judge a stream before the front end does.
namespace tovara {

// The shortest period of any lidar, seconds: cloud stamps that step by less are in another unit.
double shortest_lidar_period();

}  // namespace tovara
