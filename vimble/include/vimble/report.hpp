#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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
// A line longer than about two hundred characters is shown only around the span, and the
// message is cut to as many bytes, so that a hostile line cannot flood the terminal.
std::string render_report(std::string_view source, Span span, std::string_view message, bool colour);

// A position in a text, both counted from 1: the line, and the character on that line.
struct TextPosition {
  std::size_t line;
  std::size_t column;
};
TextPosition position_of(std::string_view source, std::size_t offset);

// Where parse reports go. Each report is handed over whole, once.
struct ReportSink {
  std::function<void(std::string_view report)> write;
  bool colour = true;

  // Writes to standard error at once; in colour only when standard error is a terminal and
  // NO_COLOR is not set.
  static const ReportSink& standard_error();
};

// Lexes and parses `text` as given; each assignment's origin gets `file` and its line. On
// failure writes one report per parse error to `reports` and throws ostrel_core::Error
// "Could not parse vimble code." followed by where the first error is and what it says:
// " <file>:<line>:<column>: <message>", or " Line <line>, column <column>: <message>" for
// text held in memory (message cut as the report cuts it).
std::vector<StatementKindPass1> parse_with_reports(std::string_view text,
                                                   const ReportSink& reports = ReportSink::standard_error(),
                                                   std::shared_ptr<const std::string> file = nullptr);

}  // namespace vimble
