#pragma once

#include <cstddef>
#include <cstdint>

// Argument slots of the sort kernels. A sort entry is (key as u32) × 2^32 + point index.
namespace ostrel_metal::kernels {

inline constexpr std::uint64_t SORT_PAD = 0xFFFFFFFFFFFFFFFFull;

namespace pack_keys_args {
enum : std::size_t { keys = 0, indices = 1, packed = 2, count = 3 };
}
namespace unpack_keys_args {
enum : std::size_t { packed = 0, keys = 1, indices = 2, count = 3 };
}
namespace init_pad_args {
enum : std::size_t { packed = 0, count = 1, cap = 2 };
}
namespace bitonic_step_args {
enum : std::size_t { packed = 0, j = 1, k = 2 };
}

}  // namespace ostrel_metal::kernels
