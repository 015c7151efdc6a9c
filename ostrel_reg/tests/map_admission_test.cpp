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
const Eigen::Vector3d kUp = Eigen::Vector3d::UnitZ();

MapFit fit(double share, double rms, std::size_t points = 1000, double hold = 0.3) {
  return {points, static_cast<std::size_t>(std::lround(share * static_cast<double>(points))), rms, hold};
}

MapAdmission with_history(const std::vector<MapFit>& fits) {
  MapAdmission admission(kNoise);
  for (const MapFit& f : fits) admission.remember(f);
  return admission;
}

// A scan whose points all fall where the map has cells.
std::function<std::size_t()> all_mapped(const MapFit& f) {
  return [points = f.points] { return points; };
}

ostrel_core::PointNormal record(double distance, const Eigen::Vector3d& normal) {
  ostrel_core::PointNormal r;
  r.intensity = static_cast<float>(distance);
  r.nx = static_cast<float>(normal.x());
  r.ny = static_cast<float>(normal.y());
  r.nz = static_cast<float>(normal.z());
  return r;
}

TEST(MapFit, ShareResidualsAndHoldOfThePlaneRecords) {
  const Eigen::Vector3d east = Eigen::Vector3d::UnitX();
  const Eigen::Vector3d north = Eigen::Vector3d::UnitY();
  struct Case {
    const char* name;
    std::vector<ostrel_core::PointNormal> planes;
    double hold;
  };
  const Case cases[] = {
      // Two walls at right angles: the horizontal normals spread evenly over two directions.
      {"two walls", {record(0.03, east), record(-0.04, north), record(0.0, east), record(0.0, north)}, 0.5},
      // One wall and the floor: nothing holds the scan along the wall.
      {"one wall and the floor", {record(0.03, east), record(-0.04, kUp), record(0.0, east), record(0.0, kUp)}, 0.0},
      // A wall leaning 60° from the vertical counts as one; a floor tilted 30° as flat.
      {"leaning walls",
       {record(0.03, Eigen::Vector3d(0.0, std::sin(1.05), std::cos(1.05))), record(-0.04, east), record(0.0, east),
        record(0.0, Eigen::Vector3d(0.0, std::sin(0.5), std::cos(0.5)))},
       0.25 * std::sin(1.05) * std::sin(1.05)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MapFit f = MapFit::of(c.planes, 10, kUp);
    EXPECT_EQ(f.matched, 4u);
    EXPECT_DOUBLE_EQ(f.share(), 0.4);
    EXPECT_NEAR(f.rms, std::sqrt((0.03 * 0.03 + 0.04 * 0.04) / 4.0), 1e-7);
    EXPECT_NEAR(f.hold, c.hold, 1e-6);
  }
  EXPECT_EQ(MapFit::of({}, 0, kUp).share(), 0.0);
  EXPECT_EQ(MapFit::of({}, 0, kUp).hold, 0.0);
}

// The map starts with the first scans: whatever they fit, they go in.
TEST(MapAdmission, TheFirstScansOfAMapAreConfirmedWhateverTheyFit) {
  MapAdmission admission(kNoise);
  const MapFit poor = fit(0.01, 0.5);
  for (std::size_t k = 0; k + 1 < MapAdmission::kWarmUp; ++k) {
    EXPECT_FALSE(admission.refusal(poor, {}, all_mapped(poor)).has_value()) << k;
    admission.remember(fit(0.5, 0.015));
  }
  EXPECT_FALSE(admission.refusal(poor, {}, all_mapped(poor)).has_value());
  admission.remember(fit(0.5, 0.015));
  EXPECT_TRUE(admission.refusal(poor, {}, all_mapped(poor)).has_value());
}

// Against the scans before it (share 0.5, residuals of 0.015 m). A scan fits elsewhere when the
// share of its points that found a plane falls below 40 % of theirs, among all its points and
// where the map has cells, or when the planes it finds there do not hold it in place; one that
// sees hardly anything the map holds is new ground. Where the prediction is in doubt, its
// residuals must stay within eight times theirs (four times for a place a search found
// elsewhere) or one standard deviation of the map's noise (0.032 m), two and a half times that
// when it was deskewed without IMU readings.
TEST(MapAdmission, AScanIsJudgedByItsFitWhereTheMapHasCells) {
  using Kind = MapAdmission::Refusal::Kind;
  const MapAdmission admission = with_history(std::vector<MapFit>(MapAdmission::kHistory, fit(0.5, 0.015)));
  const ScanSituation led{};                 // the IMU led to it
  const ScanSituation doubtful{0.0, true};   // after a stretch, or lost
  const ScanSituation carried{0.1, true};    // deskewed without IMU readings
  const ScanSituation found{0.0, true, true};
  struct Case {
    const char* name;
    MapFit fit;
    std::size_t where_mapped;
    ScanSituation situation;
    const char* says;  // nullptr: confirmed
    Kind kind = Kind::Elsewhere;
  };
  const Case cases[] = {
      {"as the scans before", fit(0.5, 0.015), 1000, doubtful, nullptr},
      {"a share of half theirs, residuals twice theirs", fit(0.25, 0.03), 1000, doubtful, nullptr},
      {"a share just above the bound", fit(0.21, 0.015), 1000, led, nullptr},
      {"a share below the bound where the map has cells", fit(0.19, 0.015), 1000, led,
       "190 of its 1000 points where the map has cells found a plane, 19 %, against 50 %"},
      {"no plane at all", fit(0.0, 0.0), 1000, led, "0 of its 1000 points where the map has cells found a plane"},
      {"new ground: a low share, but of few points where the map has cells", fit(0.1, 0.015), 300, doubtful, nullptr},
      {"new ground where the map has cells, found a plane by too few", fit(0.1, 0.015), 600, led,
       "100 of its 600 points where the map has cells found a plane, 17 %"},
      // A floor, or one wall, fits a scan placed anywhere along it.
      {"new ground, held by one wall alone", fit(0.1, 0.015, 1000, 0.005), 300, led,
       "sees new ground (300 of its 1000 points"},
      {"hardly anything the map holds, the IMU leading", fit(0.01, 0.015), 50, led, nullptr},
      {"hardly anything the map holds, in doubt", fit(0.01, 0.015), 50, doubtful,
       "sees hardly anything the map holds (50 of its 1000", Kind::Unjudged},
      {"residuals far above theirs, the IMU leading", fit(0.5, 0.2), 1000, led, nullptr},
      {"residuals seven times theirs, in doubt", fit(0.5, 0.105), 1000, doubtful, nullptr},
      {"residuals nine times theirs, in doubt", fit(0.5, 0.135), 1000, doubtful,
       "its points lie 0.135 m from the planes of the map (root mean square), against 0.015 m", Kind::Loose},
      {"the same residuals, deskewed without IMU readings", fit(0.5, 0.135), 1000, carried, nullptr},
      {"residuals beyond even a carried scan's", fit(0.5, 0.35), 1000, carried, "its points lie 0.350 m", Kind::Loose},
      {"residuals that are not a number", fit(0.5, std::numeric_limits<double>::quiet_NaN()), 1000, doubtful,
       "its points lie nan m", Kind::Loose},
      {"placed elsewhere by a search, residuals three times theirs", fit(0.3, 0.045), 1000, found, nullptr},
      {"placed elsewhere by a search, residuals five times theirs", fit(0.3, 0.075), 1000, found,
       "its points lie 0.075 m", Kind::Loose},
      {"placed elsewhere by a search with 30 % of the typical share", fit(0.15, 0.015), 1000, found,
       "150 of its 1000 points found a plane of the map, 15 %, against 50 %"},
      // A place elsewhere than the estimate led to is no new ground: the map must hold it.
      {"placed elsewhere by a search on what would be new ground", fit(0.1, 0.015), 150, found, "100 of its 1000 points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    const std::optional<MapAdmission::Refusal> refusal = admission.refusal(c.fit, c.situation, [&] {
      asked = true;
      return c.where_mapped;
    });
    // The map is asked where the scan's points fall only when the share of all its points falls
    // short of a scan the estimate led to.
    EXPECT_EQ(asked, !c.situation.searched && c.fit.share() < MapAdmission::kShareFactor * 0.5);
    if (c.says == nullptr) {
      EXPECT_FALSE(refusal.has_value()) << refusal->why;
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_TRUE(refusal->why.starts_with(c.says)) << refusal->why;
      EXPECT_EQ(refusal->kind, c.kind);
    }
  }
}

// The typical fit is the median of the last confirmed scans: one odd scan does not move it, an
// even count takes the middle of the two middle ones, and the oldest give way to the latest.
TEST(MapAdmission, TheTypicalFitIsTheMedianOfTheLatestConfirmedScans) {
  std::vector<MapFit> history(MapAdmission::kHistory - 1, fit(0.5, 0.015));
  history.push_back(fit(0.9, 0.5));
  const MapAdmission odd = with_history(history);
  ASSERT_TRUE(odd.typical().has_value());
  EXPECT_DOUBLE_EQ(odd.typical()->share, 0.5);
  EXPECT_DOUBLE_EQ(odd.typical()->rms, 0.015);

  // Twelve scans, the lower half and the upper half apart: the median lies between them.
  std::vector<MapFit> halves;
  for (int k = 0; k < 6; ++k) {
    halves.push_back(fit(0.4, 0.01));
    halves.push_back(fit(0.6, 0.03));
  }
  const MapAdmission even = with_history(halves);
  ASSERT_TRUE(even.typical().has_value());
  EXPECT_DOUBLE_EQ(even.typical()->share, 0.5);
  EXPECT_DOUBLE_EQ(even.typical()->rms, 0.02);

  MapAdmission moving = with_history(std::vector<MapFit>(MapAdmission::kHistory, fit(0.8, 0.01)));
  for (std::size_t k = 0; k < MapAdmission::kHistory; ++k) moving.remember(fit(0.4, 0.02));
  EXPECT_DOUBLE_EQ(moving.typical()->share, 0.4);
  EXPECT_DOUBLE_EQ(moving.typical()->rms, 0.02);
  // A share of 0.3 is too little against 0.8, not against the scans of late.
  const MapFit late = fit(0.3, 0.02);
  EXPECT_FALSE(moving.refusal(late, {}, all_mapped(late)).has_value());
}

}  // namespace
}  // namespace ostrel_reg::registration
