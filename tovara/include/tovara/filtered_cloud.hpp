#pragma once

#include <cstdint>

#include "ostrel_core/runtime_evaluator.hpp"
#include "tovara/downsample.hpp"

namespace tovara {

// A decoded, filtered and downsampled cloud on its way from the filtering thread to the sync
// worker.
struct FilteredCloud {
  DecodedCloud cloud;
  std::uint64_t scan_id = 0;
  // Its points or its stamp look given in another unit than they are read in, as the filtering
  // tells them: a scene beyond any lidar's reach, stamps that step faster than any lidar's.
  bool units_wrong = false;
  // The filtering thread's whole record, copied right after this cloud.
  ostrel_core::timing::RuntimeEvaluator timing;
};

}  // namespace tovara
