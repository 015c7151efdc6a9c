#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "compute/buffer.hpp"
#include "compute/kernel.hpp"
#include "compute/library.hpp"

namespace ostrel_metal::compute {

class CommandBuffer;
class ComputeEncoder;

// Runs committed command buffers one at a time, in commit order: a command buffer sees every
// buffer write of the ones committed before it.
class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  CommandQueue() = default;
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // A new, empty command buffer on this queue; none when the device refuses.
  std::unique_ptr<CommandBuffer> command_buffer();

 private:
  friend class CommandBuffer;
  void execute(CommandBuffer& command_buffer);

  std::mutex order_;
};

// A list of dispatches encoded for one submission. The CPU device completes a command
// buffer inside commit(); wait_until_completed() then returns at once.
class CommandBuffer {
 public:
  enum class Status : std::uint8_t { NotCommitted, Completed, Failed };

  explicit CommandBuffer(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  // An encoder appending to this command buffer; none when the device refuses. One encoder
  // at a time, and none after commit.
  std::unique_ptr<ComputeEncoder> compute_command_encoder();

  // Submits the command buffer to its queue. An exception thrown by a kernel comes out here
  // (the command buffer is then Failed).
  void commit();
  void wait_until_completed() const;
  Status status() const { return status_; }

 private:
  friend class ComputeEncoder;
  friend class CommandQueue;

  struct Dispatch {
    std::shared_ptr<const ComputePipelineState> pipeline;
    BindingTable bindings;
    std::uint32_t thread_count;
    std::uint32_t group_size;
  };

  std::shared_ptr<CommandQueue> queue_;
  std::vector<Dispatch> dispatches_;
  std::vector<std::byte> byte_store_;  // by-value arguments, copied when encoded
  bool encoder_open_ = false;
  bool committed_ = false;
  Status status_ = Status::NotCommitted;
};

// Encodes dispatches of compute kernels into its command buffer. The binding state (the
// pipeline and every argument slot) carries over from one dispatch to the next.
class ComputeEncoder {
 public:
  static constexpr std::size_t kMaxBytesArgument = 4096;

  explicit ComputeEncoder(CommandBuffer& owner) : owner_(&owner) {}
  ComputeEncoder(const ComputeEncoder&) = delete;
  ComputeEncoder& operator=(const ComputeEncoder&) = delete;
  ~ComputeEncoder();

  void set_compute_pipeline_state(std::shared_ptr<const ComputePipelineState> pipeline);
  void set_buffer(std::shared_ptr<Buffer> buffer, std::size_t index);
  // Copies `length` bytes now: later changes to the source do not reach the kernel.
  void set_bytes(const void* bytes, std::size_t length, std::size_t index);
  // Exactly `thread_count` threads in groups of `group_size`; zero threads encode nothing.
  void dispatch_threads(std::size_t thread_count, std::size_t group_size);
  // Makes the buffer writes of earlier dispatches visible to later ones. Dispatches of this
  // device run one after the other, each to completion, so nothing is left to do.
  void memory_barrier_buffers();
  void end_encoding();

 private:
  CommandBuffer& open_owner() const;

  CommandBuffer* owner_;
  std::shared_ptr<const ComputePipelineState> pipeline_;
  BindingTable bindings_{};
  bool ended_ = false;
};

}  // namespace ostrel_metal::compute
