#include "pipeline/process_map.hpp"

#include <mutex>

#include "ostrel_core/never_destroyed.hpp"
#include "ostrel_core/numeric.hpp"
#include "ostrel_metal/map.hpp"

namespace ostrel_reg::pipeline {

void ensure_process_map(const ostrel_metal::stream::Stream& stream, const ostrel_core::LioConfig& config) {
  // Two pipelines built at once must not both find no map and the second replace the first's.
  static ostrel_core::NeverDestroyed<std::mutex> creation;
  const float resolution = ostrel_core::narrow_to_float(config.node.map_resolution);
  // A later pipeline shares the existing map, but its settings also size its own CPU map:
  // they get the same checks and messages as the first pipeline's.
  ostrel_metal::check_map_settings(config.node.map_capacity, resolution, config.node.map_update_sensitivity);
  const std::lock_guard<std::mutex> lock(*creation);
  if (ostrel_metal::has_map()) return;
  // The flag and the minimum distance do not change the map.
  ostrel_metal::init_map(stream, config.node.map_capacity, false, resolution, config.node.map_update_sensitivity,
                         0.0f);
}

}  // namespace ostrel_reg::pipeline
