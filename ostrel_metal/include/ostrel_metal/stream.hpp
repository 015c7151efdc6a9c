#pragma once

#include <memory>

namespace ostrel_metal::compute {
class Device;
class CommandQueue;
}  // namespace ostrel_metal::compute

namespace ostrel_metal::stream {

// The compute device and one command queue on it. Every GPU operation runs on a Stream; one
// thread uses a Stream at a time.
class Stream {
 public:
  // The system's default device and a new queue on it. Throws ostrel_core::Error:
  // "No Metal device found", "Failed to create command queue".
  Stream();

  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Returns once all work committed to the queue before has finished. Throws
  // "Failed to create command buffer".
  void sync() const;

  const compute::Device& device() const { return *device_; }
  compute::CommandQueue& queue() const { return *queue_; }

 private:
  std::shared_ptr<compute::Device> device_;
  std::shared_ptr<compute::CommandQueue> queue_;
};

}  // namespace ostrel_metal::stream
