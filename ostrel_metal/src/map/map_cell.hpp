#pragma once

#include <exception>
#include <optional>

#include "map/gpu_map.hpp"
#include "ostrel_core/guarded.hpp"

namespace ostrel_metal {

// What a map operation holds while it has the map lock.
struct MapAccess {
  std::optional<GpuMap>& map;
  // Set while the pool and the table are being rewritten: a failure then may leave them
  // half-written, and poisons the lock for the rest of the process.
  bool rewriting = false;
};

// The process-wide cell of the map: created on first use, never destroyed.
ostrel_core::Guarded<std::optional<GpuMap>>& map_cell();

// Runs body(MapAccess&) under the map lock. Errors that leave the map consistent (a missing
// map, a bad argument, a refused command buffer, ...) come out without poisoning the lock;
// only a failure while `rewriting` is set does.
template <typename Body>
decltype(auto) with_map_lock(Body&& body) {
  std::exception_ptr consistent_failure;
  {
    auto guard = map_cell().lock();
    MapAccess access{*guard};
    try {
      return body(access);
    } catch (...) {
      if (access.rewriting) throw;
      consistent_failure = std::current_exception();
    }
  }
  std::rethrow_exception(consistent_failure);
}

}  // namespace ostrel_metal
