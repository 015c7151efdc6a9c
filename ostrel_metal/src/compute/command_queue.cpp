/*
 * Runs command submission on the CPU. CommandQueue hands out CommandBuffers, and each of them
 * gives one ComputeEncoder at a time. The encoder records dispatches, each a pipeline plus a copy
 * of the binding table, and copies by-value arguments into the command buffer's byte store.
 * commit() runs every recorded dispatch at once, inside one worker-pool run, under the queue's
 * mutex, so command buffers execute one at a time in the order they take the lock. Misuse throws
 * BrokenInvariant, and device refusals give nullptr.
 */
#include "compute/command_queue.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ostrel_metal/device_faults.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/pool.hpp"

namespace ostrel_metal::compute {

using ostrel_core::BrokenInvariant;

std::unique_ptr<CommandBuffer> CommandQueue::command_buffer() {
  if (should_refuse(DeviceFault::NoCommandBuffer)) return nullptr;
  // shared_from_this needs the queue to be owned by a shared_ptr; Device::new_command_queue
  // creates it with make_shared. The command buffer then keeps the queue alive.
  return std::make_unique<CommandBuffer>(shared_from_this());
}

void CommandQueue::execute(CommandBuffer& command_buffer) {
  // The lock is held for the whole run, which serialises commits made from different threads.
  const std::lock_guard<std::mutex> in_order(order_);
  try {
    // The whole command buffer runs inside the worker pool, so that its dispatches do not
    // each pay for entering it.
    ostrel_core::pool::run([&] {
      for (const CommandBuffer::Dispatch& dispatch : command_buffer.dispatches_) {
        // The byte-store pointer is taken only at execution, after every set_bytes resize, so the
        // stored offsets still point at the right bytes.
        const KernelArguments arguments(dispatch.bindings, command_buffer.byte_store_.data());
        dispatch.pipeline->run(arguments, Grid(dispatch.thread_count, dispatch.group_size));
      }
    });
  } catch (...) {
    // On a kernel exception the bound buffers are let go and the exception reaches commit's
    // caller; committed_ stays true, so the buffer cannot be committed again.
    command_buffer.status_ = CommandBuffer::Status::Failed;
    command_buffer.dispatches_.clear();
    throw;
  }
  command_buffer.status_ = CommandBuffer::Status::Completed;
  // A finished command buffer lets go of the buffers it used.
  command_buffer.dispatches_.clear();
}

std::unique_ptr<ComputeEncoder> CommandBuffer::compute_command_encoder() {
  if (committed_) throw BrokenInvariant("encoder requested from a committed command buffer");
  if (encoder_open_) throw BrokenInvariant("encoder requested while another encoder is open");
  if (should_refuse(DeviceFault::NoEncoder)) return nullptr;
  encoder_open_ = true;
  return std::make_unique<ComputeEncoder>(*this);
}

void CommandBuffer::commit() {
  if (committed_) throw BrokenInvariant("command buffer committed twice");
  if (encoder_open_) throw BrokenInvariant("command buffer committed with an open encoder");
  // Set before executing, so a command buffer whose kernel throws still counts as committed.
  committed_ = true;
  queue_->execute(*this);
}

void CommandBuffer::wait_until_completed() const {
  // commit() has already run everything, so this only checks that commit happened.
  if (!committed_) throw BrokenInvariant("waiting for a command buffer that was never committed");
}

ComputeEncoder::~ComputeEncoder() {
  // An encoder destroyed without end_encoding still frees its owner for a new encoder; after
  // end_encoding the flag is already clear.
  if (!ended_) owner_->encoder_open_ = false;
}

CommandBuffer& ComputeEncoder::open_owner() const {
  if (ended_) throw BrokenInvariant("encoding after end_encoding");
  return *owner_;
}

void ComputeEncoder::set_compute_pipeline_state(std::shared_ptr<const ComputePipelineState> pipeline) {
  open_owner();
  pipeline_ = std::move(pipeline);
}

void ComputeEncoder::set_buffer(std::shared_ptr<Buffer> buffer, std::size_t index) {
  open_owner();
  if (index >= kMaxBindings) throw BrokenInvariant(fmt::format("buffer index {} out of range", index));
  if (!buffer) throw BrokenInvariant("binding a missing buffer");
  bindings_[index] = Binding{Binding::Kind::Buffer, std::move(buffer), 0, 0};
}

void ComputeEncoder::set_bytes(const void* bytes, std::size_t length, std::size_t index) {
  CommandBuffer& owner = open_owner();
  if (index >= kMaxBindings) throw BrokenInvariant(fmt::format("argument index {} out of range", index));
  if (length > kMaxBytesArgument) {
    throw BrokenInvariant(fmt::format("{} bytes exceed the {}-byte limit of a by-value argument", length,
                                      kMaxBytesArgument));
  }
  // Arguments are appended one after another: two 16-byte set_bytes calls get offsets 0 and 16.
  const std::size_t offset = owner.byte_store_.size();
  // The offset and length are stored as 32-bit values in the Binding.
  if (offset + length > std::numeric_limits<std::uint32_t>::max()) {
    throw BrokenInvariant("too many by-value arguments in one command buffer");
  }
  // resize may move the store, which is why bindings keep an offset, not a pointer.
  owner.byte_store_.resize(offset + length);
  if (length > 0) std::memcpy(owner.byte_store_.data() + offset, bytes, length);
  bindings_[index] =
      Binding{Binding::Kind::Bytes, nullptr, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)};
}

void ComputeEncoder::dispatch_threads(std::size_t thread_count, std::size_t group_size) {
  CommandBuffer& owner = open_owner();
  if (!pipeline_) throw BrokenInvariant("dispatch without a pipeline");
  if (group_size == 0 || group_size > kMaxGroupSize) {
    throw BrokenInvariant(fmt::format("threadgroup size {} outside 1..{}", group_size, kMaxGroupSize));
  }
  if (thread_count > std::numeric_limits<std::uint32_t>::max()) {
    throw BrokenInvariant(fmt::format("dispatch of {} threads exceeds the 32-bit thread index", thread_count));
  }
  if (thread_count == 0) return;
  // bindings_ is copied here, so later set_buffer or set_bytes calls affect only later dispatches.
  // A zero thread count returns above, but only after validation.
  owner.dispatches_.push_back(CommandBuffer::Dispatch{pipeline_, bindings_, static_cast<std::uint32_t>(thread_count),
                                                      static_cast<std::uint32_t>(group_size)});
}

// Only checks that the encoder is still open.
void ComputeEncoder::memory_barrier_buffers() { open_owner(); }

void ComputeEncoder::end_encoding() {
  CommandBuffer& owner = open_owner();
  // ended_ blocks further encoding and makes the destructor skip its own reset.
  ended_ = true;
  owner.encoder_open_ = false;
}

}  // namespace ostrel_metal::compute
