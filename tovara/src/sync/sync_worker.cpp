#include "sync_worker.hpp"

#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "log_target.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "sync_bounds.hpp"
#include "synchroniser.hpp"
#include "tovara/imu/imu_process.hpp"

namespace tovara {

namespace {

namespace log = ostrel_core::log;

enum class Flow { Continue, Stop };

class SyncWorker {
 public:
  SyncWorker(SyncWorkerLinks links, SyncWorkerSettings settings, UndistortCallback deskew)
      : links_(std::move(links)),
        deskew_(std::move(deskew)),
        driver_(settings.gravity),
        sync_(SynchroniserSettings{settings.initial_scan_accumulate, settings.as_sync}, links_.imu_intake) {}

  void run() {
    while (true) {
      // Noted before the queues are read, so that nothing queued after the reads is missed.
      const std::uint64_t rings = links_.inputs->rings();
      take_inputs();
      take_ready_frames();
      if (!ready_.empty()) {
        // One frame, then the inputs again: while it waits for its token, the clouds filtered
        // meanwhile would otherwise wait in their queue, holding places that scans waiting for
        // their samples do not.
        Ready next = std::move(ready_.front());
        ready_.pop_front();
        const Flow flow = std::visit([this](auto& f) { return deliver(std::move(f)); }, next.frame);
        let_go_of(next.holds_place);
        if (flow == Flow::Stop) {
          finish(1);
          return;
        }
        continue;
      }
      // The front end is being dropped: no cloud comes any more, or the samples a waiting scan
      // needs will not come. That is its end, not a fault.
      const bool waiting = sync_.waiting_scans() > 0;
      if (clouds_closed_ || ((imu_closed_ || odometry_closed_) && waiting)) {
        if (imu_closed_ && waiting) log::info(kLogTarget, "Imu receiver closed: {}", ostrel_core::kRecvOnClosedChannel);
        finish(0);
        return;
      }
      links_.inputs->wait_past(rings);
    }
  }

 private:
  // Everything queued so far, the samples first: a cloud filtered meanwhile is taken too, and
  // the clouds still being filtered are known to be coming. Closed queues mean that the front
  // end is being dropped: the clouds queued before still go out as far as they need no sample
  // (the insert-only ones).
  void take_inputs() {
    if (!imu_closed_) imu_closed_ = drain(links_.imu, [this](ostrel_core::ImuMessage m) { sync_.add_imu(std::move(m)); });
    if (!odometry_closed_) {
      odometry_closed_ = drain(links_.odometry, [this](ostrel_core::OdometryMessage m) { sync_.add_odometry(std::move(m)); });
    }
    sync_.set_clouds_in_flight(links_.clouds_in_flight->any());
    if (!clouds_closed_) clouds_closed_ = drain(links_.filtered, [this](FilteredCloud cloud) { take_cloud(std::move(cloud)); });
  }

  void take_cloud(FilteredCloud cloud) {
    timing_.merge(cloud.timing);
    sync_.add_cloud(std::move(cloud));
    ++places_in_hand_;
  }

  // The frames whose samples are all in, in the order of the clouds. A frame holds a place until
  // it is sent; one whose cloud has just been taken holds that cloud's place, passed on instead of
  // given back and taken again, so that a feeder waiting for room never slips in between. What is
  // left over goes back, for those clouds wait for samples that need the caller's other streams.
  // A frame that waited out a silence of such a stream comes out with all those that waited with
  // it (after an outage): it holds no place, so that a caller feeding at the sensor's pace never
  // waits for them. They are bounded by the scans the synchroniser lets wait; beyond, they are
  // counted in like the others. A frame that waited only for samples in flight (fed right after
  // its cloud) is counted in: a feeder that runs ahead stays within the intake's bound.
  void take_ready_frames() {
    while (std::optional<SyncedFrame> frame = sync_.next()) {
      const auto* regular = std::get_if<RegularFrame>(&*frame);
      bool holds_place = true;
      if (regular && regular->waited_out_silence && released_ < kMostWaitingScans) {
        holds_place = false;
        ++released_;
      } else if (places_in_hand_ > 0) {
        --places_in_hand_;
      } else if (links_.intake) {
        links_.intake->count_in();
      }
      ready_.push_back(Ready{std::move(*frame), holds_place});
    }
    for (; places_in_hand_ > 0; --places_in_hand_) give_back_place();
  }

  void give_back_place() {
    if (links_.intake) links_.intake->give_back();
  }

  // A frame leaves: its place goes back, or its count as released.
  void let_go_of(const bool holds_place) {
    if (holds_place) {
      give_back_place();
    } else {
      --released_;
    }
  }

  // Hands everything queued on `queue` to `take`; whether the queue was found closed.
  template <typename T, typename Take>
  static bool drain(ostrel_core::Receiver<T>& queue, Take take) {
    while (true) {
      ostrel_core::TryRecv<T> next = queue.try_recv();
      if (!next.has_item()) return next.is_disconnected();
      take(std::move(*next.item));
    }
  }

  // The end of the worker, whatever ends it: the scans it will not register are told, those
  // whose samples were all in (at info: the handle is being dropped, which is no fault) apart
  // from those still waiting for samples. `in_hand` frames were taken and not registered.
  void finish(std::size_t in_hand) {
    drain(links_.filtered, [this](FilteredCloud cloud) { take_cloud(std::move(cloud)); });
    take_ready_frames();
    std::size_t unregistered = in_hand + ready_.size();
    for (; !ready_.empty(); ready_.pop_front()) let_go_of(ready_.front().holds_place);
    if (unregistered > 0) {
      log::info(kLogTarget, "{} scan{} not registered: the front end ended before {} turn", unregistered,
                unregistered == 1 ? " was" : "s were", unregistered == 1 ? "its" : "their");
    }
    sync_.report_end();
  }

  Flow send(ProcessedCloud frame) {
    try {
      links_.frames.send(std::move(frame));
      return Flow::Continue;
    } catch (const ostrel_core::Error&) {
      return Flow::Stop;  // the processing thread has ended
    }
  }

  // A frame of `cloud` stamped `stamp`, with `points` and `full_resolution_points` in place of
  // the cloud's own (which a regular frame's deskew has taken).
  ProcessedCloud frame_of(FilteredCloud& cloud, ostrel_core::Stamp stamp, std::vector<ostrel_core::PointXYZIT>&& points,
                          std::optional<std::vector<ostrel_core::PointXYZIT>>&& full_resolution_points) const {
    ProcessedCloud frame;
    frame.points = std::move(points);
    frame.frame_id = std::move(cloud.cloud.frame_id);
    frame.timing = timing_;
    frame.full_resolution_points = std::move(full_resolution_points);
    frame.scan_id = cloud.scan_id;
    frame.timestamp_sec = stamp.sec;
    frame.timestamp_nanosec = stamp.nanosec;
    frame.units_wrong = cloud.units_wrong;
    return frame;
  }

  Flow deliver(InsertOnlyFrame synced) {
    DecodedCloud& cloud = synced.cloud.cloud;
    ProcessedCloud frame =
        frame_of(synced.cloud, synced.stamp, std::move(cloud.points), std::move(cloud.full_resolution_points));
    frame.insert_only = true;
    return send(std::move(frame));
  }

  Flow deliver(RegularFrame synced) {
    try {
      links_.ready_for_next.recv();
    } catch (const ostrel_core::Error&) {
      // Registration has gone: the handle is being dropped, which is no fault.
      log::info(kLogTarget, "Could not wait for next sync");
      return Flow::Stop;
    }
    DecodedCloud& cloud = synced.cloud.cloud;
    // The header stamp goes in as the scan start: every point time counts from it.
    imu::DeskewedPoints deskewed = driver_.process(
        imu::DeskewScan{std::move(cloud.points), std::move(cloud.full_resolution_points), std::move(synced.imu),
                        std::move(synced.odometry), synced.span.start, synced.span.new_time_base,
                        synced.span.header_stamp, cloud.last_time},
        deskew_);
    timing_.merge(driver_.timing());

    ProcessedCloud frame = frame_of(synced.cloud, synced.stamp, std::move(deskewed.points),
                                    std::move(deskewed.full_resolution_points));
    frame.angular_velocity = synced.angular_velocity;
    frame.span = std::move(deskewed.span);
    return send(std::move(frame));
  }

  SyncWorkerLinks links_;
  bool imu_closed_ = false;
  bool odometry_closed_ = false;
  bool clouds_closed_ = false;
  UndistortCallback deskew_;
  imu::ImuProcess driver_;
  Synchroniser sync_;
  struct Ready {
    SyncedFrame frame;
    bool holds_place;
  };
  std::deque<Ready> ready_;
  // The places of the clouds taken from the filtering since the frames were last taken.
  std::size_t places_in_hand_ = 0;
  // Frames released after a wait for samples, holding no place.
  std::size_t released_ = 0;
  ostrel_core::timing::RuntimeEvaluator timing_;
};

}  // namespace

void sync_thread_main(SyncWorkerLinks links, SyncWorkerSettings settings, UndistortCallback deskew) {
  SyncWorker worker(std::move(links), settings, std::move(deskew));
  worker.run();
}

}  // namespace tovara
