/*
 * Provides the CPU compute device, which hands out command queues, buffers, libraries and
 * pipelines and turns every failure into an empty result. Each factory except new_library first
 * asks should_refuse, so tests can force refusals. Buffer lengths are capped by the host's
 * physical memory.
 */
#include "compute/device.hpp"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "compute/command_queue.hpp"
#include "ostrel_metal/device_faults.hpp"
#include "ostrel_core/never_destroyed.hpp"

namespace ostrel_metal::compute {
namespace {

// Like a GPU's limit, a buffer can be at most as large as the memory behind it.
std::size_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // When sysconf cannot report the memory, the cap falls back to 2^32 bytes.
  if (pages <= 0 || page_size <= 0) return std::size_t{1} << 32;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

}  // namespace

Device::Device() : max_buffer_length_(physical_memory_bytes()) {}

std::shared_ptr<CommandQueue> Device::new_command_queue() const {
  if (should_refuse(DeviceFault::NoCommandQueue)) return nullptr;
  return std::make_shared<CommandQueue>();
}

std::shared_ptr<Buffer> Device::new_buffer(std::size_t length) const {
  // A refusal or an over-long request gives nullptr without allocating.
  if (should_refuse(DeviceFault::NoBuffer) || length > max_buffer_length_) return nullptr;
  try {
    return std::make_shared<Buffer>(length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::optional<Library> Device::new_library(std::span<const ShaderPiece* const> pieces, std::string& error) const {
  return Library::compile(pieces, error);
}

std::shared_ptr<const ComputePipelineState> Device::new_compute_pipeline_state(const Function& function,
                                                                                std::string& error) const {
  if (should_refuse(DeviceFault::PipelineRefused)) {
    error = "the device refused to build the compute pipeline";
    return nullptr;
  }
  return std::make_shared<const ComputePipelineState>(function);
}

std::shared_ptr<Device> create_system_default_device() {
  if (should_refuse(DeviceFault::NoDevice)) return nullptr;
  // Created on the first call that is not refused, and NeverDestroyed keeps it valid through
  // process exit. Later calls return the same shared_ptr.
  static ostrel_core::NeverDestroyed<std::shared_ptr<Device>> device(std::make_shared<Device>());
  return device.get();
}

}  // namespace ostrel_metal::compute
