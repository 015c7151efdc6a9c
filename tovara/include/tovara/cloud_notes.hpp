#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "tovara/point_filter.hpp"

// What the cloud step has to tell about one cloud, for the filtering thread to report.
namespace tovara {

// The points of a cloud (or of a part of it) that passed every crop test and were dropped for
// their times, or kept with their time changed, so that the cloud step can say so.
struct TimeDrops {
  std::size_t not_finite = 0;
  std::size_t beyond_scan = 0;
  // The range of the times beyond the scan.
  float earliest = std::numeric_limits<float>::infinity();
  float latest = -std::numeric_limits<float>::infinity();
  // Kept with their time raised to 0: decoded before the header stamp, which the front end takes
  // as the scan's start. The earliest of those times.
  std::size_t raised_to_stamp = 0;
  float earliest_raised = std::numeric_limits<float>::infinity();

  void raised(float time) {
    ++raised_to_stamp;
    earliest_raised = std::fmin(earliest_raised, time);
  }

  void add(PointTime verdict, float time) {
    if (verdict == PointTime::NotFinite) {
      ++not_finite;
    } else {
      ++beyond_scan;
      earliest = std::fmin(earliest, time);
      latest = std::fmax(latest, time);
    }
  }
  void merge(const TimeDrops& other) {
    not_finite += other.not_finite;
    beyond_scan += other.beyond_scan;
    earliest = std::fmin(earliest, other.earliest);
    latest = std::fmax(latest, other.latest);
    raised_to_stamp += other.raised_to_stamp;
    earliest_raised = std::fmin(earliest_raised, other.earliest_raised);
  }
};

// The points of a cloud that failed a crop test, by the first test they failed.
struct CropDrops {
  std::size_t not_finite = 0;  // a coordinate NaN or infinite (they fail the range test)
  std::size_t range = 0;
  std::size_t intensity = 0;
  std::size_t box = 0;
  std::size_t field_of_view = 0;
  std::size_t polygon = 0;
};

// Why a cloud yields nothing.
enum class CloudDrop {
  None,
  NoPointPassed,    // every point failed a crop test or its time rule
  TimesBeyondScan,  // most points' times lie beyond any scan
  NoTimeSpan,       // the kept points' times span nothing after downsampling
  NoReturns,        // every kept point lies at the origin, where a lidar puts the beams without a return
  TimesBeforeStamp, // every kept point's time lies at or before the header stamp, some before it
};

struct CloudNotes {
  CloudDrop drop = CloudDrop::None;
  std::size_t points = 0;  // in the message
  TimeDrops time_drops;
  // Counted for a cloud that yields nothing only: the crop tests are not told apart on the way
  // of a cloud that goes on.
  CropDrops crop_drops;
  // For a cloud dropped for its times or its returns: what its points show, and where their
  // times are read from.
  std::string dropped_because;
};

}  // namespace tovara
