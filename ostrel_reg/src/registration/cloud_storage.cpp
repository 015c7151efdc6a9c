/*
 * Answers point count and buffer access for a cloud held either as host points or as a Metal
 * buffer; the buffer is null for host clouds.
 */
#include "ostrel_reg/registration/cloud_storage.hpp"

namespace ostrel_reg::registration {

std::size_t CloudStorage::point_count() const {
  if (const auto* cpu = std::get_if<Cpu>(&storage)) return cpu->points.size();
  return std::get<Metal>(storage).buffer.len();
}

const ostrel_metal::buffer::MetalBuffer* CloudStorage::metal_buffer() const {
  if (const auto* metal = std::get_if<Metal>(&storage)) return &metal->buffer;
  return nullptr;
}

}  // namespace ostrel_reg::registration
