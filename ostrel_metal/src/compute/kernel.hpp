#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "compute/buffer.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/pool.hpp"

// What a kernel sees when it runs: its bound arguments and the grid of threads it was
// dispatched over.
namespace ostrel_metal::compute {

// One argument slot of a dispatch: nothing, a buffer, or bytes copied at encoding time.
struct Binding {
  enum class Kind : std::uint8_t { Unset, Buffer, Bytes };
  Kind kind = Kind::Unset;
  std::shared_ptr<Buffer> buffer;  // keeps the buffer alive until the command buffer is done
  std::uint32_t bytes_offset = 0;  // into the command buffer's byte store
  std::uint32_t bytes_size = 0;
};

inline constexpr std::size_t kMaxBindings = 16;
// Most threads one group may have.
inline constexpr std::uint32_t kMaxGroupSize = 1024;
using BindingTable = std::array<Binding, kMaxBindings>;

class KernelArguments {
 public:
  KernelArguments(const BindingTable& bindings, const std::byte* byte_store)
      : bindings_(bindings), byte_store_(byte_store) {}

  // The contents of the buffer bound at `index`, viewed as T.
  template <typename T>
  T* buffer(std::size_t index) const {
    return reinterpret_cast<T*>(bound_buffer(index).contents());
  }

  template <typename T>
  std::size_t buffer_elements(std::size_t index) const {
    return bound_buffer(index).length() / sizeof(T);
  }

  // The by-value argument at `index`, which must have exactly sizeof(T) bytes.
  template <typename T>
  T value(std::size_t index) const {
    static_assert(std::is_trivially_copyable_v<T>);
    const Binding& b = binding(index);
    if (b.kind != Binding::Kind::Bytes || b.bytes_size != sizeof(T)) {
      throw ostrel_core::BrokenInvariant(
          fmt::format("kernel argument {} is not a {}-byte value", index, sizeof(T)));
    }
    T result;
    std::memcpy(&result, byte_store_ + b.bytes_offset, sizeof(T));
    return result;
  }

 private:
  const Binding& binding(std::size_t index) const {
    if (index >= kMaxBindings) throw ostrel_core::BrokenInvariant(fmt::format("kernel argument {} out of range", index));
    return bindings_[index];
  }
  const Buffer& bound_buffer(std::size_t index) const {
    const Binding& b = binding(index);
    if (b.kind != Binding::Kind::Buffer) {
      throw ostrel_core::BrokenInvariant(fmt::format("kernel argument {} is not a buffer", index));
    }
    return *b.buffer;
  }

  const BindingTable& bindings_;
  const std::byte* byte_store_;
};

// The threads of one dispatch: exactly `thread_count` of them, in groups of `group_size`
// (the last group partial). Groups run in parallel on the worker pool, the threads of one
// group one after the other on one worker.
class Grid {
 public:
  Grid(std::uint32_t thread_count, std::uint32_t group_size) : thread_count_(thread_count), group_size_(group_size) {}

  std::uint32_t thread_count() const { return thread_count_; }
  std::uint32_t group_size() const { return group_size_; }
  std::uint32_t group_count() const {
    return static_cast<std::uint32_t>((std::uint64_t{thread_count_} + group_size_ - 1) / group_size_);
  }

  // body(group, first_thread, end_thread) once per group. A worker takes at least
  // `min_groups_per_task` groups at a time, so that kernels whose threads do very little
  // are not swamped by the cost of handing out work.
  template <typename Body>
  void for_each_group(Body&& body, std::size_t min_groups_per_task = 1) const {
    const std::uint32_t groups = group_count();
    const auto run_group = [&](std::uint32_t group) {
      const std::uint32_t begin = group * group_size_;
      const std::uint32_t end = thread_count_ - begin < group_size_ ? thread_count_ : begin + group_size_;
      body(group, begin, end);
    };
    ostrel_core::pool::for_each_chunk(groups, min_groups_per_task, [&](std::size_t first, std::size_t last) {
      for (std::size_t g = first; g < last; ++g) run_group(static_cast<std::uint32_t>(g));
    });
  }

  // body(thread) once per thread.
  template <typename Body>
  void for_each_thread(Body&& body, std::size_t min_groups_per_task = 1) const {
    for_each_group(
        [&](std::uint32_t, std::uint32_t begin, std::uint32_t end) {
          for (std::uint32_t i = begin; i < end; ++i) body(i);
        },
        min_groups_per_task);
  }

 private:
  std::uint32_t thread_count_;
  std::uint32_t group_size_;
};

using KernelFunction = void (*)(const KernelArguments&, const Grid&);

struct KernelEntry {
  std::string_view name;
  KernelFunction function;
};

// Threads per task for a kernel whose threads take a few nanoseconds each: a task of fewer
// costs more to hand out, and to wake a worker for, than it saves.
inline constexpr std::size_t kLightThreadsPerTask = 2048;

// The entry of a kernel written as one thread's work: `Kernel` is built once per dispatch
// from the arguments (binding lookups happen there, not per thread) and called with each
// thread index. A kernel may state `static constexpr std::size_t threads_per_task`, the
// least work worth a task of its own.
template <typename Kernel>
void run_per_thread(const KernelArguments& arguments, const Grid& grid) {
  const Kernel kernel(arguments);
  std::size_t groups_per_task = 1;
  if constexpr (requires { Kernel::threads_per_task; }) {
    groups_per_task = std::max<std::size_t>(1, Kernel::threads_per_task / grid.group_size());
  }
  grid.for_each_thread([&](std::uint32_t thread) { kernel(thread); }, groups_per_task);
}

}  // namespace ostrel_metal::compute
