#pragma once

#include <cstddef>
#include <variant>
#include <vector>

#include "ostrel_core/point_types.hpp"
#include "ostrel_metal/buffer.hpp"

namespace ostrel_reg::registration {

// A scan handed to registration: in processor memory, or in a GPU buffer of 20-byte points.
// Registration works on the GPU form only.
struct CloudStorage {
  struct Cpu {
    std::vector<ostrel_core::PointXYZIT> points;
  };
  struct Metal {
    ostrel_metal::buffer::MetalBuffer buffer;
  };

  std::variant<Cpu, Metal> storage;

  // The list length, or the buffer's element count.
  std::size_t point_count() const;
  // The GPU buffer; null for a scan in processor memory.
  const ostrel_metal::buffer::MetalBuffer* metal_buffer() const;
};

}  // namespace ostrel_reg::registration
