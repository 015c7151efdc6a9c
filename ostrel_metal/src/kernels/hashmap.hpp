#pragma once

#include <cstddef>

// Argument slots of the table kernels.
namespace ostrel_metal::kernels {

namespace hashmap_init_args {
enum : std::size_t { table_keys = 0, capacity = 1 };
}

namespace rebuild_hashmap_keyed_args {
enum : std::size_t { table_keys = 0, table_vals = 1, dist_keys = 2, valid_size = 3, table_cap = 4 };
}

}  // namespace ostrel_metal::kernels
