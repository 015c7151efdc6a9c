/*
 * Parses a text into first-pass statements and, on success, stamps each assignment, nested blocks
 * included, with its line number and file. On failure it writes a rendered report for every parse
 * error to the sink. It then throws one error whose summary locates the first error, quotes text
 * the lexer could not read, and adds a hint from likely_mistake when there is one.
 * ReportSink::standard_error provides a sink that writes to stderr.
 */
#include <algorithm>
#include <cstdio>

#include "ostrel_core/error.hpp"
#include "ostrel_core/excerpt.hpp"
#include "ostrel_core/terminal_colour.hpp"
#include "likely_mistake.hpp"
#include "vimble/parser.hpp"
#include "vimble/report.hpp"
#include "vimble/token_stream.hpp"

namespace vimble {
namespace {

// The byte offsets at which the lines of a text start, for turning offsets into line numbers.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) starts.push_back(i + 1);
  return starts;
}

void set_origins(std::vector<StatementKindPass1>& statements, const std::vector<std::size_t>& starts,
                 const std::shared_ptr<const std::string>& file) {
  for (StatementKindPass1& statement : statements) {
    if (auto* assign = std::get_if<StatementKindPass1::Assign>(&statement.value)) {
      const auto after = std::upper_bound(starts.begin(), starts.end(), assign->origin.offset);
      assign->origin.line = static_cast<std::size_t>(after - starts.begin());
      assign->origin.file = file;
    } else if (auto* block = std::get_if<StatementKindPass1::Block>(&statement.value)) {
      // Blocks are walked recursively so nested assignments get their origins too.
      set_origins(block->statements, starts, file);
    }
  }
}

}  // namespace

const ReportSink& ReportSink::standard_error() {
  // A function-local static, built on the first call and shared by every later caller. Colour
  // follows whether stderr wants it.
  static const ReportSink sink{[](std::string_view report) {
                                 std::fwrite(report.data(), 1, report.size(), stderr);
                                 std::fflush(stderr);
                               },
                               ostrel_core::standard_error_wants_colour()};
  return sink;
}

std::vector<StatementKindPass1> parse_with_reports(std::string_view text, const ReportSink& reports,
                                                   std::shared_ptr<const std::string> file) {
  TokenStream tokens(text);
  ParseResult result = parse_program(tokens);
  if (result.statements) {
    set_origins(*result.statements, line_starts(text), file);
    return std::move(*result.statements);
  }
  for (const ParseError& error : result.errors) {
    const std::string message = error.text();
    reports.write(render_report(text, error.span, message, reports.colour));
  }
  std::string summary = "Could not parse vimble code.";
  if (!result.errors.empty()) {
    const ParseError& first = result.errors.front();
    const TextPosition at = position_of(text, first.span.start);
    std::string message = ostrel_core::excerpt(first.text());
    // Text the lexer could not read shows only as '<error>': quote what it was.
    const auto* found = std::get_if<ParseError::ExpectedFound>(&first.reason);
    // The quote is added only for a lexer error token whose span is non-empty and lies within the
    // text, so substr is given a valid range.
    if (found != nullptr && found->found && found->found->kind == Token::Kind::Error && first.span.end > first.span.start &&
        first.span.end <= text.size()) {
      message += fmt::format(" (the text '{}' is no value or name)",
                             ostrel_core::excerpt(text.substr(first.span.start, first.span.end - first.span.start)));
    }
    // The tokens say what went wrong; a newcomer needs to read how to write it.
    if (const std::optional<std::string> hint = likely_mistake(text, first)) message += ". " + *hint;
    summary += file ? fmt::format(" {}:{}:{}: {}", *file, at.line, at.column, message)
                    : fmt::format(" Line {}, column {}: {}", at.line, at.column, message);
  }
  throw ostrel_core::Error(summary);
}

}  // namespace vimble
