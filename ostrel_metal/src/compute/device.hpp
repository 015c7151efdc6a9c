#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "compute/buffer.hpp"
#include "compute/library.hpp"

namespace ostrel_metal::compute {

class CommandQueue;

// The compute device: the host's cores behind the worker pool. Every request it cannot
// satisfy gives an empty result rather than an exception, as a GPU device does.
class Device {
 public:
  Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // A queue that runs its command buffers one after the other in commit order.
  std::shared_ptr<CommandQueue> new_command_queue() const;

  // A buffer of exactly `length` bytes; none when the memory is not there or the length
  // exceeds max_buffer_length().
  std::shared_ptr<Buffer> new_buffer(std::size_t length) const;

  // Compiles kernel pieces; none, with a description in `error`, on a compile error.
  std::optional<Library> new_library(std::span<const ShaderPiece* const> pieces, std::string& error) const;

  // A pipeline for one kernel; none, with a description in `error`, when refused.
  std::shared_ptr<const ComputePipelineState> new_compute_pipeline_state(const Function& function,
                                                                         std::string& error) const;

  std::size_t max_buffer_length() const { return max_buffer_length_; }

 private:
  std::size_t max_buffer_length_;
};

// The process's compute device, the same one for every call; none when the machine has no
// device (or a test says so).
std::shared_ptr<Device> create_system_default_device();

}  // namespace ostrel_metal::compute
