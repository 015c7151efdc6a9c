#pragma once

#include <optional>
#include <string>

#include "ostrel_core/parameters.hpp"

namespace ostrel_py {

// Compiles the embedded default configuration and the user file (or an empty text without
// one) and builds the typed configuration from both, user keys first. Writes the configured
// log level into the log-filter variable of the environment. Every failure is an
// ostrel_core::Error "Failed to load configuration: {}" around the step's own message.
ostrel_core::LioConfig load_configuration(const std::optional<std::string>& config_path);

}  // namespace ostrel_py
