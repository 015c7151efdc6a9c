#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_reg/registration/map_admission.hpp"

namespace ostrel_reg::registration {
namespace {

constexpr double kNoise = 0.001;  // the default lidar.covariance: 0.032 m per residual

MapFit fit(double share, double rms, std::size_t points = 1000) {
  return {points, static_cast<std::size_t>(std::lround(share * static_cast<double>(points))), rms};
}

MapAdmission with_history(const std::vector<MapFit>& fits) {
  MapAdmission admission(kNoise);
  for (const MapFit& f : fits) admission.remember(f);
  return admission;
}

TEST(MapFit, ShareAndResidualsOfThePlaneRecords) {
  std::vector<ostrel_core::PointNormal> planes(4);
  planes[0].intensity = 0.03f;
  planes[1].intensity = -0.04f;
  const MapFit f = MapFit::of(planes, 10);
  EXPECT_EQ(f.matched, 4u);
  EXPECT_DOUBLE_EQ(f.share(), 0.4);
  EXPECT_NEAR(f.rms, std::sqrt((0.03 * 0.03 + 0.04 * 0.04) / 4.0), 1e-7);
  EXPECT_EQ(MapFit::of({}, 0).share(), 0.0);
}

// The map starts with the first scans: whatever they fit, they go in.
TEST(MapAdmission, TheFirstScansOfAMapAreConfirmedWhateverTheyFit) {
  MapAdmission admission(kNoise);
  for (std::size_t k = 0; k + 1 < MapAdmission::kWarmUp; ++k) {
    EXPECT_FALSE(admission.too_little(fit(0.01, 0.5)).has_value()) << k;
    admission.remember(fit(0.5, 0.015));
  }
  EXPECT_FALSE(admission.too_little(fit(0.01, 0.5)).has_value());
  admission.remember(fit(0.5, 0.015));
  EXPECT_TRUE(admission.too_little(fit(0.01, 0.5)).has_value());
}

// Against the scans before it (share 0.5, residuals of 0.015 m): too little when the share
// falls below 60 % of theirs, or the residuals rise above four times theirs and above three
// standard deviations of the map's noise (0.095 m).
TEST(MapAdmission, AScanFitsTooLittleFarBelowTheShareOrFarAboveTheResidualsOfTheScansBefore) {
  const MapAdmission admission = with_history(std::vector<MapFit>(MapAdmission::kHistory, fit(0.5, 0.015)));
  struct Case {
    const char* name;
    MapFit fit;
    const char* says;  // nullptr: confirmed
  };
  const Case cases[] = {
      {"as the scans before", fit(0.5, 0.015), nullptr},
      {"a share a little lower, residuals twice theirs", fit(0.44, 0.03), nullptr},
      {"a share just above the bound", fit(0.31, 0.015), nullptr},
      {"a share below the bound", fit(0.29, 0.015), "290 of its 1000 points found a plane of the map, 29 %, against 50 %"},
      {"no plane at all", fit(0.0, 0.0), "0 of its 1000 points found a plane"},
      {"residuals far above theirs, within the map's noise", fit(0.5, 0.09), nullptr},
      {"residuals far above theirs and beyond the map's noise", fit(0.5, 0.2),
       "its points lie 0.200 m from the planes of the map (root mean square), against 0.015 m"},
      {"residuals that are not a number", fit(0.5, std::numeric_limits<double>::quiet_NaN()), "its points lie nan m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> why = admission.too_little(c.fit);
    if (c.says == nullptr) {
      EXPECT_FALSE(why.has_value()) << *why;
    } else {
      ASSERT_TRUE(why.has_value());
      EXPECT_TRUE(why->starts_with(c.says)) << *why;
    }
  }
}

// A scan placed by a wide search claims a place the filter did not lead to: it needs 80 % of the
// typical share, not 60 %.
TEST(MapAdmission, AScanPlacedByASearchNeedsMoreOfTheMap) {
  const MapAdmission admission = with_history(std::vector<MapFit>(MapAdmission::kHistory, fit(0.5, 0.015)));
  EXPECT_FALSE(admission.too_little(fit(0.35, 0.015)).has_value());
  EXPECT_TRUE(admission.too_little(fit(0.35, 0.015), MapAdmission::kFoundShareFactor).has_value());
  EXPECT_FALSE(admission.too_little(fit(0.41, 0.015), MapAdmission::kFoundShareFactor).has_value());
}

// The typical fit is the median of the last confirmed scans: one odd scan does not move it, and
// the oldest give way to the latest.
TEST(MapAdmission, TheTypicalFitIsTheMedianOfTheLatestConfirmedScans) {
  std::vector<MapFit> history(MapAdmission::kHistory - 1, fit(0.5, 0.015));
  history.push_back(fit(0.9, 0.5));
  const MapAdmission odd = with_history(history);
  ASSERT_TRUE(odd.typical().has_value());
  EXPECT_DOUBLE_EQ(odd.typical()->share, 0.5);
  EXPECT_DOUBLE_EQ(odd.typical()->rms, 0.015);

  MapAdmission moving = with_history(std::vector<MapFit>(MapAdmission::kHistory, fit(0.8, 0.01)));
  for (std::size_t k = 0; k < MapAdmission::kHistory; ++k) moving.remember(fit(0.4, 0.02));
  EXPECT_DOUBLE_EQ(moving.typical()->share, 0.4);
  EXPECT_DOUBLE_EQ(moving.typical()->rms, 0.02);
  // A share of 0.3 is too little against 0.8, not against the scans of late.
  EXPECT_FALSE(moving.too_little(fit(0.3, 0.02)).has_value());
}

}  // namespace
}  // namespace ostrel_reg::registration
