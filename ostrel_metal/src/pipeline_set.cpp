/*
 * Compiles shader pieces into one library and turns each kernel named in kKernelNames into a
 * pipeline ready to dispatch, stored at the same index as its name. ensure_pipelines keeps a
 * single set for the whole process. Callers after the first read a published atomic pointer
 * without locking, while a mutex serialises the build itself. If the build throws, neither the
 * optional nor the pointer is set, so the next call builds again.
 */
#include "pipeline_set.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "kernels/pieces.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/never_destroyed.hpp"

namespace ostrel_metal {

using ostrel_core::Error;

std::shared_ptr<const compute::ComputePipelineState> get_function(const compute::Library& library,
                                                                  const compute::Device& device,
                                                                  std::string_view name) {
  const std::optional<compute::Function> function = library.new_function(name);
  if (!function) throw Error::format("get_function({}) failed", name);
  std::string description;
  std::shared_ptr<const compute::ComputePipelineState> pipeline =
      device.new_compute_pipeline_state(*function, description);
  if (!pipeline) throw Error::format("pipeline for {} failed: {}", name, description);
  return pipeline;
}

PipelineSet build_pipelines(const compute::Device& device, std::span<const compute::ShaderPiece* const> pieces) {
  std::string description;
  const std::optional<compute::Library> library = device.new_library(pieces, description);
  if (!library) throw Error::format("Metal shader compilation failed: {}", description);
  PipelineSet set;
  // The index doubles as the KernelSlot value, because kKernelNames lists the names in the enum's
  // slot order.
  for (std::size_t slot = 0; slot < kKernelNames.size(); ++slot) {
    set.pipelines[slot] = get_function(*library, device, kKernelNames[slot]);
  }
  return set;
}

PipelineSet build_pipelines(const compute::Device& device) {
  const auto pieces = kernels::embedded_shader_pieces();
  return build_pipelines(device, pieces);
}

const PipelineSet& ensure_pipelines(const compute::Device& device) {
  struct Cell {
    std::mutex building;
    std::optional<PipelineSet> set;
    std::atomic<const PipelineSet*> ready{nullptr};
  };
  static ostrel_core::NeverDestroyed<Cell> cell;
  // This acquire pairs with the release store below, so a caller that sees the pointer also sees
  // the fully built set.
  if (const PipelineSet* set = cell->ready.load(std::memory_order_acquire)) return *set;
  const std::lock_guard<std::mutex> lock(cell->building);
  // Checked again under the lock because another caller may have finished the build while this one
  // waited.
  if (!cell->set) {
    cell->set.emplace(build_pipelines(device));
    cell->ready.store(&*cell->set, std::memory_order_release);
  }
  return *cell->set;
}

}  // namespace ostrel_metal
