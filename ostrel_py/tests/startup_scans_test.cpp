#include "startup_scans.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"

namespace ostrel_py {
namespace {

namespace log = ostrel_core::log;

// A window of 0.5 s from 100 s: the sample at or after 100.5 s closes it.
StartupWindowView open_window(std::optional<double> first_stamp = 100.0) {
  StartupWindowView window;
  window.first_stamp = first_stamp;
  window.length = 0.5;
  window.held = 20;
  return window;
}

std::vector<std::string> lines(const log::Capture& capture, log::Level level) {
  std::vector<std::string> out;
  for (const auto& record : capture.records(level, "ostrel_py")) out.push_back(record.message);
  return out;
}

// The warnings' debounce for one test, back to the default of 1 s when it ends however it ends:
// 0 lets every line through at once, for the tests that read each line.
class Debounce {
 public:
  explicit Debounce(double seconds) { ostrel_core::log_debouncer::set_default_debounce_secs(seconds); }
  ~Debounce() { ostrel_core::log_debouncer::set_default_debounce_secs(1.0); }
  Debounce(const Debounce&) = delete;
  Debounce& operator=(const Debounce&) = delete;
};

// After the insert-only scans, every scan that ends before the window closes is told at warn as
// it is given, the first with why and what to do; also one given after the window closed that
// ends before the sample that closed it. The first scan that ends after that sample ends the
// start-up: a later scan that ends before it lags the IMU for another reason, which the front
// end tells.
TEST(StartupScans, TellsEveryScanThatEndsBeforeTheWindowClosesAtWarn) {
  const Debounce all_lines(0.0);
  log::Capture capture;
  StartupScans scans(2);
  const StartupWindowView window = open_window();
  scans.cloud_given(1, 100.0, 100.099, window);  // insert-only
  scans.cloud_given(2, 100.1, 100.199, window);  // insert-only
  EXPECT_TRUE(scans.needs_end(100.2, window));
  scans.cloud_given(3, 100.2, 100.299, window);
  scans.cloud_given(4, 100.35, 100.449, window);
  EXPECT_FALSE(scans.needs_end(100.5, window));  // starts at the close: ends after it
  StartupWindowView closed = window;
  closed.open = false;
  closed.closed_at = 100.505;
  EXPECT_TRUE(scans.needs_end(100.45, closed));
  scans.cloud_given(5, 100.4, 100.499, closed);  // given once closed, ends before the closing sample
  EXPECT_FALSE(scans.needs_end(100.51, closed));
  scans.cloud_given(6, 100.45, 100.549, closed);  // ends after it: the start-up is over
  EXPECT_FALSE(scans.needs_end(100.3, closed));
  scans.cloud_given(7, 100.3, 100.399, closed);  // a stamp from the past: not the start-up's

  const std::vector<std::string> warnings = lines(capture, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 3u) << warnings.back();
  EXPECT_TRUE(warnings[0].starts_with("Scan 3 (stamped 100.200 s) gives no result: it ends before the IMU start-up "
                                      "window closes, with the first sample at or after 100.500 s. The IMU samples of "
                                      "the first 0.5 s (imu.initial_setup, from 100.000 s) initialise the filter"))
      << warnings[0];
  EXPECT_NE(warnings[0].find("the first 2 scans (preprocessing.initial_scan_accumulate)"), std::string::npos);
  EXPECT_NE(warnings[0].find("Start the lidar's stream 0.5 s after the IMU's"), std::string::npos);
  EXPECT_TRUE(warnings[0].ends_with("(1 such since the last line)")) << warnings[0];
  EXPECT_EQ(warnings[1], "Scan 4 (stamped 100.350 s) gives no result: it ends before the IMU start-up window closes, "
                         "with the first sample at or after 100.500 s, as the scans told above (1 such since the last "
                         "line)");
  EXPECT_EQ(warnings[2], "Scan 5 (stamped 100.400 s) gives no result: it ends before the first IMU sample after the "
                         "start-up window, at 100.505 s, as the scans told above (1 such since the last line)");
  EXPECT_TRUE(lines(capture, log::Level::Info).empty());
}

// Cloud stamps that step by less than any lidar's period (`nanosec` in milliseconds) or back are
// no lidar's: their scans end before the window closes, but the front end tells their cause.
TEST(StartupScans, CloudStampsInAnotherUnitOrBackAreNotBlamedOnTheWindow) {
  const Debounce all_lines(0.0);
  log::Capture capture;
  StartupScans scans(1);
  const StartupWindowView window = open_window();
  scans.cloud_given(1, 100.0, 100.099, window);           // insert-only
  scans.cloud_given(2, 100.0000001, 100.0990001, window);  // 0.1 µs after the one before
  scans.cloud_given(3, 100.0000002, 100.0990002, window);
  scans.cloud_given(4, 99.9, 99.999, window);              // behind
  EXPECT_TRUE(lines(capture, log::Level::Warn).empty());
  scans.cloud_given(5, 100.1, 100.199, window);  // a lidar's step again
  EXPECT_EQ(lines(capture, log::Level::Warn).size(), 1u);
}

// Rate-limited like the other warnings, and counted: every scan is accounted for, in the lines
// let through and in the count told when the owner ends.
TEST(StartupScans, ScansHeldBackByTheRateLimitAreCountedAndToldAtTheEnd) {
  log::Capture capture;
  {
    const Debounce held_back(3600.0);
    StartupScans scans(0);
    const StartupWindowView window = open_window();
    for (std::uint64_t id = 1; id <= 4; ++id) {
      const double stamp = 100.0 + 0.1 * static_cast<double>(id - 1);
      scans.cloud_given(id, stamp, stamp + 0.099, window);
    }
  }
  std::size_t accounted = 0;
  const std::vector<std::string> warnings = lines(capture, log::Level::Warn);
  for (const std::string& line : warnings) {
    if (const std::size_t at = line.rfind('('); at != std::string::npos && line.ends_with("such since the last line)")) {
      accounted += std::stoul(line.substr(at + 1));
    } else if (line.find(" more scans without a result at start-up since ") != std::string::npos) {
      accounted += std::stoul(line);
      EXPECT_TRUE(line.ends_with(": they end before the IMU start-up window closes")) << line;
    }
  }
  EXPECT_LT(warnings.size(), 4u);
  EXPECT_EQ(accounted, 4u) << ::testing::PrintToString(warnings);
}

// Clouds given before the window has a first stamp (the IMU's first samples still judged, or
// none yet) are judged once it has one, or by the sample that closed it.
TEST(StartupScans, JudgesTheCloudsGivenBeforeTheWindowHadAFirstStamp) {
  const Debounce all_lines(0.0);
  struct Case {
    const char* name;
    StartupWindowView later;
    const char* told;
  };
  StartupWindowView closed = open_window();
  closed.open = false;
  closed.closed_at = 100.505;
  const Case cases[] = {
      {"first stamp known", open_window(), "Scans 1 and 2 (stamped 100.000 to 100.100 s) give no result: they end "
                                           "before the IMU start-up window closes, with the first sample at or after "
                                           "100.500 s"},
      {"closed at once", closed, "Scans 1 and 2 (stamped 100.000 to 100.100 s) give no result: they end before the "
                                 "first IMU sample after the start-up window, at 100.505 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    StartupScans scans(0);
    const StartupWindowView unknown = open_window(std::nullopt);
    EXPECT_TRUE(scans.needs_end(100.0, unknown));
    scans.cloud_given(1, 100.0, 100.099, unknown);
    scans.cloud_given(2, 100.1, 100.199, unknown);
    scans.cloud_given(3, 100.5, 100.599, unknown);  // ends after the close
    EXPECT_TRUE(lines(capture, log::Level::Warn).empty());
    scans.window_moved(unknown);
    EXPECT_TRUE(lines(capture, log::Level::Warn).empty());
    scans.window_moved(c.later);
    const std::vector<std::string> warnings = lines(capture, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(c.told)) << warnings[0];
    // Told once.
    scans.window_moved(c.later);
    EXPECT_EQ(lines(capture, log::Level::Warn).size(), 1u);
  }
}

// After a window whose samples could not initialise the filter, the refusal is the cause to
// mend, not the lidar's start.
TEST(StartupScans, AfterARefusedWindowPointsAtTheRefusal) {
  const Debounce all_lines(0.0);
  log::Capture capture;
  StartupScans scans(0);
  StartupWindowView window = open_window();
  window.reopened = true;
  scans.cloud_given(1, 100.0, 100.099, window);
  const std::vector<std::string> warnings = lines(capture, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("The window collects again because the samples of an earlier one could not initialise "
                             "the filter (told above)"),
            std::string::npos);
  EXPECT_EQ(warnings[0].find("Start the lidar's stream"), std::string::npos);
}

}  // namespace
}  // namespace ostrel_py
