#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "head_collection.hpp"
#include "tovara/filtered_cloud.hpp"
#include "tovara/stamp_judge.hpp"

namespace tovara {

// An accepted cloud waiting to become a frame.
struct Scan {
  FilteredCloud cloud;
  StampStep step;  // how its stamp moved from the cloud accepted before it
  std::size_t base;
  std::uint64_t id;
  // It waited out a silence of a sample stream, in a pile that comes out together holding no
  // intake place.
  bool waited_out_silence = false;
  // Once it is the head.
  std::optional<HeadCollection> collection;
};

}  // namespace tovara
