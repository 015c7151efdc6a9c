#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ostrel_core/point_normal.hpp"
#include "ostrel_reg/iekf/state.hpp"
#include "ostrel_reg/registration/map_admission.hpp"
#include "ostrel_reg/registration/search_reach.hpp"
#include "ostrel_reg/registration/track_state.hpp"

// The parts of looking for a scan wider than a registration reaches (after a stretch without
// scans, and now and then while the track is lost): where to look, how well a place fits, and
// which place to keep. Each part hands back what it found; the registration state applies it.
namespace ostrel_reg::registration {

// The vertical (unit, world frame) of an estimate: against its gravity.
Eigen::Vector3d up_of(const iekf::StateIKFom& state);

// Where to look: an estimate of the scan's pose and how far around it.
struct Guess {
  iekf::StateIKFom state;
  Reach reach;
};

// The guesses for a scan looked for wider, the one looked furthest around first: the estimate,
// and, where the IMU was silent over a stretch on the same time base, where the last scan
// stood. In stamps a silence of every sensor and a forward step of every clock look alike: the
// first carried the vehicle on, the second did not move it. Once the carry may have gone
// further astray than the vehicle can drive, everywhere it can reach from where it stood is
// looked at instead. Where the IMU went on through the stretch, a pause of the lidar and a
// forward step of the lidar's clock alone look alike in stamps: where the last scan stood is
// looked at too, when the IMU led beyond the first look, as far off as the scan's own motion
// (it ends at `time`) may leave it. `where_it_stood` receives that guess when there is one.
std::vector<Guess> guesses_for(const iekf::StateIKFom& estimate, const Track::Plan& plan, double time,
                               std::optional<iekf::StateIKFom>& where_it_stood);

// The prior of an update from `guess`: its position give or take a metre horizontally and its
// heading a tenth of a radian (the IMU's gravity keeps the tilt and the height as predicted), the
// velocity as far off as `reach` says (a carry or a dead reckoning of seconds leaves it as
// uncertain as the pose, and the scans after it correct it only as far as its variance allows),
// the rest of the estimate as predicted; the scan decides.
iekf::Matrix24 guess_prior(const iekf::Matrix24& predicted, const iekf::StateIKFom& guess, const Reach& reach);

// Raises `cov` so that it covers `reach`: the horizontal position and the heading (a turn about
// the vertical, in the body frame where the filter keeps its attitude error).
void cover(iekf::Matrix24& cov, const iekf::StateIKFom& state, const Reach& reach);

// How well a scan's plane records agree with the map: each point counts by how close it lies
// to its plane, in the standard deviation of one residual, a point on a flat plane for a quarter
// of one on a wall. A place that fits many points loosely (a room turned half a turn) counts
// less than the right one, whose walls fit closely.
double agreement(std::span<const ostrel_core::PointNormal> planes, const Eigen::Vector3d& up,
                 double residual_variance);

// How far apart two estimates stand: position, and heading about the vertical.
struct Apart {
  double distance = 0.0;
  double turn = 0.0;
};
Apart apart(const iekf::StateIKFom& a, const iekf::StateIKFom& b);

// The correction that takes estimate `from` to `to`: their shift, and the signed turn about the
// vertical between their attitudes.
Correction correction_between(const iekf::StateIKFom& from, const iekf::StateIKFom& to);

// One update tried from a start.
struct Tried {
  iekf::StateIKFom state;
  iekf::Matrix24 cov;
  MapFit fit;
  double agreement = 0.0;
  // It lies elsewhere than the estimate, a distinct place (kDistinctPlace, kDistinctTurn).
  bool elsewhere = false;
};

// The best of the tried updates (the most agreement), and, when a place more than kDistinctPlace
// or kDistinctTurn away fits about as well, why the scan cannot tell where it is.
struct Choice {
  std::size_t best = 0;
  std::optional<std::string> ambiguous;
  // The agreement of the best distinct place after it, as a share of the best's (0 when none
  // was found).
  double runner_up = 0.0;
};
std::optional<Choice> choose(std::span<const Tried> tried, double residual_variance);

}  // namespace ostrel_reg::registration
