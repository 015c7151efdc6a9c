#include "configuration.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ostrel_config/default_config.hpp"
#include "ostrel_config/loader.hpp"
#include "ostrel_core/error.hpp"
#include "vimble/compile.hpp"

namespace ostrel_py {

namespace {

using ostrel_core::Error;

vimble::Evaluated compile_default() {
  try {
    vimble::Evaluated compiled = vimble::compile_code(ostrel_core::config::default_config_text());
    // The default sets every key; those a user file overrides, or a failed load never asks
    // for, are no news to the user.
    compiled.history.set_warn_on_drop(false);
    return compiled;
  } catch (const std::exception& e) {
    throw Error::format("Failed to compile embedded default config: {}", ostrel_core::message_of(e));
  }
}

vimble::Evaluated compile_user(const std::optional<std::string>& config_path) {
  if (!config_path) return vimble::compile_code("");
  // The file system sees a path only up to its first NUL: such a path names no file at all,
  // rather than the one its first part names.
  if (config_path->find('\0') != std::string::npos) {
    throw Error::format("Configuration file not found: {}", *config_path);
  }
  std::error_code status_error;
  // Only whether the query succeeds matters: a directory passes here and fails to compile.
  [[maybe_unused]] const auto status = std::filesystem::status(*config_path, status_error);
  if (status_error) throw Error::format("Configuration file not found: {}", *config_path);
  try {
    return vimble::compile_file(*config_path);
  } catch (const std::exception& e) {
    throw Error::format("Failed to compile user config {}: {}", *config_path, ostrel_core::message_of(e));
  }
}

ostrel_core::LioConfig build(vimble::Evaluated default_config, vimble::Evaluated user_config) {
  try {
    return ostrel_core::config::ast_to_config(std::move(default_config), std::move(user_config));
  } catch (const std::exception& e) {
    throw Error::format("Failed to build configuration: {}", ostrel_core::message_of(e));
  }
}

}  // namespace

ostrel_core::LioConfig load_configuration(const std::optional<std::string>& config_path) {
  try {
    vimble::Evaluated default_config = compile_default();
    vimble::Evaluated user_config = compile_user(config_path);
    return build(std::move(default_config), std::move(user_config));
  } catch (const std::exception& e) {
    throw Error::format("Failed to load configuration: {}", ostrel_core::message_of(e));
  }
}

}  // namespace ostrel_py
