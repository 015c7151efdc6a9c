#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "compute/device.hpp"
#include "compute/library.hpp"

namespace ostrel_metal {

// The ten kernels, in pipeline slot order.
enum class KernelSlot : std::size_t {
  hashmap_init = 0,
  calculate_keys = 1,
  reorder_points = 2,
  rebuild_hashmap_keyed = 3,
  build_voxels = 4,
  plane_krnl = 5,
  pack_keys = 6,
  unpack_keys = 7,
  init_pad = 8,
  bitonic_step = 9,
};

inline constexpr std::array<std::string_view, 10> kKernelNames = {
    "hashmap_init", "calculate_keys", "reorder_points", "rebuild_hashmap_keyed", "build_voxels",
    "plane_krnl",   "pack_keys",      "unpack_keys",    "init_pad",              "bitonic_step",
};

// The compute layer's pipelines: each is one kernel of the map made ready to dispatch on the
// device, and the process builds the set of ten once. (ostrel_reg's Pipeline, the estimator of
// one handle, is another thing.)
struct PipelineSet {
  std::array<std::shared_ptr<const compute::ComputePipelineState>, 10> pipelines;

  const std::shared_ptr<const compute::ComputePipelineState>& operator[](KernelSlot slot) const {
    return pipelines[static_cast<std::size_t>(slot)];
  }
};

// Looks the kernel up in the library and builds its pipeline. Throws ostrel_core::Error
// "get_function({name}) failed" or "pipeline for {name} failed: {description}".
std::shared_ptr<const compute::ComputePipelineState> get_function(const compute::Library& library,
                                                                  const compute::Device& device,
                                                                  std::string_view name);

// Compiles the pieces and builds the ten pipelines. Throws ostrel_core::Error
// "Metal shader compilation failed: {description}" and the errors of get_function.
PipelineSet build_pipelines(const compute::Device& device, std::span<const compute::ShaderPiece* const> pieces);
// The same with the embedded kernel pieces.
PipelineSet build_pipelines(const compute::Device& device);

// The process's pipeline set, built with `device` by the first call (callers arriving
// meanwhile wait for it); never released. A failed build is tried again by the next call.
const PipelineSet& ensure_pipelines(const compute::Device& device);

}  // namespace ostrel_metal
