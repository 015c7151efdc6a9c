#pragma once

#include "imu_history.hpp"
#include "merge_voice.hpp"
#include "span_chain.hpp"
#include "timelines.hpp"

namespace tovara {

// Lets go the IMU and odometry samples that no scan can use any longer, and never one that a
// scan can: samples of a base that both their stream and the clouds have left; while no cloud is
// on its way through the filtering (`clouds_in_flight`), samples more than kReachKept behind the
// latest of their stream's base that no arrived cloud needs; and, whatever is being filtered, the
// oldest beyond kMostHeldSamples. When the next span would have needed one of the IMU's samples
// let go, the chain breaks off: that span starts at its scan's own start.
void let_go_unreachable(Timelines& timelines, SpanChain& chain, bool clouds_in_flight, ImuHistory& imu_history,
                        MergeVoice& voice);

}  // namespace tovara
