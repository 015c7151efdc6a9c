#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel_config/default_config.hpp"
#include "ostrel_config/loader.hpp"
#include "vimble/compile.hpp"

namespace ostrel_core::config::testing {

// Compiles configuration text, collecting parse reports instead of printing them.
inline vimble::Evaluated compile(std::string_view text, std::vector<std::string>* reports = nullptr) {
  vimble::ReportSink sink{[reports](std::string_view report) {
                            if (reports != nullptr) reports->emplace_back(report);
                          },
                          false};
  return vimble::compile_code(text, sink);
}

// The configuration of the embedded default under the given user text.
inline LioConfig load(std::string_view user_text) {
  return ast_to_config(compile(default_config_text()), compile(user_text));
}

// The message a load fails with, or "" when it succeeds.
inline std::string load_error(std::string_view user_text, std::string_view default_text = default_config_text()) {
  try {
    ast_to_config(compile(default_text), compile(user_text));
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace ostrel_core::config::testing
