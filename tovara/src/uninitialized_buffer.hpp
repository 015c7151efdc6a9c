#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace tovara {

// Storage for `size` elements that are written before they are read. Unlike a vector it
// neither zeroes nor touches its memory on allocation, so the pages of a large scratch list
// are first touched by the workers that fill it, in parallel. Kept across clouds, it only
// allocates when a cloud needs more room than any before it.
template <typename T>
class UninitializedBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  UninitializedBuffer() = default;
  explicit UninitializedBuffer(std::size_t size) { resize_discarding(size); }
  ~UninitializedBuffer() { release(); }
  UninitializedBuffer(const UninitializedBuffer&) = delete;
  UninitializedBuffer& operator=(const UninitializedBuffer&) = delete;
  UninitializedBuffer(UninitializedBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  UninitializedBuffer& operator=(UninitializedBuffer&& other) noexcept {
    UninitializedBuffer(std::move(other)).swap(*this);
    return *this;
  }

  // Makes room for `size` elements; what the buffer held before is no longer defined.
  void resize_discarding(std::size_t size) {
    if (size > capacity_) {
      release();
      data_ = std::allocator<T>().allocate(size);
      capacity_ = size;
    }
    size_ = size;
  }

  std::size_t size() const { return size_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }

  void swap(UninitializedBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  // Leaves an empty buffer, also when the allocation that follows fails.
  void release() {
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tovara
