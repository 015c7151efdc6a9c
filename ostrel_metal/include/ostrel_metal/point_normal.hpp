#pragma once

#include "ostrel_core/point_normal.hpp"

namespace ostrel_metal {

// The plane-fit record the kernels write is the one the filter's point-to-plane update reads,
// so plane fits land in the update's staging list without a conversion.
using PointNormal = ostrel_core::PointNormal;

}  // namespace ostrel_metal
