#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "imu_history.hpp"
#include "merge_voice.hpp"
#include "ostrel_core/messages.hpp"
#include "span_chain.hpp"
#include "timelines.hpp"
#include "waiting_scan.hpp"

namespace tovara {

// The collection of the scan at the head: its span on the chain, its IMU samples from the IMU's
// accepted timeline and whether they are all in, whether odometry's are, and at last odometry's.
// Samples before the span are gone with the spans before (or were left behind by the start or a
// jump: those before the first span of a chain); those after it wait for the spans to come.
// Collecting without waiting (`as_sync`), every sample is in as soon as the scan comes up.
class HeadCollector {
 public:
  HeadCollector(bool as_sync, Timelines& timelines, ImuHistory& imu_history, MergeVoice& voice)
      : as_sync_(as_sync), timelines_(timelines), imu_history_(imu_history), voice_(voice) {}

  // Makes `scan`, the first waiting, the head: its span joins the chain or starts one. False when
  // its span cannot be a frame (its end cannot be stamped, or it ends before it starts): it is
  // told and counted, and for the caller to drop.
  bool start(Scan& scan, SpanChain& chain);
  // Takes the head's IMU samples that have come, and notes when they are all in. `imu_lag`: by how
  // much the IMU lags the clouds, when it lags beyond its lead (the samples its scans went on
  // without are told so).
  void collect_imu(Scan& head, std::optional<double> imu_lag);
  // Whether the head's odometry samples are all in: odometry has a sample of the base beyond the
  // span's end, or has gone on to a later base that the clouds have gone on to too. Before
  // odometry has started, nothing waits for it: a scan cannot wait for a stream that may never
  // come (a run without odometry), nor for a lone stamp that nothing follows.
  bool odometry_known(const Scan& head) const;
  // The odometry samples of the head's span, when it becomes a frame.
  std::vector<ostrel_core::OdometryMessage> collect_odometry(const Scan& head);

 private:
  bool as_sync_;
  Timelines& timelines_;
  ImuHistory& imu_history_;
  MergeVoice& voice_;
  // A frame has taken odometry samples: the stream had started when scans went out.
  bool odometry_in_frames_ = false;
};

}  // namespace tovara
