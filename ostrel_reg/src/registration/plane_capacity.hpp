#pragma once

#include <cstddef>

namespace ostrel_reg::registration {

// Room for the plane fits of a scan of n points, with 70 % headroom so that scans of similar
// size reuse the buffers: ⌈1.7·n⌉ evaluated in single precision, saturated into a size.
std::size_t plane_capacity(std::size_t n);

}  // namespace ostrel_reg::registration
