/*
 * Locks the guarded registration state, and rethrows any core error from the lock as a broken
 * invariant whose message names the registration state.
 */
#include "pipeline/state_lock.hpp"

#include <fmt/format.h>

#include "ostrel_core/error.hpp"

namespace ostrel_reg::pipeline {

ostrel_core::Guarded<registration::RegistrationState>::Guard lock_registration_state(
    ostrel_core::Guarded<registration::RegistrationState>& state) {
  try {
    return state.lock();
  } catch (const ostrel_core::Error& e) {
    throw ostrel_core::BrokenInvariant(fmt::format("registration state: {}", e.what()));
  }
}

}  // namespace ostrel_reg::pipeline
