#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "cloud_stream.hpp"
#include "imu_stream.hpp"
#include "ostrel_core/exit_reports.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/messages.hpp"
#include "span_chain.hpp"
#include "tovara/filtered_cloud.hpp"
#include "tovara/imu_intake_counts.hpp"

// How a scan and its samples meet.
//
// Three streams come in: clouds (filtered and downsampled, in the order they were fed), IMU
// samples and odometry samples. Each stream is judged in its own order by its stamps (a cloud
// against the lidar's period, an IMU sample against the IMU's), never by the order in which
// the streams interleave or the pace at which they arrive, so the same stamped messages give
// the same frames however they are fed, as long as no stream leads another by more than
// kLongestLead of stamps.
//
// The first `initial_scan_accumulate` clouds go out at once as insert-only frames. Every later
// cloud whose stamp is taken becomes a scan with a span [b, e] (SpanChain) and waits until
// its samples are known:
// - its IMU samples are those of the IMU stream in [b, e]; they are known once the stream has
//   taken a sample beyond e (a sample that jumps away is not evidence until the samples after
//   it have judged it), or once the IMU's clock has jumped back to an earlier time base;
// - its odometry samples are those in [b, e]; once odometry has started, they are known once
//   an odometry sample beyond e has arrived; without odometry nothing is waited for;
// - when another stream has gone more than kLongestLead beyond e, the scan waits no longer,
//   and a warning says which stream lags.
// Then:
// - with IMU samples, the scan is a regular frame (its samples may cover only part of the span
//   when the IMU fell silent or came back inside it);
// - without one, after IMU samples before its span: the IMU is silent (an outage), and the
//   scan is a frame without samples, registered from the lidar alone with the last known
//   motion;
// - without one, and no IMU sample before its end: the IMU has not started yet (its first
//   samples initialise the filter); the scan is dropped.
// A scan is dropped too when its stamp disagrees with the clouds on either side (CloudStream),
// when its span end cannot be stamped, or when its span would end before it starts. A dropped
// scan leaves the chain where it was: the next span covers its time.
//
// What no scan can use any longer is let go: IMU and odometry samples more than kLongestLead
// (and a scan's length) behind the latest of their stream while no cloud waits for them, with
// a warning that no clouds arrive. So the memory stays bounded whatever stream stops.
//
// Collecting without waiting (`as_sync`), a scan takes the samples that have arrived when it
// comes up, and waits for nothing.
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

  // The next frame that the stamps allow, in the order of the clouds; nothing while the next
  // scan waits for its samples (or no cloud waits). Logs what it drops.
  std::optional<SyncedFrame> next();

  // At the end of the front end: says how many scans were still waiting and what for (once:
  // the process's exit says it if the front end never ends).
  void report_end();

  // The scans still waiting for their samples or their judgement.
  std::size_t waiting_scans() const { return clouds_.waiting_count(); }
  // The IMU and odometry samples held for scans to come.
  std::size_t held_samples() const { return imu_.taken().size() + odometry_.size(); }

 private:
  // The collection of the scan at the head of the clouds taken.
  struct Head {
    Span span;
    ostrel_core::Stamp stamp;
    std::vector<ostrel_core::ImuMessage> imu;
    // The IMU's clock jumped back with the clouds: the samples of the old time base are passed
    // over up to the first of the new one.
    bool passing_old_base = false;
    bool imu_known = false;
  };
  bool start_head();
  void warn_unstamped(const FilteredCloud& cloud);
  void collect_imu();
  bool odometry_known(double end) const;
  std::optional<double> lead_beyond(double end) const;
  std::optional<SyncedFrame> finish_head(bool by_lead);
  std::vector<ostrel_core::OdometryMessage> collect_odometry(const Span& span);
  void let_go_unreachable();
  std::optional<double> earliest_span_start() const;
  void drop_without_imu(const JudgedCloud& scan, const Span& span);
  void warn_lag(const JudgedCloud& scan, const Head& head);

  SynchroniserSettings settings_;
  std::shared_ptr<const ImuIntakeCounts> imu_intake_;
  std::string describe_no_imu() const;
  std::size_t inserted_ = 0;
  std::deque<InsertOnlyFrame> insert_only_;
  CloudStream clouds_;
  ImuStream imu_;
  std::deque<ostrel_core::OdometryMessage> odometry_;
  std::optional<Head> head_;
  SpanChain chain_;
  bool clouds_in_flight_ = false;
  std::optional<double> latest_odometry_;
  // The latest IMU sample of the current time base that a span took or passed over: the IMU
  // has started when it is set.
  std::optional<double> imu_before_;
  std::array<double, 3> last_rate_{0.0, 0.0, 0.0};
  // After a scan that waited no longer for a lagging stream, the scans up to the end of its
  // span do not wait for that stream either, until a sample of it beyond that end arrives.
  std::optional<double> imu_given_up_until_;
  std::optional<double> odometry_given_up_until_;
  bool frames_sent_ = false;

  // What report_end says, kept where the exit report can read it from another thread.
  struct Waiting {
    std::size_t scans = 0;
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
  // Those of a clean start, whose first scans end before the IMU samples that follow the
  // initial window.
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
  CountedWarning odometry_too_late_{"odom_msg_too_late", "tovara", "odometry msgs too late",
                                    "they lie more than the longest lead beyond the span"};
  CountedWarning no_clouds_{"no_pointcloud_arrives", "tovara", "IMU or odometry samples let go",
                            "no pointcloud arrived for them"};
  // Last, so that it goes first.
  ostrel_core::exit_reports::Registration exit_report_;
};

}  // namespace tovara
