#pragma once

#include <Eigen/Core>

namespace quarn {

// A plane n · x + d = 0 with a unit normal n.
struct Plane {
  Eigen::Vector3f normal;
  float offset;
};

}  // namespace quarn
