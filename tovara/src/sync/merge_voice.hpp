#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "imu_history.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "span_chain.hpp"
#include "stream_judges.hpp"
#include "sync_counts.hpp"
#include "tovara/imu_intake_counts.hpp"

// The words of the merge's warnings. Every scan dropped and every sample let go is told with its
// cause, and counted by it as it is told (sync_counts.hpp); lines that may come for every message
// are rate-limited, and what a limit held back is told with the next line, when the merge ends,
// or at the process's exit. (What a stream's judge skipped, and where a stream moved, its own
// voice tells: stream_voice.hpp. What still waits at the end, the end report: end_report.hpp.)
namespace tovara {

class MergeVoice {
 public:
  // `imu_intake` tells where IMU samples went that never reached the merge.
  explicit MergeVoice(std::shared_ptr<const ImuIntakeCounts> imu_intake);

  const SyncCounts& counts() const { return counts_; }

  // ---- frames
  void inserted() { ++counts_.insert_only; }
  void framed() { ++counts_.frames; }
  // A scan registered without IMU samples; `silent_since`: the IMU's latest sample before it,
  // when the IMU is silent over its span (not merely stepping over a short span); `imu_lag`: by
  // how much the IMU lags the clouds, when it lags beyond its lead.
  void bridged(std::uint64_t scan_id, double span_end, std::optional<double> silent_since, std::optional<double> imu_lag);
  // The head went on without the samples of a stream: the IMU's (`imu`), or else odometry's.
  // `clouds_end`: how far the clouds have come on its base; `too_many_waiting`: the scans that
  // wait, when more wait than the front end holds; `imu_lag`: by how much the IMU lags the clouds,
  // when it lags beyond its lead (then the scan's frame tells it).
  void waited_no_longer(std::uint64_t scan_id, double span_end, std::optional<double> clouds_end, bool imu,
                        std::optional<std::size_t> too_many_waiting, std::optional<double> imu_lag);

  // ---- scans dropped
  void unstamped(std::uint64_t scan_id, double stamp, double last_time);
  void reversed(std::uint64_t scan_id, const Span& span);
  void behind_base(std::uint64_t scan_id, double stamp, double base_latest);
  void abandoned(std::size_t dropped, std::uint64_t at_scan);
  // Glitches and repeats, which the clouds' voice tells.
  void stamp_judged(std::size_t scans) { counts_.stamp_judged += scans; }
  void before_imu(std::uint64_t scan_id, double span_end, const NoImuCause& cause);

  // ---- samples
  void samples_behind(std::size_t samples) { counts_.samples_behind += samples; }
  // A sample before the span of the head, which the spans before went on without; `imu_lag`: by
  // how much the IMU lags the clouds, when it lags beyond its lead.
  void imu_too_early(double stamp, const Span& span, std::optional<double> imu_lag);
  void odometry_too_early(double stamp, const Span& span, bool odometry_in_frames);
  void let_go(std::size_t samples, std::optional<double> last_imu);

  // ---- silences of a sample stream
  // Silent for more than kSilenceTold while the others went on, within its lead.
  void silent(StreamKind stream, double since, double others_at, double lead);
  // Silent beyond its lead: scans wait for it no longer. `lidar_alone`: the IMU's scans are
  // registered from the lidar alone meanwhile.
  void silent_beyond_lead(StreamKind stream, double since, double others_at, double lead, bool lidar_alone);
  // Not started yet, and the clouds have gone on beyond its lead after a scan ending at `span_end`.
  void not_started_beyond_lead(StreamKind stream, double span_end, double others_at, double lead);
  // Silent beyond its lead, it delivers again while the others still lead it by more than its
  // lead: its latest sample is stamped `latest`, the others are at `others_at`.
  void lags(StreamKind stream, double latest, double others_at, double lead);

 private:
  std::shared_ptr<const ImuIntakeCounts> imu_intake_;
  SyncCounts counts_;

  using CountedWarning = ostrel_core::log_debouncer::CountedWarning;
  // Each sample stream's silences: within its lead, and beyond it.
  struct Silences {
    explicit Silences(StreamKind stream);
    CountedWarning within_lead;
    CountedWarning beyond_lead;
    CountedWarning lags;
  };
  Silences imu_silences_{StreamKind::Imu};
  Silences odometry_silences_{StreamKind::Odometry};
  Silences& silences_of(StreamKind stream) { return stream == StreamKind::Imu ? imu_silences_ : odometry_silences_; }
  CountedWarning unstamped_{"pointcloud_stamp_out_of_range", "tovara", "scans dropped",
                            "the end of their span cannot be stamped"};
  CountedWarning reversed_{"pointcloud_span_reversed", "tovara", "scans dropped",
                           "they end before the scan before them ended"};
  CountedWarning behind_{"pointcloud_behind_base", "tovara", "scans dropped",
                         "their stamps lie behind the latest scan of their time base"};
  CountedWarning abandoned_{"pointcloud_base_abandoned", "tovara", "scans dropped",
                            "their stamps were a burst the lidar's stamps came back from"};
  CountedWarning before_imu_{"pointcloud_before_imu", "tovara", "scans dropped",
                             "no IMU sample before the end of their span"};
  // Those of a clean start, whose first scans end before the IMU samples that follow the initial
  // window.
  CountedWarning before_imu_at_start_{"pointcloud_before_imu_at_start", "tovara", "scans dropped at the start",
                                      "they end before the IMU samples that follow the initial window",
                                      ostrel_core::log::Level::Info};
  CountedWarning silent_imu_{"imu_silent", "tovara", "scans registered without IMU samples", "the IMU is silent"};
  CountedWarning lagging_imu_{"imu_lags", "tovara", "scans registered without IMU samples",
                              "the IMU lags the clouds by more than its lead"};
  CountedWarning lagging_{"stream_lags", "tovara", "scans waited no longer for a stream",
                          "it lags the others by more than its lead, or has stopped"};
  CountedWarning too_early_{"imu_msg_too_early", "tovara", "IMU msgs too early, skipped",
                            "they arrived after their span had gone"};
  CountedWarning odometry_too_early_{"odom_msg_too_early", "tovara", "odometry msgs too early, skipped",
                                     "they arrived after their span had gone"};
  CountedWarning no_clouds_{"no_pointcloud_arrives", "tovara", "IMU or odometry samples let go",
                            "no pointcloud arrived for them"};
};

}  // namespace tovara
