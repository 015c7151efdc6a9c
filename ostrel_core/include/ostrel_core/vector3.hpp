#pragma once

#include <array>

#include <Eigen/Core>

// Between the plain three-double arrays of the message and pose records and Eigen vectors.
namespace ostrel_core {

inline Eigen::Vector3d to_vector3(const std::array<double, 3>& v) { return {v[0], v[1], v[2]}; }

inline std::array<double, 3> to_array(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

}  // namespace ostrel_core
