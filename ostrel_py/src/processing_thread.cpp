#include "processing_thread.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "callback_failures.hpp"
#include "interpreter_gate.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/thread_guard.hpp"
#include "python_error.hpp"

namespace ostrel_py {

namespace {

namespace log = ostrel_core::log;
constexpr const char* kTarget = "ostrel_py";

struct Delivery {
  ostrel_core::Guarded<CallbackSlot>& callback;
  const ResultSender& results;
  std::uint64_t& counter;  // results delivered so far, to the callback or into the queue
  const Quaternion& lidar_to_imu;
  const ostrel_core::LioConfig& config;
  const std::atomic<bool>& stop;
  ProcessingProgress& progress;
  CallbackFailures& callback_failures;
};

// With the interpreter lock held: builds the dictionary and calls the callback. Every Python
// failure is logged (the callback's first with its traceback on the interpreter's stderr,
// later ones counted) and cleared: the thread goes on with the next frame.
void call_back(PyObject* callback, const ostrel_reg::OdometryOutput& result, const Delivery& d) {
  PyRef dict = PyRef::steal(PyDict_New());
  try {
    if (!dict) raise_current();
    odometry_to_dict(dict.get(), view_of(result), d.config, d.lidar_to_imu);
  } catch (const PythonError&) {
    log::error(kTarget, "failed to build odometry dict for callback of scan {}: {}", result.scan_id,
               describe(fetch_error()));
    return;
  }
  const PyRef returned = PyRef::steal(PyObject_CallFunctionObjArgs(callback, dict.get(), nullptr));
  if (!returned) d.callback_failures.raised(result.scan_id);
}

void deliver_odometry(ostrel_reg::OdometryOutput result, const Delivery& d) {
  // Numbered on either path, so that a line about a result names which one it was.
  ++d.counter;
  // A first look without the interpreter lock, so that queued results never touch it; the
  // slot's lock is not held while waiting for the interpreter lock.
  bool callback_set = false;
  if (auto slot = d.callback.try_lock_unpoisoned()) callback_set = (*slot)->is_set();

  if (callback_set) {
    bool handled = false;
    const bool entered = interpreter::with_interpreter([&] {
      // The handle's shutdown raises the flag with the interpreter lock held: once it has, no
      // callback call begins.
      handled = d.stop.load(std::memory_order_relaxed);
      if (handled) return;
      PyRef callback;
      if (auto slot = d.callback.try_lock_unpoisoned()) callback = (*slot)->new_reference();
      if (!callback) return;  // cleared in the meantime: the result goes to the queue
      const CallbackCall call(d.progress);
      call_back(callback.get(), result, d);
      handled = true;
    });
    // An interpreter on its way out takes no more results.
    if (handled || !entered) return;
  }
  // Nobody will receive it: the handle is going.
  if (d.stop.load(std::memory_order_relaxed)) return;

  try {
    d.results.send(std::move(result));
  } catch (const ostrel_core::Error& e) {
    log::error(kTarget, "failed to send odometry #{}: {}", d.counter, e.what());
  }
}

// How long the filter may wait for the IMU samples that initialise it, in scan time, before
// its frames' missing results are worth a warning: the still start's first scans come before
// the initial IMU window is full, as a rule.
double initialisation_patience(const ostrel_core::LioConfig& config) { return config.node.initial_imu_window + 1.0; }

// The frame that registration answered with nothing (an insert-only frame, or one it could not
// register), for its result.
struct UnansweredFrame {
  std::uint64_t scan_id;
  bool insert_only;
  std::string frame_id;
  std::int32_t sec;
  std::uint32_t nanosec;
  Vec3 angular_velocity;
};

// Says, once the filter has waited for its initialising IMU samples well beyond the initial
// window, why frames give no result; a user who feeds no IMU learns so.
class InitialisationWait {
 public:
  explicit InitialisationWait(double patience) : patience_(patience) {}

  void frame_without_filter(const UnansweredFrame& frame) {
    const double t = ostrel_core::stamp_seconds(frame.sec, frame.nanosec);
    if (!waiting_) {
      waiting_ = true;
      first_ = t;
    }
    if (!(t - first_ > patience_)) return;
    if (const std::optional<std::size_t> count = waited_.occurred()) {
      log::warn(kTarget,
                "no result for scan {}: the filter waits for IMU samples that initialise it ({:.1f} s of scans since the "
                "first without a result) ({} such since the last line)",
                frame.scan_id, t - first_, *count);
    }
  }

 private:
  ostrel_core::log_debouncer::CountedWarning waited_{"result_before_imu_initialisation", kTarget, "scans without a result",
                                                     "the filter waits for IMU samples that initialise it"};
  double patience_;
  bool waiting_ = false;
  double first_ = 0.0;  // the stamp of the first frame without a result, once waiting_
};

// The result of an unanswered frame, without points. An insert-only frame went into the map at the
// start of the run, where the initial alignment puts the lidar: its result is the state of that
// start, which the configuration alone decides, so it is the same in every run of the same input,
// whether or not the IMU samples have initialised the filter by the time it is read. Any other
// frame that registration left unanswered gives no result: before the IMU initialisation the
// filter's state is no pose of the sensor, and a scan whose estimate registration refused (said
// so in its warning) has none. Nothing either when the state's lock is broken.
std::optional<ostrel_reg::OdometryOutput> fallback_result(ostrel_reg::pipeline::Pipeline& pipeline,
                                                          UnansweredFrame frame, InitialisationWait& wait) {
  auto state = pipeline.state()->try_lock_unpoisoned();
  if (!state) return std::nullopt;
  if (!frame.insert_only) {
    const bool initialised = (*state)->iekf().initialized;
    state.reset();
    if (!initialised) wait.frame_without_filter(frame);
    return std::nullopt;
  }
  const ostrel_core::RigidPose base_to_lidar = (*state)->base_to_lidar();
  const std::optional<ostrel_reg::StateReport> report = ostrel_reg::initial_state_report((*state)->imu(), base_to_lidar);
  state.reset();
  if (!report) return std::nullopt;

  const ostrel_reg::ImuEkfPrediction& filter = report->state;
  ostrel_reg::OdometryOutput result;
  result.scan_id = frame.scan_id;
  result.frame_id = std::move(frame.frame_id);
  result.timestamp_sec = frame.sec;
  result.timestamp_nanosec = frame.nanosec;
  result.pose = compose_pose(filter.rotation, filter.position, filter.lidar_to_imu_rotation,
                             filter.lidar_to_imu_translation);
  result.pose_covariance = report->pose_covariance;
  result.linear_velocity = ostrel_reg::base_origin_velocity(filter, base_to_lidar);
  result.angular_velocity = frame.angular_velocity;
  result.twist_covariance = report->twist_covariance;
  return result;
}

// A copy of the token sender for one registration; nothing once the handle closed it.
std::optional<ReadySender> ready_sender(ostrel_core::Guarded<std::optional<ReadySender>>& slot) {
  auto sender = slot.try_lock_unpoisoned();
  if (!sender) return std::nullopt;
  return **sender;
}

void processing_loop(ProcessingState& s) {
  std::uint64_t counter = 0;
  const Quaternion lidar_to_imu = lidar_to_imu_quaternion(s.pipeline.config());
  CallbackFailures callback_failures;
  const Delivery delivery{*s.callback, s.results, counter, lidar_to_imu,
                          s.pipeline.config(), *s.stop, *s.progress, callback_failures};
  InitialisationWait initialisation(initialisation_patience(s.pipeline.config()));

  // No sender left: the handle is already shutting down, and wants no pacing.
  if (const std::optional<ReadySender> ready = ready_sender(*s.ready_for_next)) {
    try {
      ready->send(tovara::ReadyToken{});
    } catch (const ostrel_core::Error& e) {
      log::error(kTarget, "failed to send initial ready signal: {}", e.what());
    }
  }

  std::size_t dropped_at_stop = 0;
  while (true) {
    std::optional<tovara::ProcessedCloud> frame;
    try {
      frame = s.frames.recv();
    } catch (const ostrel_core::Error&) {
      break;  // closed and empty: the front end has ended
    }
    const FrameInHand in_hand(*s.progress);
    if (s.stop->load(std::memory_order_relaxed)) {
      // Shutting down: the frame is dropped, and with it any further pacing, so that the
      // sync worker ends instead of waiting for a token. Told below, with the others.
      close_ready_slot(*s.ready_for_next);
      if (!frame->insert_only) ++dropped_at_stop;
      continue;
    }
    const std::optional<ReadySender> ready = ready_sender(*s.ready_for_next);
    if (!ready) continue;  // the handle is shutting down

    UnansweredFrame unanswered{frame->scan_id, frame->insert_only,
                               frame->insert_only ? frame->frame_id : std::string(), frame->timestamp_sec,
                               frame->timestamp_nanosec, frame->angular_velocity};

    std::optional<ostrel_reg::OdometryOutput> result =
        s.pipeline.register_processed_cloud(std::move(*frame), &*ready);
    if (!result) result = fallback_result(s.pipeline, std::move(unanswered), initialisation);
    if (result) deliver_odometry(std::move(*result), delivery);
  }
  if (dropped_at_stop > 0) {
    // A handle dropped while it registers its last scan is the ordinary end of a run.
    log::log(dropped_at_stop == 1 ? log::Level::Info : log::Level::Warn, kTarget,
             "{} scan{} ready for registration when the handle was dropped gave no result", dropped_at_stop,
             dropped_at_stop == 1 ? "" : "s");
  }
  log::info(kTarget, "processing thread exiting (tovara channel disconnected)");
}

}  // namespace

void close_ready_slot(ostrel_core::Guarded<std::optional<ReadySender>>& slot) noexcept {
  auto sender = slot.lock_ignoring_poison();
  sender->reset();
}

void processing_thread_entry(ProcessingState state) {
  // Also after a failure, and when the thread is ended from inside: the sync worker's next wait
  // for a token ends, a caller waiting to feed a cloud stops waiting, and the handle's shutdown
  // stops waiting.
  struct Finish {
    ReadySlot ready_for_next;
    std::shared_ptr<ostrel_core::Room> intake;
    std::shared_ptr<ProcessingProgress> progress;
    ~Finish() {
      close_ready_slot(*ready_for_next);
      if (intake) intake->close();
      progress->finished();
    }
  } finish{state.ready_for_next, state.intake, state.progress};
  // The pipeline (with its share of the voxel map) is released before the thread counts as
  // finished: a handle made after this one's shutdown starts on a fresh map.
  ProcessingState owned = std::move(state);
  // Recorded while `owned` still holds the queues: by the time a caller finds them closed, the
  // failure is there to tell why.
  ostrel_core::run_guarded(kTarget, "processing thread", [&] { processing_loop(owned); }, owned.failure.get());
}

OdometryView view_of(const ostrel_reg::OdometryOutput& result) {
  return OdometryView{
      .stamp_sec = result.timestamp_sec,
      .stamp_nanosec = result.timestamp_nanosec,
      .frame_id = result.frame_id,
      .scan_id = result.scan_id,
      .pose = result.pose,
      .pose_covariance = result.pose_covariance,
      .linear_velocity = result.linear_velocity,
      .angular_velocity = result.angular_velocity,
      .twist_covariance = result.twist_covariance,
      .points = result.points,
  };
}

}  // namespace ostrel_py
