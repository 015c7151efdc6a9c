#pragma once

#include "ostrel_core/parameters.hpp"
#include "ostrel_metal/stream.hpp"

namespace ostrel_reg::pipeline {

// Creates the process-wide GPU voxel map from the configuration's map settings, unless the
// process has one: the first pipeline of a process creates it, later ones share it.
void ensure_process_map(const ostrel_metal::stream::Stream& stream, const ostrel_core::LioConfig& config);

}  // namespace ostrel_reg::pipeline
