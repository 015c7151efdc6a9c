#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>

#include "callback_slot.hpp"
#include "feed_record.hpp"
#include "frame_transforms.hpp"
#include "handle_access.hpp"
#include "imu_init_window.hpp"
#include "point_times_before_stamp.hpp"
#include "ostrel_core/doorbell.hpp"
#include "ostrel_core/guarded.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/room.hpp"
#include "ostrel_core/thread_failure.hpp"
#include "ostrel_core/turn_line.hpp"
#include "ostrel_reg/pipeline/pipeline.hpp"
#include "processing_progress.hpp"
#include "processing_thread.hpp"
#include "py_ref.hpp"
#include "startup_scans.hpp"
#include "tovara/tovara.hpp"
#include "wait_for_input.hpp"

namespace ostrel_py {

// The state behind one Python Handle: an independent odometry pipeline with its own
// configuration, front end, processing thread and result queue. Every member function runs on
// a Python thread with the interpreter lock held (recv gives it up while it waits).
class HandleState {
  // Only start() builds one.
  class Key {
    friend class HandleState;
    Key() = default;
  };

 public:
  // Loads the configuration, configures the process-wide pool and logger, builds the pipeline
  // and the front end and starts the processing thread. Throws ostrel_core::Error (or
  // PythonError) on the first failure, having released what it built.
  static std::unique_ptr<HandleState> start(const std::optional<std::string>& config_path,
                                            bool device_specific_pointcloud2);

  // Shuts down: stops the processing thread after releasing the front end, and waits for it
  // without the interpreter lock. Entered with the interpreter lock held; always completes: a
  // result callback in progress that does not return within a short grace is not waited for
  // (the thread then ends on its own once it returns, and delivers nothing more).
  ~HandleState();

  // Whether this process is a child made by fork() from the one that started the handle: the
  // handle's threads do not exist here, and the locks they held may never be given back.
  bool in_forked_child() const;

  struct Parts;
  HandleState(Key, Parts parts);

  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;

  // Which calls may be inside the handle at once, and in which order they go in.
  HandleAccess& access() { return access_; }

  // Hands a converted cloud to the front end in `feeding`'s turn, once its intake has room; the
  // scan number it was given. A cloud that finds the intake full, or other clouds waiting for
  // room before it, waits outside the handle (see HandleAccess::Feeding::wait_outside) without
  // the interpreter lock, handling pending signals (a handler's exception ends the wait), and
  // ends at once with RuntimeError when the handle stops or a thread of it fails. On the
  // handle's processing thread (a callback that feeds) it raises instead, naming the method:
  // that thread is the one that makes room.
  std::uint64_t add_pointcloud(HandleAccess::Feeding& feeding, ostrel_core::PointCloudMessage message);
  // How many clouds had to wait for a place, so far.
  std::uint64_t intake_waits() const { return intake_waits_.load(std::memory_order_relaxed); }
  const ostrel_core::Room& intake() const { return *intake_; }
  // Tells, rate-limited, a numbered cloud of array or list input whose points had times before
  // its stamp.
  void tell_point_times(std::uint64_t scan_id, double stamp, std::size_t points, const PointTimes& times) {
    point_times_before_stamp_.told(scan_id, stamp, points, times);
  }
  // The point layout the front end decodes clouds with.
  ostrel_core::LidarVendor lidar_vendor() const { return config_.preprocessing.lidar_vendor; }
  // Runs the initial IMU window, then hands the sample to the front end unless it is held back.
  void forward_imu(ostrel_core::ImuMessage sample);
  void forward_odom(ostrel_core::OdometryMessage sample);

  // The next queued result as a dictionary, waiting for it without the interpreter lock and
  // without holding the handle, so that feeding calls of other threads go on meanwhile; a
  // pending signal's handler runs meanwhile, and its exception ends the wait (nothing is
  // taken). Ends with RuntimeError when a callback is set meanwhile (results no longer come to
  // the queue), and tells once the handle has stood idle, with nothing left to work on, that
  // no result can come without more input. Refused on the processing thread itself (in a
  // callback), which would wait for itself.
  PyRef recv();
  // The next queued result as a dictionary, or None.
  PyRef try_recv();
  // None empties the slot (queued results stay); a callable drops the queued results and
  // receives every later one. The caller has checked the value.
  void set_callback(PyObject* callback);
  void clear_callback();

  // For the cyclic garbage collector: the callable held (borrowed), or null.
  PyObject* callback_for_gc();

 private:
  PyRef result_dict(const ostrel_reg::OdometryOutput& result) const;
  // A place for one cloud in the front end's intake, at once: none when the intake is full or
  // other clouds wait for room before this one. Raises RuntimeError when the handle has stopped.
  std::optional<ostrel_core::Place> intake_place_at_once();
  // The intake place of a cloud in line, once the clouds before it have gone in and the intake
  // has room.
  ostrel_core::Place wait_for_intake_place(const ostrel_core::TurnLine::Ticket& in_line, const char* method);
  // Hands a cloud, with its place in the intake, to the front end; the scan number it was given.
  std::uint64_t give_cloud(ostrel_core::PointCloudMessage message, ostrel_core::Place place);
  // Runs `give(front end)` under the front end's lock. Raises RuntimeError "Handle stopped: ..."
  // when the front end's threads have stopped, "Handle is closed" when it is gone.
  template <typename Give>
  void into_front_end(Give&& give);
  // Raises RuntimeError with `message` when a callback is set.
  void require_no_callback(const char* message);
  // Raises RuntimeError with the failure that ended a thread of this handle, if one has.
  void require_running() const;
  [[noreturn]] void raise_stopped(const std::string& failure) const;
  // The intake closed: the handle's threads have ended, with a failure or because it is closing.
  [[noreturn]] void raise_intake_closed() const;
  // A thread that can no longer be joined has no id, which matches no caller.
  bool on_processing_thread() const { return thread_ && thread_->get_id() == std::this_thread::get_id(); }
  // The IMU start-up window as the scans see it.
  StartupWindowView startup_window();
  // What the handle is doing, for a waiting recv().
  HandleActivity activity() const;
  // Tells, rate-limited, a cloud whose header stamp is zero, which looks unset.
  void tell_zero_stamp(std::uint64_t scan_id, const FeedRecord::Snapshot& fed);

  const ostrel_core::LioConfig config_;
  const Quaternion lidar_to_imu_;
  ostrel_core::Guarded<std::optional<tovara::Tovara>> tovara_;
  const std::shared_ptr<ostrel_core::Guarded<ResultReceiver>> results_;
  // Rung by the result channel for every result and when it closes, so that recv() waits
  // without holding the receiver's lock.
  const std::shared_ptr<ostrel_core::Doorbell> results_rung_;
  const SharedCallbackSlot callback_;
  ostrel_core::Guarded<ImuInitWindow> window_;
  // The stamp of the first IMU sample forwarded once the window closed for good; under the
  // window's lock.
  std::optional<double> window_closed_at_;
  // Whether a window's samples could not initialise the filter; under the window's lock.
  bool window_reopened_ = false;
  const std::shared_ptr<std::atomic<bool>> stop_;
  const ostrel_reg::pipeline::ImuInitCallback init_callback_;
  const double window_length_;
  const ReadySlot ready_for_next_;
  const std::shared_ptr<ProcessingProgress> progress_;
  // The failure that ended the processing thread or a thread of the front end, if one has: every
  // later call that feeds or reads the handle raises it.
  const std::shared_ptr<ostrel_core::ThreadFailure> failure_;
  PointTimesBeforeStamp point_times_before_stamp_;
  FeedRecord fed_;
  StartupScans startup_scans_;
  ostrel_core::log_debouncer::CountedWarning waiting_for_input_{
      "recv_waits_for_input", "ostrel_py", "waits of recv() on an idle handle", "no result can come without more input"};
  ostrel_core::log_debouncer::CountedWarning zero_stamps_{"pointcloud_zero_stamp", "ostrel_py",
                                                          "clouds stamped 0", "their header stamps look unset"};
  // The front end's bound on the clouds it holds for the caller.
  const std::shared_ptr<ostrel_core::Room> intake_;
  std::atomic<std::uint64_t> intake_waits_{0};
  HandleAccess access_;
  const pid_t owner_pid_;
  std::optional<std::thread> thread_;
};

}  // namespace ostrel_py
