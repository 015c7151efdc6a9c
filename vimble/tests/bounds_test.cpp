// What one compilation may cost: the bytes it reads and how much of a line its messages quote.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "compile_error.hpp"
#include "ostrel_core/error.hpp"
#include "temp_dir.hpp"
#include "vimble/compile.hpp"
#include "vimble/report.hpp"
#include "vimble/source_file.hpp"

namespace vimble {
namespace {

using testing::compile_error;
using testing::TempDir;

const ReportSink kQuiet{[](std::string_view) {}, false};

std::string too_large(const std::filesystem::path& file) {
  return "File is too large: " + file.string() + " (one compilation reads at most 16 MiB of configuration text)";
}

// A comment line of `bytes` bytes in all, line feed included.
std::string comment_of(std::size_t bytes) { return "#" + std::string(bytes - 2, 'x') + "\n"; }

TEST(ByteBudget, AHugeIncludeFailsWithoutBeingRead) {
  const TempDir dir;
  std::filesystem::resize_file(dir.write("huge.cfg", ""), std::uintmax_t{1} << 40);  // sparse
  const auto main = dir.write("main.cfg", "a = 1\n= ./huge.cfg\n");
  EXPECT_EQ(compile_error(main, kQuiet), too_large(dir.path() / "./huge.cfg"));
}

TEST(ByteBudget, CountsEveryFileOfOneCompilation) {
  const TempDir dir;
  // Each file alone is well below the budget; the compiled file and the first include fit, the
  // second include does not.
  dir.write("part.cfg", comment_of(kMaxBytesRead / 2 + 64));
  const auto main = dir.write("main.cfg", "= ./part.cfg\n= ./part.cfg\n");
  EXPECT_EQ(compile_error(main, kQuiet), too_large(dir.path() / "./part.cfg"));

  const auto once = dir.write("once.cfg", "= ./part.cfg\nx = 1\n");
  Evaluated e = compile_file(once, std::nullopt, std::nullopt, kQuiet);
  e.history.set_warn_on_drop(false);
  EXPECT_EQ(e.history.statements().size(), 1u);

  // The budget belongs to one compilation: the next starts afresh.
  Evaluated again = compile_file(once, std::nullopt, std::nullopt, kQuiet);
  again.history.set_warn_on_drop(false);
}

TEST(ByteBudget, ExactlyTheBudgetStillReads) {
  const TempDir dir;
  EXPECT_EQ(compile_error(dir.write("full.cfg", comment_of(kMaxBytesRead)), kQuiet), "no error");
  const auto over = dir.write("over.cfg", comment_of(kMaxBytesRead + 1));
  EXPECT_EQ(compile_error(over, kQuiet), too_large(over));
}

TEST(QuoteBound, AReportShowsAroundTheSpanOfAHugeLine) {
  // The error lies deep inside a line of a megabyte.
  const std::string line = "x = [" + std::string(1 << 20, '1') + " ?]";
  const std::size_t at = line.find('?');
  const std::string report = render_report(line + "\n", {at, at + 1}, "found '?' expected ']'", false);
  EXPECT_LT(report.size(), 2000u) << report.substr(0, 2000);
  // The label still points at the '?' as shown.
  const std::size_t shown_line = report.find("1 │ ");
  ASSERT_NE(shown_line, std::string::npos);
  const std::string shown = report.substr(shown_line, report.find('\n', shown_line) - shown_line);
  const std::size_t label = report.find("┬", shown_line + shown.size());
  ASSERT_NE(label, std::string::npos);
  const std::size_t label_line = report.rfind('\n', label) + 1;
  // Columns count characters: "…" and "─" are one each.
  const auto columns = [](std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  const std::size_t question = shown.find('?');
  ASSERT_NE(question, std::string::npos);
  EXPECT_EQ(columns(report.substr(label_line, label - label_line)), columns(shown.substr(0, question)));
}

TEST(QuoteBound, AParseErrorQuotesAtMostAFewHundredBytes) {
  // The found token is a name of a megabyte.
  const std::string text = "x = 1 " + std::string(1 << 20, 'a') + "\n";
  std::vector<std::string> reports;
  const ReportSink sink{[&reports](std::string_view r) { reports.emplace_back(r); }, false};
  try {
    Evaluated e = compile_code(text, sink);
    e.history.set_warn_on_drop(false);
    FAIL() << "the parse should fail";
  } catch (const ostrel_core::Error& e) {
    const std::string message = e.what();
    EXPECT_LT(message.size(), 400u);
    EXPECT_EQ(message.rfind("Could not parse vimble code. Line 1, column 7: found 'aaa", 0), 0u) << message.substr(0, 400);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_LT(reports[0].size(), 2000u);
}

}  // namespace
}  // namespace vimble
