#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fuzz/sync_fuzz.hpp"

// The synchroniser's oracle fuzz (tests/fuzz/sync_fuzz.hpp) on fixed seeds; `make fuzz` runs any
// number of them.
namespace tovara {
namespace {

TEST(SyncFuzz, FixedSeedsPassTheOracle) {
  std::uint64_t failed = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    const fuzz::CaseOutcome outcome = fuzz::run_case(seed);
    if (!outcome.passed) {
      ADD_FAILURE() << outcome.description << "\n  " << outcome.failure;
      if (++failed == 5) break;
    }
  }
}

// Seeds whose drives hold a fault of each kind, with the words of their description that name
// it: should the generator change, a seed that no longer draws its fault fails here instead of
// passing without it.
struct Regression {
  std::uint64_t seed;
  const char* fault;
  // Found once the fuzz drew slow odometry, odometry that pauses after its first sample and
  // clocks that step back after their detour; the seeds found before run their cases as drawn
  // then.
  bool added_draws = false;
};

TEST(SyncFuzz, RegressionSeedsStillDrawTheirFaultAndAreModelledAndPass) {
  const Regression regressions[] = {
      {1548, "imu burst of exactly the hold"},
      {1328, "imu burst of one short of the hold"},
      {403, "imu burst of exactly the witnesses"},
      {3214, "odometry burst of exactly the witnesses"},
      {631, "cloud burst of exactly the witnesses"},
      {729, "imu step of exactly the bound"},
      {655, "imu step of the bound and one period"},
      {684, "odometry step of exactly the bound"},
      {1393, "odometry step of the bound and one period"},
      {416, "lidar clock steps by exactly the bound"},
      {558, "lidar clock steps by the bound and a tick"},
      {733, "an extra cloud exactly half a period"},
      {607, "an extra cloud a tick over"},
      {473, "an imu sample exactly on a span end"},
      {530, "imu burst of 100 -0.500 s"},
      {1257, "imu burst of 40 -3.000 s"},
      {539, "imu burst of 40 +3.000 s"},
      {503, "imu burst of 100 +0.500 s"},
      {453, "imu burst of 40 +22.964 s"},
      {482, "every clock steps -0.200 s"},
      {865, "every clock steps +0.016 s"},
      {420, "every clock steps +9.873 s"},
      {440, "every clock steps +30.002 s"},
      {662, "every clock steps -5.051 s"},
      {543, "every clock steps -27.725 s"},
      {486, "every clock steps +54578.703 s"},
      {449, "every clock steps -2196.432 s"},
      {404, "IMU stops for good"},
      {1025, "odometry stops for good"},
      {888, "lidar stops for good"},
      {531, "sent again during the hold of a burst"},
      {401, "sent again during the hold of every clock"},
      {557, "imu rate x 4"},
      {906, "imu outage of 13.21 s"},
      {907, "odometry outage of 3.69 s"},
      {436, "lidar pause of 19.95 s"},
      {783, "a cloud's points last 2.5 periods"},
      {588, "imu nanosec in milliseconds"},
      {490, "times too small"},
      {500, "the held-samples cap"},
      // Faults of the synchroniser of the live rules that the fuzz found (each against the rules'
      // words): a scan decided one cloud late after every clock stepped back (the cloud being
      // judged already tells the clouds left the base); odometry waited for while the IMU led it
      // by more than its lead; a cloud exactly half a period after the latest taken as a scan; a
      // scan without IMU samples dropped although the IMU ran on its base before it; odometry
      // not waited for before its start was judged; a stream's period taken from a move's run
      // alone; a step of exactly the bound taken for a jump; a scan not waited for, from the
      // base's first cloud, by an IMU that had not yet delivered; a cloud counted twice.
      {11, "every clock steps -38397.295 s"},
      {31, "imu 357 extra samples +3.321 s"},
      {111, "an extra cloud exactly half a period after one"},
      {216, "imu nanosec in milliseconds"},
      {1153, "odometry 0.702 s late"},
      {134, "cloud glitch -0.324 s"},
      {1152, "lidar clock steps by exactly the bound"},
      {2110, "odometry outage of 0.68 s"},
      {12729, "IMU 9.70 s late"},
      {429, "IMU 9.16 s late"},
      {12377, "an extra cloud exactly half a period after one"},
      // And those a million cases found: a cloud stamped far back right after a lidar pause
      // longer than the IMU's lead taken as a new time base (every later scan lost); odometry's
      // start decided when frames were asked for, not as its samples came; a run's samples
      // widening the way back by a whole second each before the stream's period was known; a
      // chain broken by samples let go on another time base than its own; samples sent again
      // right after a far step of the clock forgotten as repeats (the reach measured in stamps).
      {2010872, "lidar pause of 20.03 s at 2.82; cloud glitch -62.431 s"},
      {2033292, "lidar pause of 14.20 s at 3.32; cloud glitch -19.393 s"},
      {2114429, "odometry glitch -1.228 s at 1.76"},
      {2105839, "every clock steps -0.200 s at 4.97; every clock steps +1236.309 s"},
      {2234462, "every clock steps +33621.652 s at 2.62; imu 74 samples sent again"},
      // Odometry found silent waited for again once the IMU's position, its reference, fell back
      // (a run of the IMU's stamps judged, then skipped); and the fuzz's own comparison of a
      // schedule asking every few messages, whose frames both readings give but whose counts
      // only the reading at the asks does.
      {2015466, "odometry stops for good at 11.67"},
      {2052084, "imu rate / 22 from 5.66"},
      // The first cases that the mutation check (fuzz/mutation_check.py) found each of these faults
      // by: the IMU's silence never ended, so that scans waiting for samples in flight held no
      // intake place; a step of two to two and a half periods leaving no anchor; a detour never
      // growing old; odometry's first step judged with the IMU's bound.
      {2, "lidar clock steps by the bound and a tick at 3.95", true},
      {1171, "odometry stamped 1.08 periods ahead from 6.48 for 2.60 s", true},
      {101, "every clock steps -93.564 s at 3.77 and back after 14.47 s", true},
      {14, "odometry starts on one sample at 3.09, then pauses 0.43 s", true},
      // An IMU that lags beyond its lead taken to lag no more at a scan measured while its judge
      // held a run and nothing new had come: that scan dropped, not registered from the lidar
      // alone.
      {4311, "imu 7 samples sent again during the hold of every clock stepping +12.238 s", true},
      // A drive whose faults left a stream too short for the next one (odometry that starts late
      // and stops for good before it starts, then samples of it sent again): the drawing wrote
      // outside the stream.
      {450283, "odometry stops for good at 2.11; odometry 20 samples sent again at 4.40", true},
  };
  for (const Regression& r : regressions) {
    const fuzz::CaseOutcome outcome = fuzz::run_case(r.seed, r.added_draws);
    EXPECT_NE(outcome.description.find(r.fault), std::string::npos) << outcome.description;
    EXPECT_TRUE(outcome.passed) << outcome.description << "\n  " << outcome.failure;
    // A seed whose case the rules came to leave open compares nothing: it must be replaced.
    EXPECT_TRUE(outcome.modelled) << outcome.description << "\n  not modelled: " << outcome.not_modelled;
  }
}

}  // namespace
}  // namespace tovara
