#include "map/key_sort.hpp"

#include <bit>

#include "kernels/sort.hpp"
#include "ostrel_core/error.hpp"

namespace ostrel_metal {

void encode_key_sort(GpuPhase& phase, const buffer::MetalBuffer& keys, const buffer::MetalBuffer& indices,
                     const buffer::MetalBuffer& packed, std::uint32_t n) {
  const std::uint32_t entries = std::bit_ceil(n);
  packed.check_elem_size(sizeof(std::uint64_t));
  if (packed.capacity() < entries) throw ostrel_core::BrokenInvariant("sort array smaller than the sort");
  {
    namespace a = kernels::pack_keys_args;
    phase.kernel(KernelSlot::pack_keys)
        .buffer(a::keys, keys)
        .buffer(a::indices, indices)
        .buffer(a::packed, packed)
        .value(a::count, n)
        .dispatch(n);
  }
  if (entries > n) {
    namespace a = kernels::init_pad_args;
    const auto cap = static_cast<std::uint32_t>(packed.capacity());
    phase.kernel(KernelSlot::init_pad).buffer(a::packed, packed).value(a::count, n).value(a::cap, cap);
    phase.dispatch(entries - n);
  }
  phase.barrier();
  {
    namespace a = kernels::bitonic_step_args;
    phase.kernel(KernelSlot::bitonic_step).buffer(a::packed, packed);
    for (std::uint32_t k = 2; k <= entries; k *= 2) {
      for (std::uint32_t j = k / 2; j > 0; j /= 2) phase.value(a::j, j).value(a::k, k).dispatch(entries).barrier();
    }
  }
  {
    namespace a = kernels::unpack_keys_args;
    phase.kernel(KernelSlot::unpack_keys)
        .buffer(a::packed, packed)
        .buffer(a::keys, keys)
        .buffer(a::indices, indices)
        .value(a::count, n)
        .dispatch(n);
  }
}

}  // namespace ostrel_metal
