/*
 * Opens the system's default Metal device and one command queue on it, throwing if either is
 * missing; sync blocks on that queue.
 */
#include "ostrel_metal/stream.hpp"

#include "compute/command_queue.hpp"
#include "compute/device.hpp"
#include "ostrel_core/error.hpp"

namespace ostrel_metal::stream {

Stream::Stream() : device_(compute::create_system_default_device()) {
  if (!device_) throw ostrel_core::Error("No Metal device found");
  queue_ = device_->new_command_queue();
  if (!queue_) throw ostrel_core::Error("Failed to create command queue");
}

Stream::~Stream() = default;

// Commits an empty command buffer to the queue and blocks until it has completed; throws if the
// queue gives no buffer.
void Stream::sync() const {
  const std::unique_ptr<compute::CommandBuffer> command_buffer = queue_->command_buffer();
  if (!command_buffer) throw ostrel_core::Error("Failed to create command buffer");
  command_buffer->commit();
  command_buffer->wait_until_completed();
}

}  // namespace ostrel_metal::stream
