#pragma once

#include <cstdint>

// Refusals of the compute device, switched on by tests so that every failure path of the
// GPU map (a machine without a device, a queue, buffer, command buffer, encoder or pipeline
// the device does not give) can be exercised on a machine where the device never refuses.
namespace ostrel_metal::compute {

enum class DeviceFault : std::uint8_t {
  NoDevice,
  NoCommandQueue,
  NoBuffer,
  NoCommandBuffer,
  NoEncoder,
  PipelineRefused,
};

// True when the device must refuse the next request of this kind. Each call counts as one
// request.
bool should_refuse(DeviceFault fault);

// While it lives, requests of `fault`'s kind are refused, after the first `granted_first`
// of them have been granted. One scope per kind at a time.
class ScopedDeviceFault {
 public:
  explicit ScopedDeviceFault(DeviceFault fault, std::uint32_t granted_first = 0);
  ~ScopedDeviceFault();
  ScopedDeviceFault(const ScopedDeviceFault&) = delete;
  ScopedDeviceFault& operator=(const ScopedDeviceFault&) = delete;

 private:
  DeviceFault fault_;
};

}  // namespace ostrel_metal::compute
