/*
 * Tests the log module. format_line renders a record with a time, a padded level and a target.
 * Filter::parse reads filter text leniently, while parse_exactly accepts only text it fully
 * understands. Capture collects the records emitted while it lives. The console logger reads its
 * filter from OSTREL_LOG once, at installation, unless it is installed provisionally, in which
 * case written levels apply until the filter is settled.
 */
#include "ostrel_core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace ostrel_core::log {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// A fixed time so that the expected lines can be spelled out exactly.
const auto kNoon = std::chrono::system_clock::time_point(sys_days{std::chrono::year{2026} / 12 / 12} + 12h);

TEST(LogLine, HasTheConsoleFormat) {
  // The level is padded to five characters, so "WARN" and "ERROR" leave the target in the same
  // column.
  EXPECT_EQ(format_line({Level::Warn, "tovara", "message"}, kNoon, false),
            "[2026-12-12T12:00:00Z WARN  tovara] message");
  EXPECT_EQ(format_line({Level::Error, "ostrel_reg::iekf", "x"}, kNoon, false),
            "[2026-12-12T12:00:00Z ERROR ostrel_reg::iekf] x");
}

TEST(LogLine, IndentsContinuationLines) {
  // Each continuation line is indented by four spaces.
  EXPECT_EQ(format_line({Level::Info, "vimble", "first\nsecond\nthird"}, kNoon, false),
            "[2026-12-12T12:00:00Z INFO  vimble] first\n    second\n    third");
}

TEST(LogLine, MatchesTheFormatAtAnyTime) {
  // Any timestamp of the fixed shape is accepted, since the time comes from the live clock.
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z (ERROR|WARN |INFO |DEBUG|TRACE) [a-z_:]+\] .*)");
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    const std::string text = format_line({level, "quarn::localmap", "text"}, std::chrono::system_clock::now(), false);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
}

TEST(LogLine, ColourWrapsOnlyTheLevel) {
  // The padding space sits after the reset code, so the colour codes wrap the level word alone.
  EXPECT_EQ(format_line({Level::Warn, "tovara", "m"}, kNoon, true),
            "[2026-12-12T12:00:00Z \x1b[33mWARN\x1b[0m  tovara] m");
}

struct FilterCase {
  const char* text;
  Level level;
  const char* target;
  bool allowed;
};

// googletest uses this to name each parameter case in failure output.
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << "'" << c.text << "' " << level_name(c.level) << " " << c.target;
}

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, Allows) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(Filter::parse(c.text).allows(c.level, c.target), c.allowed)
      << "'" << c.text << "' " << level_name(c.level) << " " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Log, FilterTable,
    ::testing::Values(FilterCase{"", Level::Warn, "tovara", true}, FilterCase{"", Level::Info, "tovara", false},
                      FilterCase{"nonsense", Level::Warn, "tovara", true},
                      FilterCase{"nonsense", Level::Info, "tovara", false},
                      FilterCase{"INFO", Level::Info, "tovara", true}, FilterCase{"Info", Level::Debug, "x", false},
                      FilterCase{"trace", Level::Trace, "x", true}, FilterCase{"error", Level::Warn, "x", false},
                      FilterCase{"error", Level::Error, "x", true}, FilterCase{"off", Level::Error, "x", false},
                      FilterCase{"OFF", Level::Error, "x", false},
                      FilterCase{"warn,tovara=debug", Level::Debug, "tovara", true},
                      FilterCase{"warn,tovara=debug", Level::Debug, "vimble", false},
                      FilterCase{"warn,ostrel_reg=trace", Level::Trace, "ostrel_reg::iekf", true},
                      FilterCase{"warn,ostrel_reg=trace", Level::Trace, "ostrel_regx", false},
                      FilterCase{"info,ostrel_reg=off,ostrel_reg::imu=debug", Level::Error, "ostrel_reg::iekf", false},
                      FilterCase{"info,ostrel_reg=off,ostrel_reg::imu=debug", Level::Debug, "ostrel_reg::imu", true},
                      FilterCase{"debug,vimble=ERROR", Level::Warn, "vimble", false}));

// A filter text is read exactly only when every item means something: the lenient reading
// would quietly run a misspelt level at warn.
TEST(LogFilter, ParsesExactlyOnlyTextItUnderstandsWhole) {
  for (const char* text : {"Warn", "TRACE", "off", "debug,tovara=trace", "tovara=debug", "info,ostrel_reg=off"}) {
    EXPECT_TRUE(Filter::parse_exactly(text).has_value()) << text;
  }
  // These are rejected: empty text, unknown or misspelt levels, a trailing comma, a second bare
  // level, an unknown level in a directive, and an empty target.
  for (const char* text : {"", "Nonsense", "Warning", "warn,", "warn,debug", "warn,tovara=loud", "warn,=debug"}) {
    EXPECT_FALSE(Filter::parse_exactly(text).has_value()) << text;
  }
  const std::optional<Filter> filter = Filter::parse_exactly("error,tovara=debug");
  ASSERT_TRUE(filter.has_value());
  EXPECT_FALSE(filter->allows(Level::Warn, "vimble"));
  EXPECT_TRUE(filter->allows(Level::Debug, "tovara"));
}

TEST(LogFilter, MaxLevelCoversDirectives) {
  // max_level is the most verbose level any part of the filter allows, and nullopt when everything
  // is off.
  EXPECT_EQ(Filter::parse("warn,tovara=trace").max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("off").max_level(), std::nullopt);
}

TEST(LogCapture, CollectsRecordsWithLevelAndTarget) {
  Capture capture;
  warn("tovara", "Error sending pointcloud: {}", "closed");
  debug("quarn::localmap", "n = {}", 3);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "tovara");
  EXPECT_EQ(records[0].message, "Error sending pointcloud: closed");
  // records can be narrowed to one level and target.
  EXPECT_EQ(capture.records(Level::Debug, "quarn::localmap").size(), 1u);
}

TEST(LogCapture, StopsCollectingWhenGone) {
  // The outer capture collects throughout, so it holds both the record logged inside and the one
  // logged after.
  Capture outer;
  {
    Capture inner;
    info("t", "inside");
    EXPECT_EQ(inner.records().size(), 1u);
  }
  info("t", "after");
  EXPECT_EQ(outer.records().size(), 2u);
}

TEST(ConsoleLogger, InstallsOnceAndReadsItsFilterThen) {
  ::setenv("OSTREL_LOG", "error", 1);
  // first may be false when another test in the process installed the logger already.
  const bool first = install_console_logger();
  ::setenv("OSTREL_LOG", "trace", 1);
  // Only one console logger is installed per process; a second call returns false.
  EXPECT_FALSE(install_console_logger());
  EXPECT_TRUE(console_logger_installed());
  if (first) {
    // The filter read at installation (error) holds; the later variable is not read.
    EXPECT_FALSE(enabled(Level::Warn, "tovara"));
    EXPECT_TRUE(enabled(Level::Error, "tovara"));
  }
  ::unsetenv("OSTREL_LOG");
}

// Installed before a configuration names the level: the level follows what the
// configuration writes until it is settled, and no longer after. Run in a child of its own,
// since a process installs one console logger only.
TEST(ConsoleLogger, AProvisionalFilterFollowsTheWrittenLevelUntilSettled) {
  // Re-executed, not forked: a fork would inherit a logger another test installed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body runs in a child process, and exit code 0 means every check held. Before
  // settle_console_filter, write_filter_variable changes both OSTREL_LOG and the live filter.
  // After it, only the variable changes and debug stays enabled.
  EXPECT_EXIT(
      {
        ::setenv("OSTREL_LOG", "warn", 1);
        bool ok = install_provisional_console_logger() && enabled(Level::Warn, "vimble");
        write_filter_variable("Error");
        ok = ok && std::getenv("OSTREL_LOG") == std::string("Error") && !enabled(Level::Warn, "vimble");
        write_filter_variable("debug");
        ok = ok && enabled(Level::Debug, "vimble");
        settle_console_filter();
        write_filter_variable("off");
        ok = ok && enabled(Level::Debug, "vimble") && std::getenv("OSTREL_LOG") == std::string("off");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel_core::log
