#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vimble/annotations.hpp"
#include "vimble/history.hpp"
#include "vimble/report.hpp"

namespace vimble {

// A compiled configuration. Releasing it releases the history, which reports its never-used
// variables unless its owner switched `warn_on_drop` off.
struct Evaluated {
  VariableHistory history;  // the resolved, flattened assignments; warns on drop
  std::string source;       // the compiled text
  Annotations annotations;  // of `source`

  // The lines of `source` that the annotation `filter` covers, regrouped under their
  // namespaces as configuration text; nothing when there is no such annotation.
  std::optional<std::string> to_string_filtered(std::string_view filter) const;
};

// Every entry point throws ostrel_core::Error on failure. A text that does not parse first
// writes one report per error to `reports` and then fails with "Could not parse vimble code."
// followed by the first error's file, line, column and message (parse_with_reports). Each
// assignment of the result knows the file and line it was written on (lines of a file
// compiled in part count within the selected lines). One compilation reads at most
// kMaxBytesRead bytes of files.

// Compiles text held in memory; relative includes resolve against the working directory.
// `source` is the text exactly as given (a line feed is appended only for parsing).
Evaluated compile_code(std::string_view text, const ReportSink& reports = ReportSink::standard_error());

// Compiles a file, or only its lines `first_line` to `last_line` (1-based, inclusive; a last
// line before the first selects nothing). Line breaks become plain line feeds and the text
// ends with one. Relative includes resolve against the file's directory as given.
Evaluated compile_file(const std::filesystem::path& path, std::optional<std::size_t> first_line = std::nullopt,
                       std::optional<std::size_t> last_line = std::nullopt,
                       const ReportSink& reports = ReportSink::standard_error());

// The shared driver: parse, flatten (includes against `base`), resolve references, build the
// final history (with `predefined` as its predefined values) and the annotations.
Evaluated compile_source(std::string_view text, const std::filesystem::path& base,
                         const std::optional<VariableMap>& predefined = std::nullopt,
                         const ReportSink& reports = ReportSink::standard_error());

}  // namespace vimble
