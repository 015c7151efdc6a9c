#pragma once

#include "ostrel_core/guarded.hpp"
#include "ostrel_reg/registration/registration_state.hpp"

namespace ostrel_reg::pipeline {

// Takes the registration-state lock. A holder that failed half-way may have left the filter
// or the map inconsistent, so a poisoned lock ends the calling thread as a broken invariant.
ostrel_core::Guarded<registration::RegistrationState>::Guard lock_registration_state(
    ostrel_core::Guarded<registration::RegistrationState>& state);

}  // namespace ostrel_reg::pipeline
