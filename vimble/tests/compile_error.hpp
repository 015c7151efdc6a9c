#pragma once

// The message with which compiling a configuration file fails, for tests of refusals.

#include <filesystem>
#include <optional>
#include <string>

#include "ostrel_core/error.hpp"
#include "vimble/compile.hpp"
#include "vimble/report.hpp"

namespace vimble::testing {

// What compiling `file` throws, or "no error" when it compiles; parse reports go to `reports`.
inline std::string compile_error(const std::filesystem::path& file,
                                 const ReportSink& reports = ReportSink::standard_error()) {
  try {
    Evaluated e = compile_file(file, std::nullopt, std::nullopt, reports);
    e.history.set_warn_on_drop(false);
  } catch (const ostrel_core::Error& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace vimble::testing
