/*
 * Wraps one device buffer of elem_size × count bytes and keeps a process-wide count of live device
 * bytes. The constructor adds each buffer's length to that count and release() subtracts it, so
 * moved-from objects, whose buffer is null, count nothing. from_cloud and into_cloud copy points
 * in and out with memcpy, and into_cloud first checks the element size. The queries on an empty or
 * moved-from buffer give 0 or null.
 */
#include "ostrel_metal/buffer.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

#include "compute/buffer.hpp"
#include "compute/device.hpp"
#include "ostrel_core/error.hpp"

namespace ostrel_metal {
namespace {

// Constant-initialised and trivially destructible: valid through all of process exit.
std::atomic<std::size_t> g_used_memory_bytes{0};

}  // namespace

// A relaxed load gives a snapshot, which may lag allocations made at the same moment on other
// threads.
std::size_t get_used_memory() { return g_used_memory_bytes.load(std::memory_order_relaxed); }

}  // namespace ostrel_metal

namespace ostrel_metal::buffer {

using ostrel_core::Error;
using ostrel_core::PointXYZIT;

MetalBuffer::MetalBuffer(const stream::Stream& stream, std::size_t elem_size, std::size_t count)
    : elem_size_(elem_size), len_(count) {
  if (elem_size == 0) throw Error("element size must be > 0");
  // Guards the product against wrapping: with elem_size 32, any count above max/32 is refused,
  // with the same message as a device refusal.
  if (count > std::numeric_limits<std::size_t>::max() / elem_size) throw Error("Failed to create buffer");
  buffer_ = stream.device().new_buffer(elem_size * count);
  if (!buffer_) throw Error("Failed to create buffer");
  // Adds the length the device buffer reports, and release() subtracts that same length, so the
  // count stays balanced.
  g_used_memory_bytes.fetch_add(buffer_->length(), std::memory_order_relaxed);
}

MetalBuffer MetalBuffer::from_cloud(const stream::Stream& stream, std::span<const PointXYZIT> points) {
  MetalBuffer result(stream, sizeof(PointXYZIT), points.size());
  // Skips the copy for an empty span, whose data() may be null.
  if (!points.empty()) std::memcpy(result.contents(), points.data(), points.size_bytes());
  return result;
}

// Leaves `other` with a null buffer and zero sizes, so its destructor subtracts nothing and its
// capacity() is 0.
MetalBuffer::MetalBuffer(MetalBuffer&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      elem_size_(std::exchange(other.elem_size_, 0)),
      len_(std::exchange(other.len_, 0)) {}

MetalBuffer& MetalBuffer::operator=(MetalBuffer&& other) noexcept {
  if (this != &other) {
    // Gives back this object's own buffer, and takes its bytes off the count, before taking over
    // the other's.
    release();
    buffer_ = std::move(other.buffer_);
    elem_size_ = std::exchange(other.elem_size_, 0);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

MetalBuffer::~MetalBuffer() { release(); }

void MetalBuffer::release() noexcept {
  if (buffer_) {
    g_used_memory_bytes.fetch_sub(buffer_->length(), std::memory_order_relaxed);
    buffer_.reset();
  }
}

// Copies len_ elements, not capacity(), and throws "element size mismatch" unless the elements are
// points.
std::vector<PointXYZIT> MetalBuffer::into_cloud() const {
  check_elem_size(sizeof(PointXYZIT));
  std::vector<PointXYZIT> points(len_);
  if (len_ > 0) std::memcpy(points.data(), contents(), len_ * sizeof(PointXYZIT));
  return points;
}

std::size_t MetalBuffer::byte_length() const { return buffer_ ? buffer_->length() : 0; }

// The zero check covers moved-from buffers, which would otherwise divide by zero.
std::size_t MetalBuffer::capacity() const { return elem_size_ == 0 ? 0 : byte_length() / elem_size_; }

std::byte* MetalBuffer::contents() const { return buffer_ ? buffer_->contents() : nullptr; }

void MetalBuffer::check_elem_size(std::size_t expected) const {
  if (elem_size_ != expected) throw Error("element size mismatch");
}

}  // namespace ostrel_metal::buffer
