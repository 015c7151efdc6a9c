#pragma once

#include <optional>

#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"

namespace tovara {

// Decides whether one decoded point stays in its cloud. The point (its normalised intensity
// included) is moved by the settings' filter-frame transform, then tested for range,
// intensity, box, horizontal field of view and 2-D polygon, each test invertible; a point
// with an undefined time is dropped, and for the Mid-360 a negative time is raised to 0.
// Returns the point with its untransformed coordinates and the resulting time, or nothing.
// Every comparison is written so that NaN fails it, so a point with a NaN or infinite
// coordinate never passes.
std::optional<ostrel_core::PointXYZIT> point_passes_filters(const ostrel_core::PreprocessingParameters& settings,
                                                            ostrel_core::PointXYZIT point);

}  // namespace tovara
