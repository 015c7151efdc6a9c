#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ostrel_core/point_types.hpp"
#include "ostrel_metal/stream.hpp"

namespace ostrel_metal::compute {
class Buffer;
}  // namespace ostrel_metal::compute

namespace ostrel_metal {

// Bytes held by all live buffers created through MetalBuffer (the map's included).
std::size_t get_used_memory();

}  // namespace ostrel_metal

namespace ostrel_metal::buffer {

// A typed buffer in memory shared by the host and the kernels. Its contents are not
// initialised at creation. The host may touch them only while no command buffer using the
// buffer is running.
class MetalBuffer {
 public:
  // elem_size × count bytes on the stream's device. Throws ostrel_core::Error
  // "Failed to create buffer" when the device does not create it.
  MetalBuffer(const stream::Stream& stream, std::size_t elem_size, std::size_t count);

  // One 20-byte element per point, holding the point's bytes.
  static MetalBuffer from_cloud(const stream::Stream& stream, std::span<const ostrel_core::PointXYZIT> points);

  MetalBuffer(MetalBuffer&& other) noexcept;
  MetalBuffer& operator=(MetalBuffer&& other) noexcept;
  MetalBuffer(const MetalBuffer&) = delete;
  MetalBuffer& operator=(const MetalBuffer&) = delete;
  ~MetalBuffer();

  // The first len() points. Throws "element size mismatch" unless the elements are 20 bytes.
  std::vector<ostrel_core::PointXYZIT> into_cloud() const;

  std::size_t elem_size() const { return elem_size_; }
  std::size_t len() const { return len_; }
  std::size_t byte_length() const;
  // Whole elements the buffer holds: byte_length() / elem_size().
  std::size_t capacity() const;

  std::byte* contents() const;

  // The whole buffer as elements of T. Throws "element size mismatch" unless elem_size()
  // equals sizeof(T).
  template <typename T>
  std::span<T> elements() const {
    check_elem_size(sizeof(T));
    return {reinterpret_cast<T*>(contents()), capacity()};
  }

  // Throws ostrel_core::Error "element size mismatch" unless elem_size() == expected.
  void check_elem_size(std::size_t expected) const;

  // The device buffer, for binding to a kernel.
  const std::shared_ptr<compute::Buffer>& device_buffer() const { return buffer_; }

 private:
  void release() noexcept;

  std::shared_ptr<compute::Buffer> buffer_;
  std::size_t elem_size_ = 0;
  std::size_t len_ = 0;
};

}  // namespace ostrel_metal::buffer
