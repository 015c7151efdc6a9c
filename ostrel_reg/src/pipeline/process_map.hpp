#pragma once

#include "ostrel_core/parameters.hpp"
#include "ostrel_metal/map_share.hpp"
#include "ostrel_metal/stream.hpp"

namespace ostrel_reg::pipeline {

// A pipeline's share of the process-wide GPU voxel map, built from the configuration's map
// settings when the process has none: pipelines alive at the same time share one map, and a
// pipeline made after the last one was dropped starts on a fresh map.
ostrel_metal::MapShare share_process_map(const ostrel_metal::stream::Stream& stream,
                                         const ostrel_core::LioConfig& config);

}  // namespace ostrel_reg::pipeline
