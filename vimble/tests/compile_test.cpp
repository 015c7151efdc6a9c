/*
 * Tests the compile_code, compile_source and compile_file entry points. It checks the source text
 * kept in Evaluated and how parse failures are thrown and reported. It checks the unused-variable
 * warnings that the final history logs when dropped. It also covers predefined values, line
 * selection and line-break normalisation of files. CapturedReports collects parse reports instead
 * of printing them, and warnings pulls the vimble warnings out of a log capture.
 */
#include "vimble/compile.hpp"

#include <gtest/gtest.h>

#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "printer.hpp"
#include "temp_dir.hpp"

namespace vimble {
namespace {

using ostrel_core::log::Capture;
using ostrel_core::log::Level;
using testing::print;
using testing::TempDir;

struct CapturedReports {
  std::vector<std::string> reports;
  // The sink's lambda captures this, so the CapturedReports must outlive every use of the sink.
  ReportSink sink() {
    return ReportSink{[this](std::string_view r) { reports.emplace_back(r); }, false};
  }
};

std::vector<std::string> warnings(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records(Level::Warn, "vimble")) out.push_back(r.message);
  return out;
}

TEST(CompileCode, EmptyTextGivesAnEmptyConfiguration) {
  Evaluated e = compile_code("");
  e.history.set_warn_on_drop(false);
  EXPECT_TRUE(e.history.statements().empty());
  EXPECT_TRUE(e.annotations.empty());
  EXPECT_EQ(e.source, "");
}

TEST(CompileCode, KeepsTheCallersTextAsSource) {
  // The text mixes \r\n with \n and lacks a final line feed, to show that compile_code stores it
  // exactly as given.
  const std::string text = "# @a\nx = 1\r\ny = [1,\n2]";  // no final line feed
  Evaluated e = compile_code(text);
  e.history.set_warn_on_drop(false);
  EXPECT_EQ(e.source, text);
  EXPECT_EQ(print(e.history.statements()), "x = int(1); y = [int(1), int(2)]");
  EXPECT_EQ(e.annotations.at("a"), (std::vector<LineRange>{{1, 3}}));
}

TEST(CompileCode, ParseFailureReportsAgainstTheTextWithItsLineFeed) {
  CapturedReports captured;
  try {
    compile_code("x = 1\na {", captured.sink());
    FAIL() << "the parse should fail";
  } catch (const ostrel_core::Error& e) {
    // The exception says where the first error is, counted in the text with its line feed.
    EXPECT_STREQ(e.what(),
                 "Could not parse vimble code. Line 2, column 4: found end of input expected '\\n', '<-', something else, or '}'");
  }
  ASSERT_EQ(captured.reports.size(), 1u);
  EXPECT_NE(captured.reports[0].find("found end of input expected"), std::string::npos) << captured.reports[0];
  EXPECT_NE(captured.reports[0].find("2 │ a {\n"), std::string::npos) << captured.reports[0];
}

TEST(CompileCode, FinalHistoryWarnsAndSharesTheUsageOfCompilation) {
  Capture capture;
  {
    // b = a and c = b only look variables up, so nothing is marked used. The later resolve of b
    // marks b, which leaves a and c to warn.
    Evaluated e = compile_code("a = 1\nb = a\nc = b");
    EXPECT_TRUE(e.history.warn_on_drop());
    // Compilation looks variables up but marks nothing as used.
    EXPECT_TRUE(e.history.usage_vars().used.empty());
    // Variables are listed in the order they are declared.
    EXPECT_EQ(e.history.usage_vars().declared, (std::vector<std::string>{"a", "b", "c"}));
    e.history.resolve("b");
  }
  // Only the final history reports, once per unused variable.
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{"Variable 'a' was never used. Set on line 1.",
                                                          "Variable 'c' was never used. Set on line 3."}));
}

// After the move, the warning appears once, not once per object.
TEST(CompileCode, MovedEvaluatedReportsOnce) {
  Capture capture;
  {
    Evaluated first = compile_code("a = 1");
    Evaluated second = std::move(first);
  }
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{"Variable 'a' was never used. Set on line 1."}));
}

TEST(CompileSource, PredefinedValuesAnswerAndAreDeclared) {
  VariableMap predefined;
  predefined.emplace(Var::from_str("_rate"), Rhs{Val{NumVal{NumVal::Int{5}}}});
  // The source's _rate = 7 does not change what _rate reads as: both the later read and resolve
  // give 5. In the declared list, _rate comes ahead of y even though y is set earlier.
  Evaluated e = compile_source("y = _rate\n_rate = 7\nz = _rate\n", "/", predefined);
  e.history.set_warn_on_drop(false);
  EXPECT_EQ(print(e.history.statements()), "y = int(5); _rate = int(7); z = int(5)");
  EXPECT_EQ(print(*e.history.resolve("_rate")), "int(5)");
  EXPECT_EQ(e.history.usage_vars().declared, (std::vector<std::string>{"_rate", "y", "z"}));
}

TEST(EvaluatedTest, DefaultIsEmpty) {
  Evaluated e;
  e.history.set_warn_on_drop(false);
  EXPECT_TRUE(e.history.statements().empty());
  EXPECT_TRUE(e.source.empty());
  EXPECT_TRUE(e.annotations.empty());
}

struct LineSelectionCase {
  std::optional<std::size_t> first;
  std::optional<std::size_t> last;
  std::string source;
};

class CompileFileLines : public ::testing::TestWithParam<LineSelectionCase> {};

TEST_P(CompileFileLines, SelectsInclusiveOneBasedLines) {
  const TempDir dir;
  const auto file = dir.write("lines.cfg", "l1 = 1\nl2 = 2\nl3 = 3\nl4 = 4\nl5 = 5\n");
  Evaluated e = compile_file(file, GetParam().first, GetParam().last);
  e.history.set_warn_on_drop(false);
  EXPECT_EQ(e.source, GetParam().source);
}

INSTANTIATE_TEST_SUITE_P(Ranges, CompileFileLines,
                         ::testing::Values(LineSelectionCase{std::nullopt, std::nullopt, "l1 = 1\nl2 = 2\nl3 = 3\nl4 = 4\nl5 = 5\n"},
                                           LineSelectionCase{2, 4, "l2 = 2\nl3 = 3\nl4 = 4\n"},
                                           LineSelectionCase{std::nullopt, 3, "l1 = 1\nl2 = 2\nl3 = 3\n"},
                                           LineSelectionCase{4, std::nullopt, "l4 = 4\nl5 = 5\n"},
                                           LineSelectionCase{7, std::nullopt, "\n"},
                                           LineSelectionCase{2, 9, "l2 = 2\nl3 = 3\nl4 = 4\nl5 = 5\n"},
                                           LineSelectionCase{4, 2, "\n"},
                                           LineSelectionCase{0, 0, "l1 = 1\n"},
                                           LineSelectionCase{std::nullopt, 0, "l1 = 1\n"}));

TEST(CompileFile, LineBreaksBecomePlainLineFeeds) {
  const TempDir dir;
  // Each \r\n becomes \n, while the lone \r inside the string literal is kept. A line feed is
  // appended to the unterminated last line.
  const auto file = dir.write("crlf.cfg", "a = 1\r\ns = \"x\ry\"\r\nb = 2");
  Evaluated e = compile_file(file);
  e.history.set_warn_on_drop(false);
  EXPECT_EQ(e.source, "a = 1\ns = \"x\ry\"\nb = 2\n");
  EXPECT_EQ(e.history.resolve("s")->get_if<Val>()->get_if<StringVal>()->value, "x\ry");
  const auto empty = dir.write("empty.cfg", "");
  Evaluated nothing = compile_file(empty);
  nothing.history.set_warn_on_drop(false);
  // An empty file still gets the appended line feed.
  EXPECT_EQ(nothing.source, "\n");
}

TEST(CompileFile, FileErrorsPassThrough) {
  const TempDir dir;
  try {
    // absent.cfg is never created, so the file reader's not-found message must come through
    // compile_file unchanged.
    compile_file(dir.path() / "absent.cfg");
    FAIL() << "a missing file should fail";
  } catch (const ostrel_core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not find file: " + (dir.path() / "absent.cfg").string());
  }
}

TEST(CompileFile, ParseReportOfASelectionShowsTheSelectedText) {
  const TempDir dir;
  const auto file = dir.write("sel.cfg", "a = 1\nb =\nc = 3\n");
  CapturedReports captured;
  EXPECT_THROW(compile_file(file, 2, 2, captured.sink()), ostrel_core::Error);
  ASSERT_EQ(captured.reports.size(), 1u);
  EXPECT_NE(captured.reports[0].find("1 │ b =\n"), std::string::npos) << captured.reports[0];
}

}  // namespace
}  // namespace vimble
