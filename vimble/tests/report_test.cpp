/*
 * Checks the text render_report builds from source, a byte span, a message and a colour flag, and
 * how parse_with_reports hands such reports to a sink. The rendering tests compare whole strings:
 * the header, the line:column of the span start, the quoted line behind a line-number gutter, and
 * a marker row with the label below it. The parse tests store each report in a vector and check
 * both the reports and the thrown message.
 */
#include "vimble/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel_core/error.hpp"

namespace vimble {
namespace {

// Span {6, 7} covers only the '2', so the location is 1:7 and a lone ┬ marks column 7.
TEST(RenderReport, SingleLineLabelUnderTheSpan) {
  const std::string message = "found '2' expected '..', ',', '\\n', or end of input";
  EXPECT_EQ(render_report("x = 1 2\n", {6, 7}, message, false),
            "error[03]: found '2' expected '..', ',', '\\n', or end of input\n"
            "  ┌─ 1:7\n"
            "  │\n"
            "1 │ x = 1 2\n"
            "  │       ┬\n"
            "  │       ╰─ found '2' expected '..', ',', '\\n', or end of input\n");
}

TEST(RenderReport, WideSpanHangsTheLabelFromItsMiddle) {
  EXPECT_EQ(render_report("a = 1\nx = \"abc\n", {10, 15}, "found '<error>' expected something else", false),
            "error[03]: found '<error>' expected something else\n"
            "  ┌─ 2:5\n"
            "  │\n"
            "2 │ x = \"abc\n"
            "  │     ──┬──\n"
            "  │       ╰─ found '<error>' expected something else\n");
}

TEST(RenderReport, EndOfInputSitsAtTheEndOfTheLastLine) {
  const std::string expected =
      "error[03]: found end of input expected '}'\n"
      "  ┌─ 2:4\n"
      "  │\n"
      "2 │ b {\n"
      "  │    ┬\n"
      "  │    ╰─ found end of input expected '}'\n";
  EXPECT_EQ(render_report("x = 1\nb {", {9, 9}, "found end of input expected '}'", false), expected);
  EXPECT_EQ(render_report("x = 1\nb {\n", {10, 10}, "found end of input expected '}'", false), expected);
}

TEST(RenderReport, EmptyText) {
  EXPECT_EQ(render_report("", {0, 0}, "m", false),
            "error[03]: m\n"
            "  ┌─ 1:1\n"
            "  │\n"
            "1 │\n"
            "  │ ┬\n"
            "  │ ╰─ m\n");
}

TEST(RenderReport, MultiLineSpanWithMarginArrows) {
  const std::string source = "x = 1\n  a, b, c = 1, 2\n\n# c\n\ny = 2\n";
  const std::string message = "Mismatched number of variables and values in assignment.";
  // A span over several lines adds a two-column margin. ╭ runs to ┘ under the start column, inner
  // lines carry │, and ╰ closes the span with the message.
  EXPECT_EQ(render_report(source, {8, 29}, message, false),
            "error[03]: Mismatched number of variables and values in assignment.\n"
            "  ┌─ 2:3\n"
            "  │\n"
            "2 │     a, b, c = 1, 2\n"
            "  │ ╭───┘\n"
            "3 │ │\n"
            "4 │ │ # c\n"
            "5 │ │\n"
            "  │ ╰─┘ Mismatched number of variables and values in assignment.\n");
}

TEST(RenderReport, TabsExpandToStopsOfFour) {
  // The location counts a tab as one character, so the '2' is at 1:8. The quoted line expands tabs
  // to stops of four, which puts the ┬ under display column 11.
  EXPECT_EQ(render_report("\tx =\t1 2\n", {7, 8}, "m", false),
            "error[03]: m\n"
            "  ┌─ 1:8\n"
            "  │\n"
            "1 │     x = 1 2\n"
            "  │           ┬\n"
            "  │           ╰─ m\n");
}

TEST(RenderReport, CountsCharactersNotBytes) {
  // "ü" is two bytes and one column.
  EXPECT_EQ(render_report("x = \"\u00fc\" 2\n", {9, 10}, "m", false),
            "error[03]: m\n"
            "  ┌─ 1:9\n"
            "  │\n"
            "1 │ x = \"\u00fc\" 2\n"
            "  │         ┬\n"
            "  │         ╰─ m\n");
}

TEST(RenderReport, WidensTheGutterForLongLineNumbers) {
  std::string source;
  for (int i = 0; i < 11; ++i) source += "a = 1\n";
  EXPECT_EQ(render_report(source, {60, 61}, "m", false),
            "error[03]: m\n"
            "   ┌─ 11:1\n"
            "   │\n"
            "11 │ a = 1\n"
            "   │ ┬\n"
            "   │ ╰─ m\n");
}

TEST(RenderReport, ColourMakesTheKindAndTheLabelRed) {
  // Colour affects only the error tag in the header, in bold red, and the marker rows, in red from
  // after the gutter with a reset on each row.
  EXPECT_EQ(render_report("x = 1 2\n", {6, 7}, "m", true),
            "\x1b[1;31merror[03]\x1b[0m: m\n"
            "  ┌─ 1:7\n"
            "  │\n"
            "1 │ x = 1 2\n"
            "  │ \x1b[31m      ┬\x1b[0m\n"
            "  │ \x1b[31m      ╰─ m\x1b[0m\n");
}

// The sink's callback keeps a pointer to this object, so the object must outlive any parse that
// uses the sink.
struct CapturedReports {
  std::vector<std::string> reports;
  ReportSink sink() {
    return ReportSink{[this](std::string_view r) { reports.emplace_back(r); }, false};
  }
};

// A failed parse hands one report to the sink before throwing. The thrown message repeats the
// error on one line with line and column; column 4 is just past "a {".
TEST(ParseWithReports, WritesOneReportThenFails) {
  CapturedReports captured;
  try {
    parse_with_reports("a {", captured.sink());
    FAIL() << "the parse should fail";
  } catch (const ostrel_core::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Could not parse vimble code. Line 1, column 4: found end of input expected '\\n', '<-', something else, or '}'");
  }
  ASSERT_EQ(captured.reports.size(), 1u);
  EXPECT_NE(captured.reports[0].find("found end of input expected"), std::string::npos) << captured.reports[0];
  EXPECT_NE(captured.reports[0].find("1 │ a {\n"), std::string::npos) << captured.reports[0];
}

TEST(ParseWithReports, SucceedsSilently) {
  CapturedReports captured;
  const auto statements = parse_with_reports("a = 1\nb {\n  c = [1, 2]\n}\n", captured.sink());
  EXPECT_EQ(statements.size(), 2u);
  EXPECT_TRUE(captured.reports.empty());
}


// The failed parse's message says what the language expected where a newcomer writes as other
// formats do; any other failure keeps its bare message.
struct MistakeCase {
  const char* name;
  std::string text;
  std::vector<std::string> words;  // in the message; none: no hint at all
};

class ParseWithReportsMistakes : public ::testing::TestWithParam<MistakeCase> {};

std::string failure_of(const std::string& text) {
  CapturedReports captured;
  try {
    parse_with_reports(text, captured.sink());
  } catch (const ostrel_core::Error& e) {
    return e.what();
  }
  return "";
}

TEST_P(ParseWithReportsMistakes, SaysWhatTheLanguageExpected) {
  const MistakeCase& c = GetParam();
  const std::string message = failure_of(c.text);
  ASSERT_FALSE(message.empty()) << c.text;
  for (const std::string& word : c.words) EXPECT_NE(message.find(word), std::string::npos) << message;
  // Cases with no words must carry neither hint phrase, so unrelated failures stay unhinted.
  const bool hinted = message.find("written together") != std::string::npos || message.find("YAML") != std::string::npos;
  EXPECT_EQ(hinted, !c.words.empty()) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseWithReportsMistakes,
    ::testing::Values(
        MistakeCase{"LengthApart", "registration.map.resolution = 40 cm\n", {"found 'cm'", "written together", "40cm, not 40 cm"}},
        MistakeCase{"TimeApartInABlock", "imu {\n  initial_setup = 0.5 s\n}\n", {"0.5s, not 0.5 s"}},
        MistakeCase{"NegativeInAnArray", "a = [-2 m, 1m]\n", {"-2m, not -2 m"}},
        MistakeCase{"RangeBound", "a = 1m..2 m\n", {"2m, not 2 m"}},
        MistakeCase{"YamlValue", "lidar.vendor: Ouster\n", {"YAML", "`lidar.vendor = Ouster`"}},
        MistakeCase{"YamlMapping", "lidar:\n  vendor: Ouster\n", {"YAML", "`lidar {`", "`key = value`"}},
        MistakeCase{"YamlIndented", "a = 1\nimu:\n  initial_setup: 0.5s\n", {"`imu {`"}},
        MistakeCase{"YamlQuotedValue", "lidar.topic: \"/points\"\n", {"`lidar.topic = \"/points\"`"}},
        // Other failures: no hint, also where a word or a colon is near.
        MistakeCase{"NameEndingInDigits", "a = lidar2 m\n", {}},
        MistakeCase{"ColonInsideAName", "a:b = 1 2\n", {}},
        MistakeCase{"UnclosedBlock", "a {", {}},
        MistakeCase{"TwoNumbers", "x = 1 2\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vimble
