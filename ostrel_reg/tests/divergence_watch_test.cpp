#include "ostrel_reg/registration/divergence_watch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <optional>

#include "ostrel_core/log.hpp"

namespace ostrel_reg::registration {
namespace {

namespace log = ostrel_core::log;

constexpr double kNoise = 0.001;  // variance of one residual: 3.2 cm

// A drive of registered scans at 10 Hz, each described by the filter's velocity and the
// residuals of its update. The watch says nothing of what a vehicle does and a clean scene
// gives, and warns once when the estimate leaves either.
TEST(DivergenceWatch, WarnsOnceWhenTheEstimateLeavesWhatAVehicleCanDo) {
  struct Case {
    const char* name;
    std::function<Eigen::Vector3d(int)> velocity;
    std::function<double(int)> residual_rms;
    std::string why;  // a part of the warning; empty: none
  };
  const auto cruising = [](int) { return Eigen::Vector3d(1.0, 0.2, 0.0); };
  const auto clean = [](int) { return 0.1; };  // three times the noise, as clean drives give
  const Case cases[] = {
      {"a clean drive", cruising, clean, ""},
      {"a motorway at 60 m/s, braking at 9 m/s²",
       [](int k) { return Eigen::Vector3d(std::max(60.0 - 0.9 * k, 0.0), 0.0, 0.0); }, clean, ""},
      {"speed beyond any vehicle, gained at 2 g", [](int k) { return Eigen::Vector3d(0.0, 2.0 * k, 0.0); }, clean,
       "its speed is 102.0 m/s"},
      {"a jump of the velocity", [](int k) { return Eigen::Vector3d(k == 30 ? 8.0 : 1.0, 0.0, 0.0); }, clean,
       "its velocity changed by 70.0 m/s²"},
      {"residuals far above the noise in 8 of 10 scans", cruising,
       [](int k) { return k >= 40 && k % 5 != 0 ? 0.3 : 0.1; }, "of 8 of the last 10 scans"},
      {"residuals far above the noise in 7 of 10 scans", cruising,
       [](int k) { return k >= 40 && k % 10 >= 3 ? 0.3 : 0.1; }, ""},
      {"no planes at all", cruising, [](int) { return -1.0; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DivergenceWatch watch;
    log::Capture capture;
    int warned = 0;
    for (int k = 0; k < 100; ++k) {
      const double rms = c.residual_rms(k);
      warned += watch.observe(1000.0 + 0.1 * k, c.velocity(k), rms < 0.0 ? std::nullopt : std::optional(rms), kNoise)
                    ? 1
                    : 0;
    }
    const auto warnings = capture.records(log::Level::Warn, "ostrel_reg::iekf");
    if (c.why.empty()) {
      EXPECT_EQ(warned, 0);
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    EXPECT_EQ(warned, 1);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].message.starts_with("The estimate diverges: ")) << warnings[0].message;
    EXPECT_NE(warnings[0].message.find(c.why), std::string::npos) << warnings[0].message;
    EXPECT_NE(warnings[0].message.find("°/s instead of rad/s"), std::string::npos);
    EXPECT_NE(warnings[0].message.find("time bases"), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrel_reg::registration
