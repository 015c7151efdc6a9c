/*
 * Rethrows any std::exception from stopping a timing section as BrokenInvariant, naming the
 * section and the original message.
 */
#include "lib/timing_section.hpp"

#include <exception>

#include <fmt/format.h>

#include "ostrel_core/error.hpp"

namespace ostrel_reg {

void stop_section(ostrel_core::timing::RuntimeEvaluator& timer, std::string_view name) {
  try {
    timer.stop(name);
  } catch (const std::exception& e) {
    throw ostrel_core::BrokenInvariant(fmt::format("timing section \"{}\" could not be stopped: {}", name, e.what()));
  }
}

}  // namespace ostrel_reg
