#include "sync_worker.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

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
namespace log = ostrel_core::log;

constexpr std::size_t kSpanCapacity = 100;

// The times of one scan, in seconds. Every vendor's point times count from the header stamp
// (the decoding makes absolute point times relative to it), so one rule serves all vendors.
struct Span {
  double start;       // b: the previous span's end, or the scan start for the first span
  double time_base;   // h: the header stamp
  double end;         // e = h + last point time
};

enum class Flow { Continue, Stop };

class SyncWorker {
 public:
  SyncWorker(SyncWorkerLinks links, SyncWorkerSettings settings, UndistortCallback undistort)
      : links_(std::move(links)),
        settings_(settings),
        undistort_(std::move(undistort)),
        driver_(settings.gravity) {}

  void run() {
    for (std::size_t sent = 0; sent < settings_.initial_scan_accumulate; ++sent) {
      if (insert_only_frame() == Flow::Stop) return;
    }
    while (regular_frame() == Flow::Continue) {
    }
  }

 private:
  std::optional<FilteredCloud> receive_cloud() {
    try {
      FilteredCloud cloud = links_.filtered.recv();
      timing_.merge(cloud.timing);
      return cloud;
    } catch (const ostrel_core::Error&) {
      return std::nullopt;
    }
  }

  Flow send(ProcessedCloud frame) {
    try {
      links_.frames.send(std::move(frame));
      return Flow::Continue;
    } catch (const ostrel_core::Error&) {
      return Flow::Stop;  // the processing thread has ended
    }
  }

  Flow insert_only_frame() {
    std::optional<FilteredCloud> filtered = receive_cloud();
    if (!filtered) return Flow::Stop;
    DecodedCloud& cloud = filtered->cloud;
    ProcessedCloud frame;
    frame.points = std::move(cloud.points);
    frame.frame_id = std::move(cloud.frame_id);
    frame.timing = timing_;
    frame.full_resolution_points = std::move(cloud.full_resolution_points);
    frame.scan_id = filtered->scan_id;
    frame.insert_only = true;
    return send(std::move(frame));
  }

  Flow regular_frame() {
    std::optional<FilteredCloud> filtered = receive_cloud();
    if (!filtered) return Flow::Stop;
    DecodedCloud& cloud = filtered->cloud;

    const double h = ostrel_core::stamp_seconds(cloud.stamp_sec, cloud.stamp_nanosec);
    const double scan_start = h + cloud.first_time;
    const Span span{previous_span_end_ > 0.0 ? previous_span_end_ : scan_start, h, h + cloud.last_time};

    std::vector<ImuMessage> imu;
    imu.reserve(kSpanCapacity);
    if (collect_imu(span, imu) == Flow::Stop) return Flow::Stop;
    if (imu.empty()) {
      log::warn(kLogTarget, "No imu data in span");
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
      log::warn(kLogTarget, "Could not wait for next sync");
      return Flow::Stop;
    }

    ProcessedCloud frame;
    frame.timestamp_sec = imu.back().stamp_sec;
    frame.timestamp_nanosec = imu.back().stamp_nanosec;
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
    frame.scan_id = filtered->scan_id;
    if (send(std::move(frame)) == Flow::Stop) return Flow::Stop;

    previous_span_end_ = span.end;
    return Flow::Continue;
  }

  // Where a sample stands against a span. Samples exactly at the bounds belong to the span.
  enum class Place { Before, Inside, After };
  static Place place(double t, const Span& span) {
    if (t < span.start) return Place::Before;
    if (t > span.end) return Place::After;
    return Place::Inside;
  }

  Flow collect_imu(const Span& span, std::vector<ImuMessage>& out) {
    if (pending_imu_) {
      const double t = pending_imu_->stamp();
      if (t > span.end) {
        // Already the first sample beyond this span: it belongs to a later span, and nothing
        // queued after it can fall inside this one.
        return Flow::Continue;
      }
      if (span.start < t && t < span.end) out.push_back(std::move(*pending_imu_));
      pending_imu_.reset();
    }
    return settings_.as_sync ? collect_queued_imu(span, out) : wait_for_imu(span, out);
  }

  Flow wait_for_imu(const Span& span, std::vector<ImuMessage>& out) {
    while (true) {
      std::optional<ImuMessage> sample;
      try {
        sample = links_.imu.recv();
      } catch (const ostrel_core::Error& error) {
        log::error(kLogTarget, "Imu receiver closed: {}", error.what());
        return Flow::Stop;
      }
      switch (place(sample->stamp(), span)) {
        case Place::Before: log::warn(kLogTarget, "IMU msg too early, skipped."); break;
        case Place::After: pending_imu_ = std::move(sample); return Flow::Continue;
        case Place::Inside: out.push_back(std::move(*sample)); break;
      }
    }
  }

  Flow collect_queued_imu(const Span& span, std::vector<ImuMessage>& out) {
    while (true) {
      ostrel_core::TryRecv<ImuMessage> next = links_.imu.try_recv();
      if (next.is_empty()) return Flow::Continue;
      if (next.is_disconnected()) {
        log::error(kLogTarget, "Imu receiver closed");
        return Flow::Stop;
      }
      switch (place(next.item->stamp(), span)) {
        case Place::Before: break;
        case Place::After: pending_imu_ = std::move(next.item); return Flow::Continue;
        case Place::Inside: out.push_back(std::move(*next.item)); break;
      }
    }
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
          if (ostrel_core::log_debouncer::should_log_once_default("odom_msg_too_early")) {
            log::warn(kLogTarget, "Odom msg too early, skipped.");
          }
          break;
        case Place::After:
          if (ostrel_core::log_debouncer::should_log_once_default("odom_msg_too_late")) {
            log::warn(kLogTarget, "Odom msg too late, will be picked up in next frame.");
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
  ostrel_core::timing::RuntimeEvaluator timing_;
  double previous_span_end_ = 0.0;
  // The first IMU sample found beyond the end of the last collected span.
  std::optional<ImuMessage> pending_imu_;
  // Odometry samples found beyond the end of the span in which they were drained.
  std::vector<OdometryMessage> held_odometry_;
};

}  // namespace

void sync_thread_main(SyncWorkerLinks links, SyncWorkerSettings settings, UndistortCallback undistort) {
  SyncWorker worker(std::move(links), settings, std::move(undistort));
  worker.run();
}

}  // namespace tovara
