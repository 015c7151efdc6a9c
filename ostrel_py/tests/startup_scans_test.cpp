#include "startup_scans.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ostrel_core/log.hpp"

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

// After the insert-only scans, the scans that end before the window closes are told as they are
// given, the first at warn; the others and those given once it closed are not.
TEST(StartupScans, TellsTheScansThatEndBeforeTheWindowClosesTheFirstAtWarn) {
  log::Capture capture;
  StartupScans scans(2);
  const StartupWindowView window = open_window();
  scans.cloud_given(1, 100.0, 100.099, window);  // insert-only
  scans.cloud_given(2, 100.1, 100.199, window);  // insert-only
  EXPECT_TRUE(scans.needs_end(100.2, window));
  scans.cloud_given(3, 100.2, 100.299, window);
  scans.cloud_given(4, 100.4, 100.499, window);
  EXPECT_FALSE(scans.needs_end(100.5, window));  // starts at the close: ends after it
  scans.cloud_given(5, 100.45, 100.55, window);  // ends after the close
  StartupWindowView closed = window;
  closed.open = false;
  closed.closed_at = 100.5;
  EXPECT_FALSE(scans.needs_end(100.2, closed));
  scans.cloud_given(6, 100.3, 100.399, closed);  // given once closed: the front end tells it

  const std::vector<std::string> warnings = lines(capture, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Scan 3 (stamped 100.200 s) gives no result: it ends before the IMU start-up "
                                      "window closes, with the first sample at or after 100.500 s. The IMU samples of "
                                      "the first 0.5 s (imu.initial_setup, from 100.000 s) initialise the filter"))
      << warnings[0];
  EXPECT_NE(warnings[0].find("the first 2 scans (preprocessing.initial_scan_accumulate)"), std::string::npos);
  EXPECT_NE(warnings[0].find("Start the lidar's stream 0.5 s after the IMU's"), std::string::npos);
  EXPECT_EQ(lines(capture, log::Level::Info),
            std::vector<std::string>{"Scan 4 (stamped 100.400 s) gives no result: it ends before the IMU start-up "
                                     "window closes, with the first sample at or after 100.500 s"});
}

// Clouds given before the window has a first stamp (the IMU's first samples still judged, or
// none yet) are judged once it has one, or by the sample that closed it.
TEST(StartupScans, JudgesTheCloudsGivenBeforeTheWindowHadAFirstStamp) {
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
