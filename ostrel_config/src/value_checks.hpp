#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "ostrel_core/parameters.hpp"

// Checks of converted configuration values that have the right form but can never work
// (a reversed range, a negative duration, an absurd count). Each returns its value or
// throws ostrel_core::Error saying what is wrong; the loader adds which key it was.
namespace ostrel_core::config::checks {

// The most worker threads a configuration may ask for: far beyond any machine this runs on,
// while a typo such as 100000 fails at once instead of starting that many threads.
inline constexpr std::uint64_t kMaxThreads = 1024;
// The most filter iterations per scan: a scan converges in a handful, and each iteration
// delays the next scan.
inline constexpr std::uint64_t kMaxIterations = 100;
// The map capacities the GPU map can be created with.
inline constexpr std::uint64_t kMaxMapCapacity = std::uint64_t{1} << 30;
// How far M·Mᵀ may stray from the identity (per entry) for a matrix still to count as a
// rotation written with few digits; its nearest rotation is used.
inline constexpr double kRotationTolerance = 0.1;

double positive(double value);      // finite and > 0
double non_negative(double value);  // finite and >= 0
double in_unit_interval(double value);  // finite, > 0 and <= 1
std::uint64_t at_most(std::uint64_t value, std::uint64_t limit);
std::uint64_t in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high);

// The start not above the end (open ends are infinite and always in order).
FloatBounds ordered(FloatBounds bounds);

// Finite entries, M·Mᵀ within kRotationTolerance of the identity and a positive determinant.
const Eigen::Matrix3d& rotation_like(const Eigen::Matrix3d& matrix);

// A direction: finite and not zero.
const std::array<float, 2>& direction(const std::array<float, 2>& forward);

// No vertices (no polygon) or at least three, each finite.
const std::vector<std::array<float, 2>>& polygon(const std::vector<std::array<float, 2>>& vertices);

}  // namespace ostrel_core::config::checks
