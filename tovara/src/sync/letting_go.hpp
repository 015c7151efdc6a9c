#pragma once

#include <cstddef>
#include <optional>

#include "span_chain.hpp"
#include "timelines.hpp"

namespace tovara {

// What no scan can use any longer, found at the front of the IMU's and odometry's held samples;
// the merge lets it go. Never a sample that a scan can use: samples of a base that both their
// stream and the clouds have left; while no cloud is on its way through the filtering
// (`clouds_in_flight`), samples more than kReachKept behind the latest of their stream's base
// that no arrived cloud needs; and, whatever is being filtered, the oldest beyond
// kMostHeldSamples. So memory stays bounded whatever stream stops, and letting go never changes a
// decision.
struct LetGo {
  std::size_t imu = 0;       // the first so many IMU samples held
  std::size_t odometry = 0;  // the first so many odometry samples held
  std::optional<double> last_imu;  // the stamp of the last IMU sample of them
  // The next span, joining the chain, would have taken one of the IMU's samples let go: it cannot
  // join without them (samples of another base say nothing of it), and the chain breaks off.
  bool breaks_chain = false;
};

LetGo unreachable_samples(const Timelines& timelines, const SpanChain& chain, bool clouds_in_flight);

}  // namespace tovara
