#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel_core/exit_reports.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/messages.hpp"
#include "span_chain.hpp"
#include "tovara/filtered_cloud.hpp"
#include "tovara/imu_intake_counts.hpp"
#include "tovara/stream_judges.hpp"

// How a scan and its samples meet.
//
// Three streams come in: clouds (filtered and downsampled, in the order they were fed), IMU
// samples and odometry samples. Each passes its judge (tovara/stamp_judge.hpp) in its own order:
// what the judges accept is each stream's timeline, decided by its stamps alone. Nothing else
// reaches the merge below, which is a function of those timelines and of the longest lead: the
// same stamped messages give the same frames however the streams interleave and whatever their
// pace, as long as no stream lags another by more than kLongestLead of stamps.
//
// The first `initial_scan_accumulate` clouds go out at once as insert-only frames (their stamps
// still teach the clouds' judge). Every later cloud the judge accepts becomes a scan with a
// span [b, e] (SpanChain) and waits, in the order of the clouds, until its samples are known:
// - its IMU samples are the accepted ones in [b, e]; they are known once the IMU's timeline
//   has gone beyond e, or has jumped back to an earlier time base;
// - its odometry samples are the accepted ones in [b, e]; once odometry has started, they are
//   known once its timeline has gone beyond e; before, nothing waits for odometry;
// - it waits no longer for a stream that lags the leading one by more than kLongestLead, where
//   the lagging stream has reached e or the last stamp its judge is judging, whichever is
//   later (a stream being judged is not lagging); nor when more than kMostWaitingScans scans taken by the clouds' judge
//   wait. Either concerns this scan only; a warning names the stream.
// Then:
// - with IMU samples, the scan is a regular frame (its samples may cover only part of the span
//   when the IMU fell silent or came back inside it);
// - without one, after an IMU sample before its span and no more than kLongestLead of silence:
//   an outage; the scan is a frame without samples, registered from the lidar alone with the
//   last known motion (told as a silence only when the samples around the span lie further
//   apart than the IMU's step: a span shorter than the IMU's period is no outage);
// - without one otherwise: the IMU has not started yet (its first samples initialise the
//   filter), has stopped, or runs on another clock; the scan is dropped, and a silence beyond
//   the bound breaks the chain.
// A scan is dropped too when its span end cannot be stamped, when its span would end before it
// starts, or when the clouds' clock jumped back and the IMU's has not. A dropped scan leaves the
// chain where it was: the next span covers its time. Every drop is counted by its cause.
//
// What no scan can use any longer is let go, and letting go never changes a decision: IMU and
// odometry samples more than kReachKept behind the latest of their stream (a continuing scan
// reaches no further back within the lead) that no arrived cloud needs, while no cloud is on
// its way through the filtering; and whatever lies beyond kMostHeldSamples. So memory stays
// bounded whatever stream stops, and a warning says that no clouds come.
//
// Collecting without waiting (`as_sync`), a scan takes the samples that have been accepted when
// it comes up, and waits for nothing.
namespace tovara {

struct SynchroniserSettings {
  std::size_t initial_scan_accumulate = 0;
  bool as_sync = false;
};

// A cloud that goes into the map without registration.
struct InsertOnlyFrame {
  FilteredCloud cloud;
  ostrel_core::Stamp stamp;  // the end of its span
};

// A scan with the samples of its span, ready for the deskew.
struct RegularFrame {
  FilteredCloud cloud;
  ostrel_core::Stamp stamp;  // the end of its span
  Span span;
  std::vector<ostrel_core::ImuMessage> imu;  // sorted by stamp; empty while the IMU is silent
  std::vector<ostrel_core::OdometryMessage> odometry;  // sorted by stamp
  // The rate of the span's last IMU sample; while the IMU is silent, of the last one before.
  std::array<double, 3> angular_velocity{0.0, 0.0, 0.0};
};

using SyncedFrame = std::variant<InsertOnlyFrame, RegularFrame>;

// What became of the scans and samples, by cause.
struct SyncCounts {
  std::size_t insert_only = 0;
  std::size_t frames = 0;          // regular frames with IMU samples
  std::size_t outage_frames = 0;   // regular frames without
  std::size_t waited_no_longer = 0;
  // Scans dropped:
  std::size_t stamp_judged = 0;    // the clouds' judge skipped it (a glitch, or a repeat)
  std::size_t before_imu = 0;      // no IMU sample before its span (the start, or another clock)
  std::size_t imu_stopped = 0;     // a silence beyond the longest lead
  std::size_t old_base = 0;        // the clouds' clock jumped back, the IMU's did not
  std::size_t unstamped = 0;       // the end of its span cannot be stamped
  std::size_t reversed = 0;        // its span ends before the one before it
  // Samples let go without a scan to use them.
  std::size_t samples_let_go = 0;
};

class Synchroniser {
 public:
  // `imu_intake`, when given, tells where IMU samples went that never arrived here.
  explicit Synchroniser(SynchroniserSettings settings, std::shared_ptr<const ImuIntakeCounts> imu_intake = nullptr);

  void add_cloud(FilteredCloud cloud);
  void add_imu(ostrel_core::ImuMessage sample);
  void add_odometry(ostrel_core::OdometryMessage sample);
  // Whether clouds fed to the front end are still being filtered: they are coming, so nothing
  // they may need is let go.
  void set_clouds_in_flight(bool in_flight) { clouds_in_flight_ = in_flight; }

  // The next frame that the timelines allow, in the order of the clouds; nothing while the
  // next scan waits for its samples (or no cloud waits). Logs what it drops.
  std::optional<SyncedFrame> next();

  // At the end of the front end: says how many scans were still waiting and what for, and what
  // the judges still held (once: the process's exit says it if the front end never ends).
  void report_end();

  // The scans still waiting for their samples or their judgement.
  std::size_t waiting_scans() const;
  // The IMU and odometry samples held for scans to come, and those being judged.
  std::size_t held_samples() const;
  const SyncCounts& counts() const { return counts_; }

 private:
  // The collection of the scan at the head of the accepted clouds.
  struct Head {
    Span span;
    ostrel_core::Stamp stamp;
    // The clouds' epoch (how often their clock jumped back): the scan takes samples of the same
    // epoch only, passes over those of earlier ones, and knows its samples are all in once a
    // stream has gone on to a later one.
    std::size_t epoch = 0;
    std::vector<ostrel_core::ImuMessage> imu;
    bool imu_known = false;
  };
  void take_cloud_events();
  void take_imu_events();
  bool start_head();
  void warn_unstamped(std::uint64_t scan_id, double stamp, double last_time);
  void collect_imu();
  bool odometry_known(const Head& head) const;
  std::optional<double> leader(std::size_t epoch) const;
  // The span end of the latest accepted cloud of an epoch.
  std::optional<double> cloud_end_in_epoch(std::size_t epoch) const;
  bool lags_beyond_lead(double end, std::size_t epoch, const std::optional<double>& progress) const;
  std::optional<SyncedFrame> finish_head(bool imu_lags, bool odometry_lags, bool too_many);
  std::vector<ostrel_core::OdometryMessage> collect_odometry(const Head& head);
  void let_go_unreachable();
  std::optional<double> earliest_span_start(std::size_t epoch) const;
  std::optional<std::size_t> earliest_cloud_epoch() const;
  void drop_without_imu(std::uint64_t scan_id, const Head& head);
  void warn_lag(std::uint64_t scan_id, double end, std::size_t epoch, bool imu_lags, bool too_many);
  // Whether the scan is an insert-only cloud whose stamps the clouds' judge still has to pass;
  // insert_only_cloud also forgets it.
  bool is_insert_only(std::uint64_t id) const;
  bool insert_only_cloud(std::uint64_t id);
  std::string describe_no_imu() const;
  // The scans taken by the clouds' judge that wait for their samples.
  std::size_t scans_taken_waiting() const;
  // The scans whose stamps the clouds' judge still holds.
  std::size_t scans_being_judged() const;

  SynchroniserSettings settings_;
  std::shared_ptr<const ImuIntakeCounts> imu_intake_;
  std::size_t inserted_ = 0;
  std::deque<InsertOnlyFrame> insert_only_;
  // The scan numbers of insert-only clouds whose stamps the clouds' judge still has to pass.
  std::vector<std::uint64_t> insert_only_ids_;
  StampJudge<FilteredCloud> clouds_;
  ImuJudge imu_;
  OdometryJudge odometry_;
  StreamVoice cloud_voice_{StreamKind::Clouds};
  StreamVoice imu_voice_{StreamKind::Imu};
  StreamVoice odometry_voice_{StreamKind::Odometry};
  std::size_t clouds_seen_ = 0;  // clouds accepted by the judge when its verdicts were last read
  // The span end of the latest accepted cloud of each epoch.
  std::vector<double> cloud_epoch_ends_;
  std::optional<Head> head_;
  SpanChain chain_;
  bool clouds_in_flight_ = false;
  // The latest IMU sample that a span took or passed over, or that was let go, and its epoch:
  // the IMU has started on that time base when it is set.
  std::optional<double> imu_before_;
  std::size_t imu_before_epoch_ = 0;
  // The IMU's latest sample before a span of this epoch, if any.
  std::optional<double> imu_before(std::size_t epoch) const {
    return imu_before_epoch_ == epoch ? imu_before_ : std::nullopt;
  }
  std::array<double, 3> last_rate_{0.0, 0.0, 0.0};
  bool frames_sent_ = false;
  // A frame has taken odometry samples: the stream had started when scans went out.
  bool odometry_in_frames_ = false;
  SyncCounts counts_;

  // What report_end says, kept where the exit report can read it from another thread.
  struct Waiting {
    std::size_t scans = 0;
    std::size_t judged_clouds = 0;  // of them, those whose stamps wait for the clouds after them
    std::optional<double> latest_imu;
    bool told = false;
  };
  void note_waiting();
  void tell_waiting(Waiting& waiting) const;

  std::mutex waiting_mutex_;
  Waiting waiting_;

  using CountedWarning = ostrel_core::log_debouncer::CountedWarning;
  CountedWarning unstamped_{"pointcloud_stamp_out_of_range", "tovara", "scans dropped",
                            "the end of their span cannot be stamped"};
  CountedWarning reversed_{"pointcloud_span_reversed", "tovara", "scans dropped",
                           "they end before the scan before them ended"};
  CountedWarning before_imu_{"pointcloud_before_imu", "tovara", "scans dropped",
                             "no IMU sample before the end of their span"};
  // Those of a clean start, whose first scans end before the IMU samples that follow the initial
  // window.
  CountedWarning before_imu_at_start_{"pointcloud_before_imu_at_start", "tovara", "scans dropped at the start",
                                      "they end before the IMU samples that follow the initial window",
                                      ostrel_core::log::Level::Info};
  CountedWarning silent_imu_{"imu_silent", "tovara", "scans registered without IMU samples", "the IMU is silent"};
  CountedWarning lagging_{"stream_lags", "tovara", "scans waited no longer for a stream",
                          "it lags the others by more than the longest lead, or has stopped"};
  CountedWarning too_early_{"imu_msg_too_early", "tovara", "IMU msgs too early, skipped",
                            "they arrived after their span had gone"};
  CountedWarning odometry_too_early_{"odom_msg_too_early", "tovara", "odometry msgs too early, skipped",
                                     "they arrived after their span had gone"};
  CountedWarning no_clouds_{"no_pointcloud_arrives", "tovara", "IMU or odometry samples let go",
                            "no pointcloud arrived for them"};
  // Last, so that it goes first.
  ostrel_core::exit_reports::Registration exit_report_;
};

}  // namespace tovara
