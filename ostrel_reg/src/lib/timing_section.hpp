#pragma once

#include <string_view>

#include "ostrel_core/runtime_evaluator.hpp"

namespace ostrel_reg {

// Closes a section this code opened itself. Such a stop can only fail when the timer is
// broken, not because of the input, so a failure is a broken invariant.
void stop_section(ostrel_core::timing::RuntimeEvaluator& timer, std::string_view name);

}  // namespace ostrel_reg
