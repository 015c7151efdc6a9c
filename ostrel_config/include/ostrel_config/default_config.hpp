#pragma once

#include <string_view>

namespace ostrel_core::config {

// The configuration text embedded in the module: every key's default value.
std::string_view default_config_text();

}  // namespace ostrel_core::config
