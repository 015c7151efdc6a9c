#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "compute/command_queue.hpp"
#include "ostrel_metal/buffer.hpp"
#include "ostrel_metal/stream.hpp"
#include "pipeline_set.hpp"

namespace ostrel_metal {

// One GPU phase of a map operation: a command buffer on the stream's queue with one compute
// encoder, into which kernels are dispatched in groups of 256.
class GpuPhase {
 public:
  static constexpr std::size_t kGroupSize = 256;

  // Throws ostrel_core::Error "cb" or "enc" when the device gives no command buffer or encoder.
  GpuPhase(const stream::Stream& stream, const PipelineSet& pipelines);

  GpuPhase& kernel(KernelSlot slot) {
    encoder_->set_compute_pipeline_state(pipelines_[slot]);
    return *this;
  }
  GpuPhase& buffer(std::size_t index, const buffer::MetalBuffer& buffer) {
    encoder_->set_buffer(buffer.device_buffer(), index);
    return *this;
  }
  template <typename T>
  GpuPhase& value(std::size_t index, const T& value) {
    encoder_->set_bytes(&value, sizeof(T), index);
    return *this;
  }
  GpuPhase& dispatch(std::size_t threads) {
    encoder_->dispatch_threads(threads, kGroupSize);
    return *this;
  }
  GpuPhase& barrier() {
    encoder_->memory_barrier_buffers();
    return *this;
  }

  // Ends encoding and commits; the queue runs the phase after those committed before.
  void commit();
  void commit_and_wait();

 private:
  const PipelineSet& pipelines_;
  std::unique_ptr<compute::CommandBuffer> command_buffer_;
  std::unique_ptr<compute::ComputeEncoder> encoder_;
};

}  // namespace ostrel_metal
