#include "map/map_cell.hpp"

#include "ostrel_core/never_destroyed.hpp"

namespace ostrel_metal {

ostrel_core::Guarded<std::optional<GpuMap>>& map_cell() {
  // Detached threads may still reach the map while the process exits.
  static ostrel_core::NeverDestroyed<ostrel_core::Guarded<std::optional<GpuMap>>> cell;
  return cell.get();
}

}  // namespace ostrel_metal
