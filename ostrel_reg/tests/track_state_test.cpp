#include "ostrel_reg/registration/track_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ostrel_core/rotation.hpp"

namespace ostrel_reg::registration {
namespace {

using ostrel_core::SpanReport;
using ostrel_core::Stretch;

Stretch stretch(double since, double until, double carried = 0.0, bool new_time_base = false) {
  Stretch s;
  s.since = since;
  s.until = until;
  s.carried = carried;
  s.new_time_base = new_time_base;
  return s;
}

// An IMU drifts with the square of the time: a residual accelerometer bias of b m/s² moves the
// estimate b t² / 2 in t seconds. Consumer IMUs on vehicles, after the filter has estimated
// their bias, keep a few hundredths of a m/s².
double drift(double bias, double seconds) { return 0.5 * bias * seconds * seconds; }
constexpr double kResidualBias = 0.06;  // m/s²

// A tracked scan, a stretch without scans, and the scan after it: looked for as far as the IMU
// may have drifted over the stretch, the whole of the search's reach after a new time base; the
// first scan confirmed ends the search.
TEST(Track, TheScanAfterAStretchIsLookedForAsFarAsTheEstimateMayBeOff) {
  struct Case {
    const char* name;
    Stretch stretch;
    double at_least;  // m, the reach
  };
  const Case cases[] = {
      {"a lidar pause of 12 s, the IMU on", stretch(10.0, 22.0), drift(kResidualBias, 12.0)},
      {"a lidar pause of 5 s, the IMU on", stretch(10.0, 15.0), drift(kResidualBias, 5.0)},
      {"a new time base", stretch(10.0, 10.1, 0.0, true), kFarthest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track track;
    track.scan_comes({});
    EXPECT_FALSE(track.plan(10.0).search);
    track.confirmed(10.0);
    track.scan_comes(SpanReport{.stretch = c.stretch});
    ASSERT_TRUE(std::holds_alternative<SearchingAfterStretch>(track.state()));
    const Track::Plan plan = track.plan(c.stretch.until + 0.1);
    EXPECT_TRUE(plan.search);
    EXPECT_GE(plan.reach.radius, c.at_least);
    ASSERT_TRUE(plan.stretch.has_value());
    const TrackState before = track.confirmed(c.stretch.until + 0.1);
    EXPECT_TRUE(std::holds_alternative<SearchingAfterStretch>(before));
    EXPECT_FALSE(track.plan(c.stretch.until + 0.2).search);
  }
}

// Two stretches that no registered scan came between (the scan after the first was not
// registered: its propagation was refused) are one: it began with the first, carried what both
// carried, and lies on a new time base if either did.
TEST(Track, StretchesWithoutARegisteredScanBetweenAreOne) {
  struct Case {
    const char* name;
    Stretch first;
    Stretch second;
    bool new_time_base;
  };
  const Case cases[] = {
      {"on one time base", stretch(10.0, 12.0, 1.0), stretch(12.1, 14.0, 0.5), false},
      {"the first on a new time base", stretch(10.0, 10.1, 0.0, true), stretch(10.2, 12.0, 0.5), true},
      {"the second on a new time base", stretch(10.0, 12.0, 1.0), stretch(12.1, 12.2, 0.0, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track track;
    track.confirmed(10.0);
    track.scan_comes(SpanReport{.refused = true, .stretch = c.first});
    track.scan_comes(SpanReport{.stretch = c.second});
    const Track::Plan plan = track.plan(c.second.until + 0.1);
    ASSERT_TRUE(plan.stretch.has_value());
    EXPECT_EQ(plan.stretch->since, c.first.since);
    EXPECT_EQ(plan.stretch->until, c.second.until);
    EXPECT_DOUBLE_EQ(plan.stretch->carried, c.first.carried + c.second.carried);
    EXPECT_EQ(plan.stretch->new_time_base, c.new_time_base);
    if (c.new_time_base) {
      EXPECT_EQ(plan.reach.radius, kFarthest);
      EXPECT_EQ(plan.reach.turn, std::numbers::pi);
    }
  }
}

// A scan the map refuses loses the track from the last confirmed scan on, told once. While it
// is lost, every scan of the first second is looked for wider, then one every half second; the
// reach grows as the estimate's uncertainty does: as an IMU's drift, and as a carry's while the
// filter goes without IMU readings. The first scan confirmed finds the track again.
TEST(Track, ALostTrackIsLookedForAsFarAsItsEstimateMayHaveGone) {
  // Scans every 0.125 s, so that the times add up exactly.
  constexpr double kPeriod = 0.125;
  Track track;
  track.confirmed(10.0);
  const Reach at_loss{0.5, 3.0 * ostrel_core::rotation::kDegree};
  EXPECT_TRUE(track.refused(10.0 + kPeriod, at_loss, false, false));
  EXPECT_FALSE(track.refused(10.0 + 2 * kPeriod, at_loss, false, false));  // told once
  const Lost* lost = std::get_if<Lost>(&track.state());
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->since, 10.0);
  EXPECT_EQ(lost->at, 10.0 + kPeriod);

  // Looked for with every scan of the first second ...
  double t = 10.0 + 3 * kPeriod;
  for (; t < 10.0 + kPeriod + Track::kLostSearchEager; t += kPeriod) {
    EXPECT_TRUE(track.plan(t).search) << t;
    track.refused(t, at_loss, true, false);
  }
  // ... then every half second: every fourth scan.
  int searches = 0;
  for (int k = 0; k < 16; ++k, t += kPeriod) {
    track.scan_comes({});
    if (track.plan(t).search) {
      ++searches;
      track.refused(t, at_loss, true, false);
    }
  }
  EXPECT_EQ(searches, 4);

  // Ten seconds on the IMU: the reach covers its drift on top of the loss.
  EXPECT_GE(track.plan(20.1).reach.radius, at_loss.radius + drift(kResidualBias, 10.0));
  // The same with a second without IMU readings, carried at the last known motion: a vehicle
  // that brakes or turns at 1 m/s² leaves such a carry by half a metre in that second.
  Track carried;
  carried.confirmed(10.0);
  carried.refused(10.1, at_loss, false, false);
  carried.scan_comes(SpanReport{.carried = 1.0});
  EXPECT_GE(carried.plan(11.1).reach.radius, at_loss.radius + 0.5 * 1.0 * 1.0 * 1.0);
  EXPECT_GT(carried.plan(11.1).reach.radius, track.lost_reach(11.1)->radius);

  const TrackState before = track.confirmed(20.1);
  EXPECT_TRUE(std::holds_alternative<Lost>(before));
  EXPECT_TRUE(std::holds_alternative<Tracking>(track.state()));
  EXPECT_FALSE(track.lost_reach(20.2).has_value());
  EXPECT_EQ(track.last_confirmed(), 20.1);
}

// A track lost where the map cannot tell is taken on by scans that agree with it where it has
// cells: enough of them in a row, once the searches of the first second had their chance; one
// the map contradicts starts the count afresh.
TEST(Track, ScansThatAgreeInARowTakeALostTrackOn) {
  constexpr double kPeriod = 0.125;
  const Reach at_loss{0.5, 0.05, 0.1};
  struct Case {
    const char* name;
    std::vector<bool> agreeing;  // the scans after the one that lost the track
    std::optional<std::size_t> taken_on_at;
  };
  const Case cases[] = {
      {"agreeing from the start: taken on a second after the loss", std::vector<bool>(12, true), 7},
      {"one contradicting scan starts the count afresh", {true, true, true, true, true, true, false, true, true, true, true,
                                                          true},
       11},
      {"never enough in a row", {true, false, true, true, false, true, true, true, false, true, true, true}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track track;
    track.confirmed(10.0);
    ASSERT_TRUE(track.refused(10.0 + kPeriod, at_loss, false, true));
    std::optional<std::size_t> taken_on;
    for (std::size_t k = 0; k < c.agreeing.size() && !taken_on; ++k) {
      const double t = 10.0 + kPeriod * static_cast<double>(k + 2);
      if (c.agreeing[k] && track.takes_on(t)) {
        taken_on = k;
        track.confirmed(t);
      } else {
        track.refused(t, at_loss, false, c.agreeing[k]);
      }
    }
    EXPECT_EQ(taken_on, c.taken_on_at);
    EXPECT_EQ(track.lost(), !c.taken_on_at.has_value());
  }
}

// Two scans in a row that searches placed alike find a lost track; places apart, or scans apart
// in time, do not. The next scan is registered from the estimate carried on, so its correction
// is compared with the earlier one carried on alike: a correction that turns the estimate a
// quarter turn moves the place by more than the estimate drives on between two scans.
TEST(Track, TwoScansInARowPlacedAlikeFindTheTrack) {
  using ostrel_core::rotation::kDegree;
  const Correction placed{{1.0, 2.0, 0.0}, 0.3, {5.0, -3.0, 1.0}};
  const Correction turning{{1.0, 2.0, 0.0}, 80.0 * kDegree, {5.0, -3.0, 1.0}};
  const Correction half_turn{{1.0, 2.0, 0.0}, 179.0 * kDegree, {5.0, -3.0, 1.0}};
  const Eigen::Vector3d driven_on = placed.pivot + Eigen::Vector3d(0.4, 0.0, 0.0);
  // The earlier place, carried on with the estimate to `driven_on`, then moved by `off`.
  const auto carried_on = [&](const Correction& before, const Eigen::Vector3d& off) {
    return Correction{before.applied_to(driven_on) - driven_on + off, before.turn, driven_on};
  };
  struct Case {
    const char* name;
    Correction before;
    double later;  // s
    Correction next;
    bool alike;
  };
  const Case cases[] = {
      {"the next scan, placed alike", placed, 0.1, {{1.2, 2.1, 0.05}, 0.32, placed.pivot}, true},
      {"placed 40 cm apart", placed, 0.1, {{1.4, 2.0, 0.0}, 0.3, placed.pivot}, false},
      {"turned 3° apart", placed, 0.1, {{1.0, 2.0, 0.0}, 0.3 + 3.0 * kDegree, placed.pivot}, false},
      {"turned alike across a half turn", half_turn, 0.1, {{1.0, 2.0, 0.0}, -179.5 * kDegree, placed.pivot}, true},
      {"half a second later", placed, 0.5, {{1.0, 2.0, 0.0}, 0.3, placed.pivot}, false},
      {"a quarter turn, from the estimate carried on", turning, 0.1, carried_on(turning, {0.1, 0.1, 0.0}), true},
      {"a quarter turn, 40 cm from the earlier place carried on", turning, 0.1, carried_on(turning, {0.0, 0.4, 0.0}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track track;
    track.confirmed(10.0);
    EXPECT_FALSE(track.found_alike(10.1, c.before));  // tracking: nothing to agree with
    track.refused(10.1, {1.0, 0.1, 0.1}, true, false);
    EXPECT_FALSE(track.found_alike(10.1, c.before));  // nothing placed before
    EXPECT_FALSE(track.found_before(10.1).has_value());
    track.found(10.1, c.before);
    EXPECT_EQ(track.found_before(10.1 + c.later).has_value(), c.later <= Track::kFoundAlikeWithin);
    EXPECT_EQ(track.found_alike(10.1 + c.later, c.next), c.alike);
  }
}

}  // namespace
}  // namespace ostrel_reg::registration
