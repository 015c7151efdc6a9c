/*
 * Passes the configuration's map capacity, resolution narrowed to float and update sensitivity to
 * MapShare::acquire on the given stream, returning this pipeline's share.
 */
#include "pipeline/process_map.hpp"

#include "ostrel_core/numeric.hpp"

namespace ostrel_reg::pipeline {

ostrel_metal::MapShare share_process_map(const ostrel_metal::stream::Stream& stream,
                                         const ostrel_core::LioConfig& config) {
  return ostrel_metal::MapShare::acquire(stream, config.node.map_capacity,
                                         ostrel_core::narrow_to_float(config.node.map_resolution),
                                         config.node.map_update_sensitivity);
}

}  // namespace ostrel_reg::pipeline
