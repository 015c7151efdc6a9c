#include "sync_worker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "imu_stream.hpp"
#include "log_target.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "tovara/imu/imu_process.hpp"

namespace tovara {

namespace {

using ostrel_core::ImuMessage;
using ostrel_core::OdometryMessage;
using ostrel_core::log_debouncer::CountedWarning;
namespace log = ostrel_core::log;

constexpr std::size_t kSpanCapacity = 100;

// How long a wait for IMU samples lasts before the worker looks at the clouds that arrived
// meanwhile.
constexpr std::chrono::milliseconds kImuPoll{20};

// How far the IMU samples may trail the clouds. A scan that still waits for the IMU samples of
// its span when a cloud ending this much later has arrived is dropped, so that a scan whose
// samples never come cannot hold every later scan in memory; a scan whose span ends this far
// after the latest IMU sample, while the clouds after it do not, carries a bad stamp.
constexpr double kLongestImuLag = 1.0;

// The times of one scan, in seconds. Every vendor's point times count from the header stamp
// (the decoding makes absolute point times relative to it), so one rule serves all vendors.
struct Span {
  double start;       // b: the previous span's end, or the scan start for the first span
  double scan_start;  // s = h + first point time
  double time_base;   // h: the header stamp
  double end;         // e = h + last point time
  bool first;         // the first span of a chain: it starts at the scan's own start
};

double span_end(const DecodedCloud& cloud) {
  return ostrel_core::stamp_seconds(cloud.stamp_sec, cloud.stamp_nanosec) + cloud.last_time;
}

enum class Flow { Continue, Stop };

class SyncWorker {
 public:
  SyncWorker(SyncWorkerLinks links, SyncWorkerSettings settings, UndistortCallback undistort)
      : links_(std::move(links)),
        settings_(settings),
        undistort_(std::move(undistort)),
        driver_(settings.gravity),
        imu_(std::move(links_.imu)) {}

  void run() {
    for (std::size_t sent = 0; sent < settings_.initial_scan_accumulate;) {
      std::optional<FilteredCloud> filtered = next_cloud();
      if (!filtered) return;
      const std::optional<ostrel_core::Stamp> stamp = frame_stamp(*filtered);
      if (!stamp) continue;
      if (insert_only_frame(std::move(*filtered), *stamp) == Flow::Stop) return;
      ++sent;
    }
    while (true) {
      std::optional<FilteredCloud> filtered = next_cloud();
      if (!filtered) return;
      const std::optional<ostrel_core::Stamp> stamp = frame_stamp(*filtered);
      if (!stamp) continue;
      if (regular_frame(std::move(*filtered), *stamp) == Flow::Stop) return;
    }
  }

 private:
  // What became of the IMU collection of one span.
  enum class Collected {
    Complete,  // the span's samples are in (or none will come for it)
    Dropped,   // the scan is dropped, its samples given back, and it has been said why
    Stop,      // the IMU queue is closed: the worker ends
  };

  // The next cloud, first from those that arrived while the worker waited for IMU samples.
  std::optional<FilteredCloud> next_cloud() {
    std::optional<FilteredCloud> cloud;
    if (!arrived_.empty()) {
      cloud = std::move(arrived_.front());
      arrived_.pop_front();
    } else {
      try {
        cloud = links_.filtered.recv();
      } catch (const ostrel_core::Error&) {
        return std::nullopt;
      }
    }
    timing_.merge(cloud->timing);
    return cloud;
  }

  // Takes in the clouds queued so far without waiting; they are handled in their turn.
  void take_arrived_clouds() {
    while (true) {
      ostrel_core::TryRecv<FilteredCloud> next = links_.filtered.try_recv();
      if (!next.has_item()) return;
      arrived_.push_back(std::move(*next.item));
    }
  }

  // The time of the frame's pose: the end of its span, to the nanosecond. Nothing (and said
  // so) when the stamp cannot hold it.
  std::optional<ostrel_core::Stamp> frame_stamp(const FilteredCloud& filtered) {
    const DecodedCloud& cloud = filtered.cloud;
    std::optional<ostrel_core::Stamp> stamp = ostrel_core::stamp_after(cloud.stamp_sec, cloud.stamp_nanosec, cloud.last_time);
    if (!stamp && ostrel_core::log_debouncer::should_log_once_default("pointcloud_stamp_out_of_range")) {
      log::warn(kLogTarget, "Pointcloud of scan {} dropped: the end of its span, {:.3f} s after its stamp {:.3f} s, cannot be stamped",
                filtered.scan_id, cloud.last_time, ostrel_core::stamp_seconds(cloud.stamp_sec, cloud.stamp_nanosec));
    }
    return stamp;
  }

  Flow send(ProcessedCloud frame) {
    try {
      links_.frames.send(std::move(frame));
      return Flow::Continue;
    } catch (const ostrel_core::Error&) {
      return Flow::Stop;  // the processing thread has ended
    }
  }

  Flow insert_only_frame(FilteredCloud filtered, ostrel_core::Stamp stamp) {
    DecodedCloud& cloud = filtered.cloud;
    last_cloud_end_ = span_end(cloud);
    ProcessedCloud frame;
    frame.points = std::move(cloud.points);
    frame.frame_id = std::move(cloud.frame_id);
    frame.timing = timing_;
    frame.full_resolution_points = std::move(cloud.full_resolution_points);
    frame.scan_id = filtered.scan_id;
    frame.timestamp_sec = stamp.sec;
    frame.timestamp_nanosec = stamp.nanosec;
    frame.insert_only = true;
    return send(std::move(frame));
  }

  Flow regular_frame(FilteredCloud filtered, ostrel_core::Stamp stamp) {
    DecodedCloud& cloud = filtered.cloud;
    const double h = ostrel_core::stamp_seconds(cloud.stamp_sec, cloud.stamp_nanosec);
    const double scan_start = h + cloud.first_time;
    // A scan far from the one before it (either way) comes after a pause of the lidar, a glitch
    // of its stamp or a new time base. Only with a jump of the IMU stream is it the last, and
    // then the chain of spans starts afresh instead of spanning the jump; a jump of the IMU
    // stream alone is the end of an outage, which the span bridges.
    if (last_cloud_end_ && std::fabs(scan_start - *last_cloud_end_) > kLongestImuLag) clouds_jumped_ = true;
    last_cloud_end_ = h + cloud.last_time;
    const bool first = previous_span_end_ <= 0.0 || (clouds_jumped_ && imu_broke_);
    Span span{first ? scan_start : previous_span_end_, scan_start, h, h + cloud.last_time, first};

    std::vector<ImuMessage> imu;
    imu.reserve(kSpanCapacity);
    switch (collect_imu(span, imu, filtered.scan_id)) {
      case Collected::Stop: return Flow::Stop;
      case Collected::Dropped: return Flow::Continue;
      case Collected::Complete: break;
    }
    if (imu.empty()) {
      warn_no_imu(span, filtered.scan_id);
      return Flow::Continue;
    }
    if (span.end - imu.back().stamp() > kLongestImuGap) {
      // Propagating the filter that far past its last sample would guess, not measure.
      if (const std::optional<std::size_t> count = unreached_.occurred()) {
        log::warn(kLogTarget,
                  "Pointcloud of scan {} dropped: its IMU samples end at {:.3f} s, {:.3f} s before the end of its span at {:.3f} "
                  "s ({} such since the last line)",
                  filtered.scan_id, imu.back().stamp(), span.end - imu.back().stamp(), span.end, *count);
      }
      give_back(imu);
      return Flow::Continue;
    }

    std::vector<OdometryMessage> odometry;
    odometry.reserve(kSpanCapacity);
    if (collect_odometry(span, odometry) == Flow::Stop) return Flow::Stop;

    const auto by_stamp = [](const auto& a, const auto& b) { return a.stamp() < b.stamp(); };
    std::stable_sort(imu.begin(), imu.end(), by_stamp);
    std::stable_sort(odometry.begin(), odometry.end(), by_stamp);

    try {
      links_.ready_for_next.recv();
    } catch (const ostrel_core::Error&) {
      // Registration has gone: the handle is being dropped, which is no fault.
      log::info(kLogTarget, "Could not wait for next sync");
      return Flow::Stop;
    }

    ProcessedCloud frame;
    frame.timestamp_sec = stamp.sec;
    frame.timestamp_nanosec = stamp.nanosec;
    frame.angular_velocity = imu.back().angular_velocity;

    // The header stamp goes in as the scan start: it is the base of every point time.
    imu::DeskewedPoints deskewed = driver_.process(
        imu::DeskewScan{std::move(cloud.points), std::move(cloud.full_resolution_points), std::move(imu),
                        std::move(odometry), span.start, span.time_base, cloud.last_time},
        undistort_);
    timing_.merge(driver_.timing());

    frame.points = std::move(deskewed.points);
    frame.frame_id = std::move(cloud.frame_id);
    frame.timing = timing_;
    frame.full_resolution_points = std::move(deskewed.full_resolution_points);
    frame.scan_id = filtered.scan_id;
    if (send(std::move(frame)) == Flow::Stop) return Flow::Stop;

    previous_span_end_ = span.end;
    // A jump found beyond this span is still ahead of the next.
    imu_broke_ = pending_imu_ && pending_is_break_;
    clouds_jumped_ = false;
    return Flow::Continue;
  }

  // Where a sample stands against a span. Samples exactly at the bounds belong to the span.
  enum class Place { Before, Inside, After };
  static Place place(double t, const Span& span) {
    if (t < span.start) return Place::Before;
    if (t > span.end) return Place::After;
    return Place::Inside;
  }

  Collected collect_imu(Span& span, std::vector<ImuMessage>& out, std::uint64_t scan_id) {
    std::optional<ImuStream::Next> jump_back;
    if (pending_imu_) {
      const double t = pending_imu_->stamp();
      if (t > span.end) {
        // Already the first sample beyond this span: it belongs to a later span, and nothing
        // queued after it can fall inside this one, unless the stream has jumped back behind
        // it to a new time base, which a sample this far beyond may hide.
        if (t - span.end <= kLongestImuGap) return Collected::Complete;
        jump_back = find_jump_back(t);
        if (!jump_back) return Collected::Complete;
      } else if (span.start < t && t < span.end) {
        out.push_back(std::move(*pending_imu_));
      }
      pending_imu_.reset();
    }
    const bool waits = !settings_.as_sync;
    while (true) {
      ImuStream::Next next =
          jump_back ? std::move(*std::exchange(jump_back, std::nullopt)) : imu_.next(std::chrono::milliseconds::zero(), false);
      if (next.event == ImuStream::Event::Nothing) {
        // Every sample that has arrived is taken. A sample that jumps away from the stream
        // waits for the next one to judge it; while the span has samples already, the scan
        // does not wait for that, so that a jump beyond it never holds it back.
        if (!waits || (imu_.unjudged() && !out.empty())) return Collected::Complete;
        if (dropped_as_outrun(span, out, scan_id)) return Collected::Dropped;
        next = imu_.next(kImuPoll, out.empty());
        if (next.event == ImuStream::Event::Nothing) continue;
      }
      switch (next.event) {
        case ImuStream::Event::Closed:
          // The front end was dropped: the end of the worker, not a fault.
          log::info(kLogTarget, "Imu receiver closed: {}", ostrel_core::kRecvOnClosedChannel);
          return Collected::Stop;
        case ImuStream::Event::Break:
          // A new time base, or the end of an outage. When the scans jumped as well, this one is
          // on the new time base: its span starts at its own start, and the samples before
          // belong to the old one. Otherwise the scan is on the old time base (a jump back ends
          // its collection), or the IMU has merely been out: its span bridges the outage as it
          // always has.
          imu_broke_ = true;
          if (clouds_jumped_) {
            span.start = span.scan_start;
            span.first = true;
            out.clear();
          } else if (next.sample->stamp() < span.start) {
            hold_pending(std::move(*next.sample), true);
            return Collected::Complete;
          }
          break;
        case ImuStream::Event::Sample:
        case ImuStream::Event::Nothing: break;
      }
      const double t = next.sample->stamp();
      switch (place(t, span)) {
        case Place::Before: warn_too_early(t, span); break;
        case Place::After:
          hold_pending(std::move(*next.sample), next.event == ImuStream::Event::Break);
          return Collected::Complete;
        case Place::Inside: out.push_back(std::move(*next.sample)); break;
      }
    }
  }

  void hold_pending(ImuMessage sample, bool is_break) {
    pending_imu_ = std::move(sample);
    pending_is_break_ = is_break;
  }

  // The break of the stream to an earlier time base, when one has arrived after the pending
  // sample at `pending` (which lies far beyond the span being collected): the samples between
  // them are of the old time base and are dropped. Nothing when there is none; every sample
  // looked at is then given back, as it was.
  std::optional<ImuStream::Next> find_jump_back(double pending) {
    std::vector<ImuMessage> passed;
    while (true) {
      ImuStream::Next next = imu_.next(std::chrono::milliseconds::zero(), false);
      if (next.event == ImuStream::Event::Break && next.sample->stamp() < pending) return next;
      if (next.event != ImuStream::Event::Sample) {
        if (next.event == ImuStream::Event::Break) imu_.put_back(std::move(next));
        imu_.put_back(std::move(passed));
        return std::nullopt;
      }
      passed.push_back(std::move(*next.sample));
    }
  }

  // Whether the clouds that arrived while this scan waits for its IMU samples (every sample
  // that has arrived being taken) show that the samples will not come: a later cloud ends long
  // after it (the IMU trails the clouds too far, or has stopped), or the scan is far ahead of
  // the IMU while a later cloud is not (the scan's own stamp is bad). Such a scan is dropped,
  // and its samples are given back for the next.
  bool dropped_as_outrun(const Span& span, std::vector<ImuMessage>& collected, std::uint64_t scan_id) {
    take_arrived_clouds();
    const std::optional<double> latest = imu_.latest();
    const bool ahead = latest && span.end > *latest + kLongestImuLag;
    std::string why;
    for (const FilteredCloud& later : arrived_) {
      const double later_end = span_end(later.cloud);
      if (ahead && later_end <= *latest + kLongestImuLag) {
        why = fmt::format("its span ends at {:.3f} s, {:.3f} s after the latest IMU sample ({:.3f} s), while the pointcloud after "
                          "it (scan {}) ends at {:.3f} s",
                          span.end, span.end - *latest, *latest, later.scan_id, later_end);
        break;
      }
      if (later_end > span.end + kLongestImuLag) {
        why = fmt::format("no IMU sample has reached the end of its span at {:.3f} s ({}) while a pointcloud ending {:.3f} s "
                          "later arrived (scan {})",
                          span.end, latest ? fmt::format("the latest is stamped {:.3f} s", *latest) : "none has arrived",
                          later_end - span.end, later.scan_id);
        break;
      }
    }
    if (why.empty()) return false;
    if (const std::optional<std::size_t> count = outrun_.occurred()) {
      log::warn(kLogTarget, "Pointcloud of scan {} stamped {:.3f} s dropped: {} ({} such since the last line)", scan_id,
                span.time_base, why, *count);
    }
    give_back(collected);
    return true;
  }

  // The samples a dropped scan took, and the sample found beyond it, go back to the stream
  // for the next scan, whose span starts where this one did.
  void give_back(std::vector<ImuMessage>& collected) {
    if (pending_imu_) {
      collected.push_back(std::move(*pending_imu_));
      pending_imu_.reset();
    }
    imu_.put_back(std::move(collected));
    collected.clear();
  }

  // Samples before the start of the first span of a chain are the ones that the insert-only
  // start (or a jump of the stream) left behind: expected, and not worth a word. Collecting
  // without waiting takes late samples for granted.
  void warn_too_early(double t, const Span& span) {
    if (span.first || settings_.as_sync) return;
    if (const std::optional<std::size_t> count = too_early_.occurred()) {
      log::warn(kLogTarget,
                "IMU msg too early, skipped. It is stamped {:.3f} s, {:.3f} s before the span start {:.3f} s ({} such since the last "
                "line)",
                t, span.start - t, span.start, *count);
    }
  }

  void warn_no_imu(const Span& span, std::uint64_t scan_id) {
    const std::optional<std::size_t> count = no_imu_.occurred();
    if (!count) return;
    std::string where;
    if (pending_imu_) {
      where = fmt::format("the next IMU sample is stamped {:.3f} s, {:.3f} s after its end", pending_imu_->stamp(),
                          pending_imu_->stamp() - span.end);
    } else if (const std::optional<double> latest = imu_.latest()) {
      where = fmt::format("the latest IMU sample is stamped {:.3f} s", *latest);
    } else {
      where = "no IMU sample has arrived";
    }
    log::warn(kLogTarget, "No imu data in span {:.3f} … {:.3f} s of the pointcloud of scan {}: {} ({} such since the last line)",
              span.start, span.end, scan_id, where, *count);
  }

  Flow collect_odometry(const Span& span, std::vector<OdometryMessage>& out) {
    std::vector<OdometryMessage> candidates = std::exchange(held_odometry_, {});
    while (true) {
      ostrel_core::TryRecv<OdometryMessage> next = links_.odometry.try_recv();
      if (next.is_empty()) break;
      if (next.is_disconnected()) return Flow::Stop;
      candidates.push_back(std::move(*next.item));
    }
    for (OdometryMessage& sample : candidates) {
      switch (place(sample.stamp(), span)) {
        case Place::Before:
          // As with the IMU, samples before the first span of a chain are the ones the
          // insert-only start (or a jump) left behind.
          if (!span.first && ostrel_core::log_debouncer::should_log_once_default("odom_msg_too_early")) {
            log::warn(kLogTarget, "Odom msg too early, skipped.");
          }
          break;
        case Place::After:
          // A sample just after the span is the next span's, as in any stream fed in order;
          // one far beyond it speaks of another clock.
          if (sample.stamp() > span.end + kLongestImuLag &&
              ostrel_core::log_debouncer::should_log_once_default("odom_msg_too_late")) {
            log::warn(kLogTarget, "Odom msg too late, will be picked up in next frame. It is stamped {:.3f} s, {:.3f} s after "
                      "the span end {:.3f} s", sample.stamp(), sample.stamp() - span.end, span.end);
          }
          held_odometry_.push_back(std::move(sample));
          break;
        case Place::Inside: out.push_back(std::move(sample)); break;
      }
    }
    return Flow::Continue;
  }

  SyncWorkerLinks links_;
  SyncWorkerSettings settings_;
  UndistortCallback undistort_;
  imu::ImuProcess driver_;
  ImuStream imu_;
  ostrel_core::timing::RuntimeEvaluator timing_;
  double previous_span_end_ = 0.0;
  // The span end of the last cloud taken, whether it gave a frame or not.
  std::optional<double> last_cloud_end_;
  // Since the last frame: a cloud lay far from the one before it; the IMU stream jumped (or a
  // jump waits as the pending sample).
  bool clouds_jumped_ = false;
  bool imu_broke_ = false;
  // The first IMU sample found beyond the end of the last collected span, and whether it is the
  // first of a new time base.
  std::optional<ImuMessage> pending_imu_;
  bool pending_is_break_ = false;
  // Odometry samples found beyond the end of the span in which they were drained.
  std::vector<OdometryMessage> held_odometry_;
  // Clouds taken in while a scan waited for its IMU samples, in arrival order.
  std::deque<FilteredCloud> arrived_;
  CountedWarning too_early_{"imu_msg_too_early"};
  CountedWarning no_imu_{"no_imu_data_in_span"};
  CountedWarning unreached_{"imu_ends_before_span"};
  CountedWarning outrun_{"pointcloud_outrun"};
};

}  // namespace

void sync_thread_main(SyncWorkerLinks links, SyncWorkerSettings settings, UndistortCallback undistort) {
  SyncWorker worker(std::move(links), settings, std::move(undistort));
  worker.run();
}

}  // namespace tovara
