#pragma once

#include <optional>
#include <variant>

#include <Eigen/Core>

#include "ostrel_core/span_report.hpp"
#include "ostrel_reg/registration/search_reach.hpp"

// Where the track stands between two scans, and how each scan's fate moves it on. Every
// transition lives in Track; registration asks it how to register a scan and tells it what
// became of the scan.
namespace ostrel_reg::registration {

// The scans are registered where the filter leads them, and go into the map as it confirms them.
struct Tracking {};

// A stretch without scans has ended (on the same time base or a new one): the next registered
// scan is looked for wider than a registration reaches.
struct SearchingAfterStretch {
  ostrel_core::Stretch stretch;
};

// What a search asked of the estimate to place a scan: a turn of the heading about the vertical
// through the estimate's position (`pivot`), then a shift of the position. As a move of the
// world it holds for the estimate carried on: a later estimate, moved alike, lands where the
// scan would be placed alike then, however far the estimate was turned.
struct Correction {
  Eigen::Vector3d shift = Eigen::Vector3d::Zero();  // m, world frame
  double turn = 0.0;                                // rad, counter-clockwise seen from above
  Eigen::Vector3d pivot = Eigen::Vector3d::Zero();  // m, world frame
  Eigen::Vector3d up = Eigen::Vector3d::UnitZ();

  // Where the correction takes a position.
  Eigen::Vector3d applied_to(const Eigen::Vector3d& position) const;
};

// The map has confirmed no scan since `since`. Every scan is still registered around the
// estimate, whose covariance covers how far it may be off, and looked for wider now and then;
// none goes into the map until one is confirmed again.
struct Lost {
  double since = 0.0;  // the last confirmed scan, s
  double at = 0.0;     // the scan the map refused first, s
  Reach reach;         // how far the estimate may have been off then
  // Seconds since `at` that the filter crossed without IMU readings: its uncertainty grows as
  // a carry's, not as the IMU's.
  double carried = 0.0;
  // A stretch without scans since the last registered scan (joined, when a scan after it was
  // not registered): the next scan is looked for as far as it reaches.
  std::optional<ostrel_core::Stretch> stretch;
  std::optional<double> searched;  // when a scan was last looked for wider
  // Scans in a row since that nothing the map holds contradicted (it held too little of what
  // they saw to tell): new ground, which they take the track on into once there are enough.
  int agreeing = 0;
  // The place a search found for the last scan, which the map refused for its residuals alone
  // (it saw that ground only from afar, or sparsely): the correction and the scan's time.
  std::optional<std::pair<double, Correction>> found;
};

using TrackState = std::variant<Tracking, SearchingAfterStretch, Lost>;

// Two stretches that no registered scan came between, as one.
ostrel_core::Stretch joined(const ostrel_core::Stretch& first, const ostrel_core::Stretch& second);

class Track {
 public:
  // While the track is lost every scan of its first kLostSearchEager is looked for wider (the
  // next scans often tell apart what the first could not), then one every kLostSearchInterval: a
  // wide search takes up to half a second, and a 10 Hz lidar's scans would pile up behind one
  // for every scan. The scans between are registered around the estimate.
  static constexpr double kLostSearchEager = 1.0;     // s
  static constexpr double kLostSearchInterval = 0.5;  // s
  // A track lost in new ground is taken on, and the map grows from the estimate, once this many
  // scans in a row agreed with the map where it has cells and the IMU carried them, and the
  // searches of the first kTakeOnAfter found no place the map confirms. Half a second of a 10 Hz
  // lidar's scans: each registered around the estimate, none pulled it away from the IMU's way.
  static constexpr int kAgreeingScans = 5;
  static constexpr double kTakeOnAfter = 1.0;  // s

  const TrackState& state() const { return state_; }
  bool lost() const { return std::holds_alternative<Lost>(state_); }
  // The last scan the map confirmed; none before the first.
  std::optional<double> last_confirmed() const { return last_confirmed_; }

  // The scan about to be registered comes after `span`: a stretch without scans that ended with
  // it, seconds carried without IMU readings. Called for every regular scan, also for one that
  // is not registered after all (its stretch waits for the next).
  void scan_comes(const ostrel_core::SpanReport& span);

  // How the scan at `time` is to be registered.
  struct Plan {
    // Looked for wider than a registration reaches, as far as `reach` around the estimate.
    bool search = false;
    Reach reach;
    // The stretch the search is for, if any (where the last scan stood is worth a look too).
    std::optional<ostrel_core::Stretch> stretch;
  };
  Plan plan(double time) const;

  // The map confirmed the scan at `time`: what the track was before (a Lost one is told as
  // found again).
  TrackState confirmed(double time);
  // The map did not confirm the scan at `time`, whose estimate may be off by `reach`; `searched`
  // when it was looked for wider, `agreeing` when nothing the map holds contradicted it. True
  // when this loses the track (told once per loss).
  bool refused(double time, const Reach& reach, bool searched, bool agreeing);
  // Whether an agreeing scan at `time` takes a lost track on (kAgreeingScans, kTakeOnAfter).
  bool takes_on(double time) const;
  // A search placed the scan at `time` where it fits the map where it has cells, too loosely
  // to be confirmed alone: whether the scan before was placed alike (kFoundAlikeShift,
  // kFoundAlikeTurn), its correction carried on with the estimate. Two scans in a row that a
  // search put in one place, and no other place fits either as well, show where the track is.
  bool found_alike(double time, const Correction& correction) const;
  // Remembers such a place for the next scan.
  void found(double time, const Correction& correction);
  // The correction of the place remembered for a scan at `time`, while it may still be found
  // alike: the next search looks there too.
  std::optional<Correction> found_before(double time) const;
  // Two scans placed by searches this close agree (a 10 Hz lidar's scans a tenth of a second
  // apart, the estimate carried on between them).
  static constexpr double kFoundAlikeShift = 0.3;                   // m
  static constexpr double kFoundAlikeTurn = 0.035;                  // rad, 2°
  static constexpr double kFoundAlikeWithin = 0.25;                 // s

  // Seconds since the map refused the scan that lost the track; 0 while it is not lost.
  double lost_for(double time) const;

  // How far the estimate may be off at `time` while lost; none while it is not.
  std::optional<Reach> lost_reach(double time) const;

 private:
  TrackState state_ = Tracking{};
  std::optional<double> last_confirmed_;
};

}  // namespace ostrel_reg::registration
