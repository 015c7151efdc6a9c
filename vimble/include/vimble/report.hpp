#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vimble/parse_error.hpp"
#include "vimble/statement.hpp"

namespace vimble {

// Renders one parse error report: the kind and code ("error[03]"), the message, the position
// of the span's start (line:column, counted in characters), the source lines the span
// covers with line numbers, and one label under the span carrying the message again. Tabs
// expand to stops of 4; a span over several lines is drawn with margin arrows; an empty span
// at the end of the text is shown at the end of its last line. With colour, the label and
// the kind are red (ANSI escapes).
std::string render_report(std::string_view source, Span span, std::string_view message, bool colour);

// Where parse reports go. Each report is handed over whole, once.
struct ReportSink {
  std::function<void(std::string_view report)> write;
  bool colour = true;

  // Writes to standard error at once, in colour.
  static const ReportSink& standard_error();
};

// Lexes and parses `text` as given. On failure writes one report per parse error to `reports`
// and throws ostrel_core::Error("Could not parse vimble code.").
std::vector<StatementKindPass1> parse_with_reports(std::string_view text,
                                                   const ReportSink& reports = ReportSink::standard_error());

}  // namespace vimble
