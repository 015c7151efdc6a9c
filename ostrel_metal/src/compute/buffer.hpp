#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace ostrel_metal::compute {

// A block of memory shared by the host and the kernels, of exactly the byte length asked for.
// Its start is aligned for any element a kernel reads, atomics included.
class Buffer {
 public:
  static constexpr std::align_val_t kAlignment{64};

  // Throws std::bad_alloc when the memory is not there; the device turns that into a refusal.
  explicit Buffer(std::size_t length)
      : memory_(static_cast<std::byte*>(::operator new(length == 0 ? 1 : length, kAlignment))), length_(length) {}

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::byte* contents() const { return memory_.get(); }
  std::size_t length() const { return length_; }

 private:
  struct Release {
    void operator()(std::byte* memory) const { ::operator delete(memory, kAlignment); }
  };
  std::unique_ptr<std::byte, Release> memory_;
  std::size_t length_;
};

}  // namespace ostrel_metal::compute
