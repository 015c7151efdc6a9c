#pragma once

#include <chrono>
#include <string>

namespace ostrel_metal {

// A duration in the largest of s, ms, µs, ns in which it is at least 1, as a decimal number
// without trailing zeros: "12.5ms", "3s", "250ns".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace ostrel_metal
