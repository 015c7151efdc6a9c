#include <cstdio>

#include "ostrel_core/error.hpp"
#include "vimble/parser.hpp"
#include "vimble/report.hpp"
#include "vimble/token_stream.hpp"

namespace vimble {

const ReportSink& ReportSink::standard_error() {
  static const ReportSink sink{[](std::string_view report) {
                                 std::fwrite(report.data(), 1, report.size(), stderr);
                                 std::fflush(stderr);
                               },
                               true};
  return sink;
}

std::vector<StatementKindPass1> parse_with_reports(std::string_view text, const ReportSink& reports) {
  TokenStream tokens(text);
  ParseResult result = parse_program(tokens);
  if (result.statements) return std::move(*result.statements);
  for (const ParseError& error : result.errors) {
    const std::string message = error.text();
    reports.write(render_report(text, error.span, message, reports.colour));
  }
  throw ostrel_core::Error("Could not parse vimble code.");
}

}  // namespace vimble
