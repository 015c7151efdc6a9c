#pragma once

#include <cstdint>

#include "ostrel_core/messages.hpp"

namespace tovara {

// A cloud as the caller gave it, numbered for the filtering thread.
struct ScanMessage {
  ostrel_core::PointCloudMessage message;
  std::uint64_t scan_id = 0;
};

}  // namespace tovara
