#pragma once

#include <array>
#include <string_view>

#include "ostrel_metal/types.hpp"

namespace ostrel_metal {

// A rotation as the kernels take it: normalised in f64, then f32 in the order (x, y, z, w).
// Throws ostrel_core::Error naming `what` unless the quaternion is finite and not zero.
std::array<float, 4> kernel_rotation(const types::Quaternion& rotation, std::string_view what);

// A translation in f32. Throws ostrel_core::Error naming `what` unless it is finite in f32.
std::array<float, 3> kernel_translation(const std::array<double, 3>& translation, std::string_view what);

}  // namespace ostrel_metal
