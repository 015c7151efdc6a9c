#pragma once

#include <string_view>
#include <utility>

#include "ostrel_core/log.hpp"
#include "ostrel_core/parameters.hpp"
#include "vimble/compile.hpp"
#include "vimble/history.hpp"

// Builds the typed configuration from the compiled embedded default and the compiled user
// configuration: every key is looked up in the user configuration first and in the default
// second, converted, and checked. The first bad key, in a fixed reading order, fails the
// load with its message. Both configurations are consumed and released before returning;
// a history whose never-used warnings are on reports the keys the loader did not read.
namespace ostrel_core::config {

struct LoadResult {
  LioConfig config;
  vimble::VariableUsage default_usage;  // empty unless collected
  vimble::VariableUsage user_usage;     // empty unless collected
};

// The configuration, with the default configuration's never-used warnings switched off: a
// user key that is never read (a misspelt one) is reported once, as a warning.
LioConfig ast_to_config(vimble::Evaluated default_config, vimble::Evaluated user_config);

// The configuration and the usage of the default configuration; warnings left as they are.
std::pair<LioConfig, vimble::VariableUsage> ast_to_config_with_usage(vimble::Evaluated default_config,
                                                                      vimble::Evaluated user_config);

// The configuration and the usage of the user configuration; warnings left as they are.
std::pair<LioConfig, vimble::VariableUsage> ast_to_config_with_user_usage(vimble::Evaluated default_config,
                                                                           vimble::Evaluated user_config);

LoadResult build_lio_config(vimble::Evaluated default_config, vimble::Evaluated user_config,
                            bool collect_default_usage, bool collect_user_usage);

// The environment variable the console logger reads its level filter from, which the load
// sets from output.terminal.log_level.
inline constexpr const char* kLogFilterVariable = log::kFilterVariable;

}  // namespace ostrel_core::config
