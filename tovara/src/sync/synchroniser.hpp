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

#include <fmt/format.h>

#include "ostrel_core/exit_reports.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/messages.hpp"
#include "span_chain.hpp"
#include "time_bases.hpp"
#include "tovara/filtered_cloud.hpp"
#include "tovara/imu_intake_counts.hpp"
#include "judged_stream.hpp"
#include "stream_judges.hpp"
#include "stream_voice.hpp"

// How a scan and its samples meet.
//
// Three streams come in: clouds (filtered and downsampled, in the order they were fed), IMU
// samples and odometry samples. Each passes its judge (tovara/stamp_judge.hpp) in its own order,
// and each accepted stamp lands on a time base (time_bases.hpp): what the judges accept is each
// stream's timeline, decided by its stamps alone. Nothing else reaches the merge below, which is a
// function of those timelines: the same stamped messages give the same frames however the
// streams interleave and whatever their pace, as long as no stream lags the others by more than
// its lead (the IMU's 10 s, the odometry's 1 s).
//
// The first `initial_scan_accumulate` clouds go out at once as insert-only frames (their stamps
// still teach the clouds' judge). Every later cloud the judge accepts becomes a scan with a span
// [b, e] (SpanChain) on its time base c and waits, in the order of the clouds, until its samples
// are known:
// - its IMU samples are the accepted ones of base c in [b, e]; they are known once the IMU has an
//   accepted sample of base c beyond e, or has moved on to a later base that the clouds have
//   moved on to as well (until the clouds follow, the IMU may still come back);
// - its odometry samples likewise, once odometry has started (before, nothing waits for it: a
//   scan cannot wait for a stream that may never come); the IMU's stamps start it as soon as they
//   reach its first sample;
// - it waits no longer for a stream that the clouds lead by more than its lead (in base c: the
//   span end of the latest accepted cloud against the stream's latest, or against e when the
//   stream has none there). Such a stream is silent, and no scan waits for it until it moves on: a stream that
//   stops costs its lead once. It waits no longer either when more than kMostWaitingScans scans
//   wait (stamps in a wrong unit).
// Then:
// - with IMU samples, the scan is a regular frame (its samples may cover only part of the span
//   when the IMU fell silent or came back inside it);
// - without one, when the IMU ran on base c before the span (within its lead, or at any time once
//   its samples have gone into a scan of the base): an outage, however long; the scan is a frame
//   without samples, registered from the lidar alone with the last known motion;
// - without one otherwise (the IMU has not started on this base, or runs on another clock): the
//   scan is dropped.
// A scan is dropped too when its span end cannot be stamped, when its span would end before it
// starts, when its stamp lies behind its base's latest (the clouds stepped back a little, or came
// back after a burst), or when its base is abandoned. A dropped scan leaves the chain where it
// was: the next span covers its time. Every drop is counted by its cause.
//
// What no scan can use any longer is let go, and letting go never changes a decision: IMU and
// odometry samples more than kReachKept behind the latest of their stream that no arrived cloud
// needs, while no cloud is on its way through the filtering; samples of a base that both their
// stream and the clouds have left; and, whatever is being filtered, the oldest beyond
// kMostHeldSamples. So memory stays bounded whatever stream stops.
//
// Collecting without waiting (`as_sync`), a scan takes the samples that have been accepted when it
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
  // It waited out a silence of one of the caller's other streams (an outage, an IMU fed more
  // than a second late): it comes out with those that waited with it.
  bool waited_for_samples = false;
};

using SyncedFrame = std::variant<InsertOnlyFrame, RegularFrame>;

// What became of the scans and samples, by cause.
struct SyncCounts {
  std::size_t insert_only = 0;
  std::size_t frames = 0;          // regular frames with IMU samples
  std::size_t outage_frames = 0;   // regular frames without
  std::size_t waited_no_longer = 0;
  // Scans dropped:
  std::size_t stamp_judged = 0;    // a glitch, a repeat, behind its base's latest, or its base abandoned
  std::size_t before_imu = 0;      // no IMU sample of its base before its span
  std::size_t unstamped = 0;       // the end of its span cannot be stamped
  std::size_t reversed = 0;        // its span ends before the one before it
  // Samples skipped behind their base's latest, or dropped with an abandoned base.
  std::size_t samples_behind = 0;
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
  // they may need is let go by its age.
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
  // Where a sample stream fell silent: its base and its position there.
  struct Silence {
    std::size_t base;
    std::optional<double> position;
  };
  // A sample stream (IMU or odometry) in the merge: its judge, its time bases and the accepted
  // samples held for the scans to come.
  template <typename Message>
  struct SampleStream {
    struct Held {
      Message message;
      double stamp;  // seconds
      std::size_t base;
    };
    SampleStream(StreamKind kind, double lead, const char* key, const char* name)
        : judged(judge_settings(kind)),
          voice(kind),
          lead(lead),
          name(name),
          silences(fmt::format("{}_silent_while_others_go_on", key), "tovara", fmt::format("silences of the {}", name),
                   "the other streams went on without it"),
          past_lead(fmt::format("{}_silent_beyond_its_lead", key), "tovara",
                    fmt::format("silences of the {} beyond its lead", name), "scans went on without it") {}
    JudgedStream<Message> judged;
    TimeBases bases;
    std::deque<Held> held;
    StreamVoice voice;
    double lead;
    const char* name;
    // Each silence is told once when it passes kSilenceTold and once when it passes the lead;
    // the stream's being in again for a scan ends it.
    ostrel_core::log_debouncer::CountedWarning silences;
    ostrel_core::log_debouncer::CountedWarning past_lead;
    bool silence_told = false;
    bool past_lead_told = false;
    // The others have led it by more than kSilenceTold since it was last in for a scan.
    bool long_behind = false;
    // The base and the position at which it fell silent: no scan of that base waits for it until
    // its position moves on, whatever the others' positions do meanwhile (the IMU's, against
    // which odometry is measured, falls back when a run it was judging turns out a glitch).
    std::optional<Silence> silence;
    void in_again() {
      silence_told = false;
      past_lead_told = false;
      long_behind = false;
    }
  };
  // An accepted cloud waiting to become a frame.
  struct Scan {
    FilteredCloud cloud;
    StampStep step;
    std::size_t base;
    std::uint64_t id;
    // For samples of a stream that the others led by more than kSilenceTold (an outage): the
    // scan comes out with the pile that waited with it.
    bool waited = false;
  };
  // The collection of the scan at the head of the accepted clouds.
  struct Head {
    Span span;
    ostrel_core::Stamp stamp;
    std::size_t base = 0;
    std::vector<ostrel_core::ImuMessage> imu;
    bool imu_known = false;
  };
  enum class Waits : std::uint8_t { Nothing, Imu, Odometry, Both };

  template <typename Message>
  void take_accepted(SampleStream<Message>& stream, std::vector<typename JudgedStream<Message>::Accepted> accepted);
  void take_clouds(std::vector<JudgedStream<FilteredCloud>::Accepted> accepted);
  std::vector<JudgeEvent> tell_cloud_events();
  // Whether the timeline of a stream other than `self` in `base` comes within the longest gap
  // of `t`.
  bool others_near(const TimeBases* self, std::size_t base, double t) const;
  // The other streams, as a stream's time bases see them.
  TimeBases::Others others_of(const TimeBases* self) const;
  void confirm_odometry_start();
  bool start_head();
  void warn_unstamped(std::uint64_t scan_id, double stamp, double last_time);
  void collect_imu();
  bool odometry_known(const Head& head) const;
  // How far the clouds have come on base `base`: the span end of the latest accepted cloud.
  std::optional<double> leader(std::size_t base) const;
  std::optional<double> cloud_end_in(std::size_t base) const;
  std::optional<double> cloud_first_end_in(std::size_t base) const;
  template <typename Message>
  std::optional<double> position(const SampleStream<Message>& stream, std::size_t base) const;
  template <typename Message>
  bool silent(SampleStream<Message>& stream, const Head& head);
  std::optional<SyncedFrame> finish_head(bool imu_gave_up, bool odometry_gave_up, bool too_many);
  std::vector<ostrel_core::OdometryMessage> collect_odometry(const Head& head);
  void let_go_unreachable();
  // What letting go took from a stream: how many, the stamp of the last, and whether the next
  // span joining the chain would have taken one of them.
  struct LetGo {
    std::size_t count = 0;
    std::optional<double> last;
    bool chain_needed_one = false;
  };
  template <typename Message>
  LetGo let_go(SampleStream<Message>& stream);
  std::optional<double> earliest_span_start(std::size_t base) const;
  std::optional<std::size_t> earliest_cloud_base() const;
  void drop_without_imu(std::uint64_t scan_id, const Head& head);
  void warn_lag(std::uint64_t scan_id, const Head& head, bool imu_lags, bool too_many);
  bool is_insert_only(std::uint64_t id) const;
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
  JudgedStream<FilteredCloud> clouds_;
  TimeBases cloud_bases_;
  StreamVoice cloud_voice_{StreamKind::Clouds};
  std::deque<Scan> scans_;
  // The span end of the latest accepted cloud of each base, and of the first.
  std::vector<std::optional<double>> cloud_ends_;
  std::vector<std::optional<double>> cloud_first_ends_;
  SampleStream<ostrel_core::ImuMessage> imu_;
  SampleStream<ostrel_core::OdometryMessage> odometry_;
  std::optional<Head> head_;
  SpanChain chain_;
  bool clouds_in_flight_ = false;
  // The latest IMU sample that a span took or passed over, or that was let go, per base: the IMU
  // has run on that base before the scans to come.
  std::vector<std::optional<double>> imu_before_;
  std::optional<double> imu_before(std::size_t base) const {
    return base < imu_before_.size() ? imu_before_[base] : std::nullopt;
  }
  void note_imu_before(std::size_t base, double t) {
    if (imu_before_.size() <= base) imu_before_.resize(base + 1);
    imu_before_[base] = t;
  }
  // Per base: a scan has taken IMU samples, so the IMU runs on the clouds' clock there.
  std::vector<bool> imu_met_;
  std::array<double, 3> last_rate_{0.0, 0.0, 0.0};
  bool frames_sent_ = false;
  // A frame has taken odometry samples: the stream had started when scans went out.
  bool odometry_in_frames_ = false;
  SyncCounts counts_;

  // What report_end says, kept where the exit report can read it from another thread.
  struct Waiting {
    std::size_t scans = 0;
    std::size_t judged_clouds = 0;  // of them, those whose stamps wait for the clouds after them
    Waits head_waits = Waits::Nothing;
    std::optional<double> latest_imu;
    bool told = false;
  };
  void note_waiting(Waits head_waits);
  void tell_waiting(Waiting& waiting) const;

  std::mutex waiting_mutex_;
  Waiting waiting_;

  using CountedWarning = ostrel_core::log_debouncer::CountedWarning;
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
  CountedWarning lagging_{"stream_lags", "tovara", "scans waited no longer for a stream",
                          "it lags the others by more than its lead, or has stopped"};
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
