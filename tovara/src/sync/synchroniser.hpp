#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "end_report.hpp"
#include "head_collection.hpp"
#include "imu_history.hpp"
#include "letting_go.hpp"
#include "merge_voice.hpp"
#include "ostrel_core/messages.hpp"
#include "scan.hpp"
#include "silence_watch.hpp"
#include "span_chain.hpp"
#include "sync_counts.hpp"
#include "synced_frame.hpp"
#include "timelines.hpp"
#include "tovara/filtered_cloud.hpp"
#include "tovara/imu_intake_counts.hpp"

// How a scan and its samples meet: the merge.
//
// Three streams come in: clouds (filtered and downsampled, in the order they were fed), IMU
// samples and odometry samples. Each passes its judge (tovara/stamp_judge.hpp) in its own order,
// and each accepted stamp lands on a time base (time_bases.hpp): what the judges accept is each
// stream's timeline, decided by its stamps alone. Nothing else reaches the merge, which is a
// function of those timelines: the same stamped messages give the same frames however the
// streams interleave and whatever their pace, as long as no stream lags the clouds by more than
// its lead.
//
// Words:
// - insert-only: the first `initial_scan_accumulate` clouds go out at once, into the map without
//   registration; their stamps still teach the clouds' judge.
// - scan: every later cloud the clouds' judge accepts, on its time base c, waiting in the order of
//   the clouds to become a frame.
// - span [b, e]: the time a scan's frame covers, e its pose's time (span_chain.hpp). Spans join in
//   a chain: b is where the last span that gave a frame ended, on the same base, also after a far
//   move of the clouds that landed there (the lidar paused while the other streams went on: the
//   samples of the pause carry the filter over it). A chain starts afresh, at the scan's own
//   start, with the first scan, on another base, after a move of the clouds back or a return,
//   after a scan that came by a move but a gap and gave no frame, and once samples that the next
//   span needed were let go.
// - head: the first scan waiting; its span and IMU samples are being collected.
// - known: a stream's samples of the head's span are known once the stream has an accepted sample
//   of base c beyond e, or has moved on to a later base that the clouds have moved on to as well
//   (until the clouds follow, the stream may still come back).
// - odometry's start: before odometry has started nothing waits for it (a scan cannot wait for a
//   stream that may never come). The IMU's stamps start it as soon as they reach its first
//   sample, asked with every sample of either stream.
// - clouds' end: how far the clouds have come on a base: the span end of their latest accepted
//   cloud.
// - position: how far a sample stream has come on a base: its latest accepted stamp there, or the
//   last of the run its judge is judging when that is later.
// - lead: how far the clouds' end may go beyond a sample stream's position before scans stop
//   waiting for it: the IMU's 10 s, odometry's 1 s (odometry is measured against the nearer of
//   the clouds and the IMU, and against the clouds by the IMU's lead too). A stream that has given
//   nothing on a base is measured from where the base began; the IMU, before its first sample,
//   from each scan's own span end (nothing can register a scan before its samples start the
//   filter).
// - silence: how far the streams a sample stream is measured against have gone beyond its
//   position, as measured for the head (silence_watch.hpp). Silent: beyond its lead. Found silent
//   at a position, a stream is waited for no more until its position moves on: a stream that
//   stops costs its lead once. Told once when it passes a second (kSilenceTold) and once when it
//   passes its lead, until it is in again for a scan.
// - lags: found silent, the stream delivers again while still beyond its lead. No scan waits for
//   it, and the IMU's scans are registered from the lidar alone (as in an outage) until it is back
//   within its lead: a stream that lags costs its lead once, too. Told with by how much it lags
//   (the IMU's lag: the clouds' end less its latest stamp).
// - long behind: led by more than kSilenceTold since it was last in for a scan. The scans that wait
//   for a stream long behind wait out a silence, not samples in flight: they are a pile, which
//   comes out together holding no intake place.
// - too many: more than kMostWaitingScans scans wait (stamps in a wrong unit): the head waits no
//   longer.
// - outage: a scan without IMU samples when the IMU ran on its base before its span (within its
//   lead, at any time once its samples have gone into a scan of the base, or while it lags): a
//   frame without samples, registered from the lidar alone with the last known motion, however
//   long the outage. Without IMU samples otherwise (the IMU has not started on the base, or runs
//   on another clock and does not deliver) a scan is dropped.
// - dropped: besides, a scan whose span end cannot be stamped, whose span would end before it
//   starts, whose stamp lies behind its base's latest (the clouds stepped back a little, or came
//   back after a burst), or whose base is abandoned. A dropped scan leaves the chain where it was:
//   the next span covers its time (unless the dropped scan came by a move but a gap, above). Every
//   drop is told and counted by its cause.
// - let go: what no scan can use any longer is let go, which never changes a decision
//   (letting_go.hpp). So memory stays bounded whatever stream stops.
// - in flight: clouds fed to the front end and still being filtered: they are coming, so nothing
//   they may need is let go by its age.
// - as_sync: collecting without waiting, a scan takes the samples accepted when it comes up.
//
// Parts, each of one concept. Each timeline's intake places what its judge accepts (and drops
// what a Return abandons); past the intake, the parts find and return, and the merge alone (here)
// acts on what they found: it gives held samples to the head or lets them go, extends and breaks
// the chain, and writes the IMU's history.
// - sync_worker.hpp: the thread around the merge: its queues, the ready token, the deskew.
// - here: the intake, the head's wait and what the head becomes.
// - synced_frame.hpp: what the merge gives the sync worker: insert-only and regular frames.
// The stamps:
// - tovara/stamp_judge.hpp (stamp_judge.cpp): one stream's judge of its stamps;
//   judged_stream.hpp: a stream's samples kept while its judge decides;
//   stream_judges.hpp: each stream's bounds, stamps and fingerprints; sync_bounds.hpp: every bound,
//   with its reason; tovara/imu_stamp_judge.hpp (imu_stamp_judge.cpp): the IMU's judge for a caller
//   that sees the IMU before the front end.
// - time_bases.hpp: where a stream's accepted stamps land among its time bases;
//   other_streams.hpp: the snapshot of the other streams a stream's moves are placed by.
// The timelines:
// - timelines.hpp: the three timelines, and the snapshot of the others each is placed by;
//   cloud_timeline.hpp: the clouds' intake, insert-only frames, the scans waiting, the clouds'
//   end; sample_timeline.hpp: an IMU or odometry stream's intake, its held samples and position.
// - scan.hpp: a scan waiting; head_collection.hpp: the head's collection, and what a stream's held
//   samples hold for its span.
// - span_chain.hpp: a scan's span, and the chain the spans join.
// - silence_watch.hpp: a sample stream's silence behind the clouds, its lags, and their telling.
// - imu_history.hpp: what a scan without IMU samples is: an outage, or dropped, and why.
// - letting_go.hpp: what no scan can use any longer.
// The words:
// - stream_voice.hpp: what a stream's judge skipped and where the stream moved;
//   merge_voice.hpp: every other warning of the merge; sync_counts.hpp: the scans and samples by
//   cause; end_report.hpp: the scans still waiting when the merge ends, or at the process's exit.
namespace tovara {

struct SynchroniserSettings {
  std::size_t initial_scan_accumulate = 0;
  bool as_sync = false;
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
  const SyncCounts& counts() const { return voice_.counts(); }

 private:
  // How the wait of the head ended.
  enum class WaitEnd : std::uint8_t {
    SamplesIn,       // the samples of its span are known
    StreamSilent,    // it waits no longer for a stream that is silent
    TooManyWaiting,  // it waits no longer for the samples it lacks: more than kMostWaitingScans scans wait
  };

  // Places what a sample stream's judge accepted on its time bases.
  template <typename Message>
  void place(SampleTimeline<Message>& stream, typename SampleTimeline<Message>::Judged&& judged);
  void confirm_odometry_start();
  // Lets go what no scan can use any longer.
  void let_go(const LetGo& found);
  // Takes the first `count` samples held off `stream`'s timeline, noting each of the IMU's in its
  // history (which only this writes, besides a scan that meets the IMU); `take` sees each before it
  // goes.
  template <typename Message, typename Take>
  void take_off(SampleTimeline<Message>& stream, std::size_t count, Take take);
  // Takes what `stream` holds for a span (`found`) off its timeline, in the order held: lets go of
  // the samples left behind, shows the stamp of each sample too early to `too_early`, and adds the
  // span's own to `into`.
  template <typename Message, typename TooEarly>
  void take_span_samples(SampleTimeline<Message>& stream, const SpanSamples& found, std::vector<Message>& into,
                         TooEarly too_early);
  // Makes `scan`, the first waiting, the head: its span joins the chain or starts one. False when
  // its span cannot be a frame (its end cannot be stamped, or it ends before it starts): it is
  // told and counted, and for the caller to drop.
  bool start_head(Scan& scan);
  // Whether the head's wait has ended, and how. While it waits, notes what for.
  std::optional<WaitEnd> end_of_wait(Scan& head);
  // Takes the head's IMU samples that have come, and notes when they are all in.
  void collect_imu(Scan& head);
  bool odometry_known_for(const Scan& head) const;
  // The odometry samples of the head's span, taken off their timeline as it becomes a frame.
  std::vector<ostrel_core::OdometryMessage> take_odometry(const Scan& scan);
  template <typename Message>
  Silence silence_of(const SilenceWatch& watch, const SampleTimeline<Message>& stream, const Scan& head) const;
  // By how much the IMU lags the clouds on `base`, when it lags beyond its lead there.
  std::optional<double> imu_lag(std::size_t base) const;
  // The head becomes a frame, or is dropped for want of IMU samples.
  std::optional<SyncedFrame> finish_head(WaitEnd end);
  void note_waiting(Waits head_waits);

  // First, so that it is there for the parts that speak through it.
  MergeVoice voice_;
  EndReport end_report_;
  Timelines timelines_;
  SilenceWatch imu_watch_;
  SilenceWatch odometry_watch_;
  ImuHistory imu_history_;
  SpanChain chain_;
  bool as_sync_;
  bool clouds_in_flight_ = false;
  std::array<double, 3> last_rate_{0.0, 0.0, 0.0};
  bool frames_sent_ = false;
  // A frame has taken odometry samples: the stream had started when scans went out.
  bool odometry_in_frames_ = false;
};

}  // namespace tovara
