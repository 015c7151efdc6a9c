#include "handle.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <iterator>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "configuration.hpp"
#include "interpreter_gate.hpp"
#include "interruptible_wait.hpp"
#include "ostrel_core/channel.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/pool.hpp"
#include "python_error.hpp"
#include "result_dict.hpp"
#include "tovara/cloud_decoding.hpp"

namespace ostrel_py {

namespace {

namespace log = ostrel_core::log;
constexpr const char* kTarget = "ostrel_py";

// The first handle of a process sizes the worker pool; a later one keeps it (with a warning,
// visible once a logger is installed).
void configure_pool(std::size_t threads) {
  if (threads == 0) return;
  try {
    ostrel_core::pool::configure(threads);
  } catch (const std::exception& e) {
    log::warn(kTarget, "worker pool failed to be configured to {} threads: {}", threads, e.what());
  }
}

[[noreturn]] void raise_handle_closed() { raise(PyExc_RuntimeError, "Handle is closed"); }

// How long a feed that finds the intake closed waits for the failure that closed it: the thread
// that ends closes the intake a moment after its failure is recorded, but a failure of another
// thread of the handle may close it sooner.
constexpr std::chrono::milliseconds kFailureGrace{200};

}  // namespace

struct HandleState::Parts {
  ostrel_core::LioConfig config;
  tovara::Tovara tovara;
  ResultReceiver results;
  SharedCallbackSlot callback;
  std::shared_ptr<std::atomic<bool>> stop;
  ostrel_reg::pipeline::ImuInitCallback init_callback;
  double window_length;
  ReadySlot ready_for_next;
  std::shared_ptr<ProcessingProgress> progress;
  std::shared_ptr<ostrel_core::ThreadFailure> failure;
  std::shared_ptr<ostrel_core::Room> intake;
  std::shared_ptr<ostrel_core::Doorbell> results_rung;
};

std::unique_ptr<HandleState> HandleState::start(const std::optional<std::string>& config_path,
                                                bool device_specific_pointcloud2) {
  // Installed before loading, so that what loading reports (a misspelt key that is never
  // read) reaches the user on the first handle too. The level is the configuration's: the
  // loader hands output.terminal.log_level to the logger as soon as it reads it, and a
  // loaded configuration settles it; after a failed load a later handle's still decides.
  log::install_provisional_console_logger();
  ostrel_core::LioConfig config = load_configuration(config_path);
  log::settle_console_filter();
  configure_pool(config.node.num_threads);
  if (!device_specific_pointcloud2) config.preprocessing.lidar_vendor = ostrel_core::LidarVendor::Ouster;

  ostrel_reg::pipeline::Pipeline pipeline(config);
  if (pipeline.shares_map()) {
    log::warn(kTarget,
              "another Handle of this process is alive: the handles share one voxel map, so each registers its "
              "scans against the other's too and inserts its own into it; drop the other handle first for a run of "
              "its own");
  }
  ostrel_reg::pipeline::ImuInitCallback init_callback = pipeline.build_init_callback();
  const double window_length = config.node.initial_imu_window;

  auto [ready_sender, ready_receiver] = ostrel_core::channel<tovara::ReadyToken>();
  ostrel_reg::pipeline::FrontEnd front_end = [&pipeline, &receiver = ready_receiver] {
    try {
      return pipeline.create_tovara(std::move(receiver));
    } catch (const std::exception& e) {
      throw ostrel_core::Error::format("Failed to initialize Tovara: {}", e.what());
    }
  }();

  auto results_rung = std::make_shared<ostrel_core::Doorbell>();
  auto [result_sender, result_receiver] = ostrel_core::channel<ostrel_reg::OdometryOutput>(results_rung);
  auto callback = std::make_shared<ostrel_core::Guarded<CallbackSlot>>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // A long filter update must not hold the handle's drop.
  pipeline.stop_updates_when(stop);
  auto ready_for_next =
      std::make_shared<ostrel_core::Guarded<std::optional<ReadySender>>>(std::in_place, std::move(ready_sender));

  auto progress = std::make_shared<ProcessingProgress>();
  // One record for the handle's three threads: the first failure among them stops the handle.
  std::shared_ptr<ostrel_core::ThreadFailure> failure = front_end.tovara.thread_failure();

  std::shared_ptr<ostrel_core::Room> intake = front_end.tovara.intake();
  ProcessingState processing{std::move(pipeline), std::move(front_end.frames), std::move(result_sender),
                             ready_for_next, callback, stop, progress, failure, intake};
  // The record exists before the thread does, so that nothing can fail between the thread's
  // start and its owner taking it; a refused start shuts the record down again.
  auto state = std::make_unique<HandleState>(
      Key(), Parts{std::move(config), std::move(front_end.tovara), std::move(result_receiver), std::move(callback),
                   std::move(stop), std::move(init_callback), window_length, std::move(ready_for_next),
                   std::move(progress), std::move(failure), std::move(intake), std::move(results_rung)});
  try {
    state->thread_.emplace(processing_thread_entry, std::move(processing));
  } catch (const std::system_error& e) {
    throw ostrel_core::Error::format("failed to spawn thread: {}", e.what());
  }
  return state;
}

HandleState::HandleState(Key, Parts parts)
    : config_(std::move(parts.config)),
      lidar_to_imu_(lidar_to_imu_quaternion(config_)),
      tovara_(std::in_place, std::move(parts.tovara)),
      results_(std::make_shared<ostrel_core::Guarded<ResultReceiver>>(std::move(parts.results))),
      results_rung_(std::move(parts.results_rung)),
      callback_(std::move(parts.callback)),
      stop_(std::move(parts.stop)),
      init_callback_(std::move(parts.init_callback)),
      window_length_(parts.window_length),
      ready_for_next_(std::move(parts.ready_for_next)),
      progress_(std::move(parts.progress)),
      failure_(std::move(parts.failure)),
      startup_scans_(config_.preprocessing.initial_scan_accumulate),
      intake_(std::move(parts.intake)),
      owner_pid_(::getpid()) {}

bool HandleState::in_forked_child() const { return ::getpid() != owner_pid_; }

HandleState::~HandleState() {
  stop_->store(true, std::memory_order_relaxed);
  intake_->close();
  {
    // Releasing the front end closes its inputs: its threads finish what is queued and end,
    // and the frame channel of the processing thread closes after them.
    auto slot = tovara_.lock_ignoring_poison();
    slot->reset();
  }
  // A sync worker waiting for a token would otherwise wait for a registration that never comes.
  close_ready_slot(*ready_for_next_);

  if (thread_ && thread_->joinable()) {
    try {
      if (on_processing_thread()) {
        // The last reference went away inside the callback, on the processing thread itself: it
        // ends on its own once the frame channel closes, and owns everything it still uses.
        thread_->detach();
      } else {
        // A callback still running while the interpreter exits has had its grace already.
        const std::chrono::milliseconds grace = ostrel_py::detail::exiting.load(std::memory_order_relaxed)
                                                    ? std::chrono::milliseconds(0)
                                                    : interpreter::kCallbackGrace;
        bool finished = false;
        {
          // The processing thread takes the interpreter lock to run the callback.
          interpreter::Released unlocked;
          finished = progress_->wait_finished(grace);
          if (finished) thread_->join();
        }
        if (!finished) {
          // It owns everything it still uses, and the raised stop flag keeps it from
          // delivering anything more.
          log::warn(kTarget,
                    "the result callback has not returned: the handle is released without waiting for it; its "
                    "thread ends once the callback returns");
          thread_->detach();
        }
      }
    } catch (const std::system_error& e) {
      log::error(kTarget, "could not wait for the processing thread: {}", e.what());
    }
  }
  // The callable is dropped here, under the interpreter lock, never by the processing thread.
  PyRef callback = callback_->lock_ignoring_poison()->take();
}

void HandleState::require_running() const {
  if (const std::optional<std::string> failure = failure_->failure()) raise_stopped(*failure);
}

void HandleState::raise_stopped(const std::string& failure) const {
  raise(PyExc_RuntimeError,
        fmt::format("Handle stopped: {}. Nothing given to this handle is processed any more; create a new Handle",
                    failure));
}

void HandleState::raise_intake_closed() const {
  // The thread that closed it records its failure just before; a failure of another thread of
  // the handle may still be on its way.
  std::optional<std::string> failure = failure_->failure();
  if (!failure) failure = failure_->wait_for(kFailureGrace);
  if (failure) raise_stopped(*failure);
  raise_handle_closed();
}

template <typename Give>
void HandleState::into_front_end(Give&& give) {
  bool given = false;
  std::optional<std::string> stopped;
  {
    auto slot = tovara_.lock();
    // Caught under the lock, which an exception unwinding through it would poison.
    try {
      if (*slot) {
        give(**slot);
        given = true;
      }
    } catch (const ostrel_core::ThreadsStopped& e) {
      stopped = e.message();
    }
  }
  if (stopped) raise_stopped(*stopped);
  if (!given) raise_handle_closed();
}

std::uint64_t HandleState::add_pointcloud(HandleAccess::Feeding& feeding, ostrel_core::PointCloudMessage message) {
  std::optional<ostrel_core::Place> place = intake_place_at_once();
  if (!place) {
    place = feeding.wait_outside(
        [&](const ostrel_core::TurnLine::Ticket& in_line) { return wait_for_intake_place(in_line, feeding.method()); });
  }
  return give_cloud(std::move(message), std::move(*place));
}

std::optional<ostrel_core::Place> HandleState::intake_place_at_once() {
  require_running();
  // A cloud that came later must not pass those that wait.
  if (access_.clouds_wait_for_room()) return std::nullopt;
  using Outcome = ostrel_core::Room::Outcome;
  const Outcome outcome = intake_->take_within(std::chrono::milliseconds(0));
  if (outcome == Outcome::Closed) raise_intake_closed();
  if (outcome == Outcome::Full) return std::nullopt;
  return ostrel_core::Place(intake_);
}

ostrel_core::Place HandleState::wait_for_intake_place(const ostrel_core::TurnLine::Ticket& in_line,
                                                      const char* method) {
  if (on_processing_thread()) {
    raise(PyExc_RuntimeError,
          fmt::format("{}() called in the handle's callback finds its intake full ({} scans wait to be processed) and "
                      "cannot wait there: the callback's thread is the one that processes them. Feed clouds from "
                      "another thread",
                      method, intake_->places()));
  }
  intake_waits_.fetch_add(1, std::memory_order_relaxed);
  const auto running = [this] { require_running(); };
  // Behind the clouds that came before it...
  wait_interruptibly(
      [&](std::chrono::milliseconds patience) { return access_.first_waiting_for_room(in_line, patience); }, running);
  // ...then for room, which the wait keeps hold of itself. Nothing is taken until the wait ends,
  // so an interrupted wait loses nothing.
  using Outcome = ostrel_core::Room::Outcome;
  const std::shared_ptr<ostrel_core::Room> intake = intake_;
  Outcome outcome = Outcome::Full;
  wait_interruptibly(
      [&](std::chrono::milliseconds patience) {
        outcome = intake->take_within(patience);
        return outcome != Outcome::Full;
      },
      running);
  if (outcome == Outcome::Closed) raise_intake_closed();
  return ostrel_core::Place(intake_);
}

std::uint64_t HandleState::give_cloud(ostrel_core::PointCloudMessage message, ostrel_core::Place place) {
  require_running();
  const double stamp = message.stamp();
  const bool zero_stamp = message.stamp_sec == 0 && message.stamp_nanosec == 0;
  // The end of a scan that the IMU start-up window may leave without a result: read from its
  // points, which only the first scans of a run need.
  const StartupWindowView window = startup_window();
  std::optional<double> end;
  if (startup_scans_.needs_end(stamp, window)) {
    if (const std::optional<double> last = tovara::latest_point_time(lidar_vendor(), message)) end = stamp + *last;
  }
  std::uint64_t scan_id = 0;
  into_front_end(
      [&](tovara::Tovara& front_end) { scan_id = front_end.add_pointcloud(std::move(message), std::move(place)); });
  if (zero_stamp) tell_zero_stamp(scan_id, fed_.snapshot());
  fed_.cloud_given(scan_id, stamp);
  startup_scans_.cloud_given(scan_id, stamp, end, window);
  return scan_id;
}

void HandleState::tell_zero_stamp(std::uint64_t scan_id, const FeedRecord::Snapshot& fed) {
  // A clock that starts at 0 (a simulation's) stamps its first cloud 0 too: the other streams
  // tell it apart.
  constexpr double kNearTheStart = 10.0;  // s, the IMU's lead
  const auto near_zero = [&](const std::optional<double>& stamp) { return stamp && std::fabs(*stamp) <= kNearTheStart; };
  if (near_zero(fed.last_imu_stamp) || near_zero(fed.last_odometry_stamp)) return;
  const std::optional<std::size_t> count = zero_stamps_.occurred();
  if (!count) return;
  const std::string imu = fed.last_imu_stamp
                              ? fmt::format(", while the last IMU sample given is stamped {:.3f} s", *fed.last_imu_stamp)
                              : std::string();
  log::warn(kTarget,
            "Pointcloud of scan {} has the header stamp 0 s 0 ns, which looks unset{}: the header stamp is the scan's "
            "start, from which its points' times count and by which its IMU samples are found. Set header.stamp (for "
            "an array or a list, timestamp_sec and timestamp_nanosec) to the time of the scan's start ({} such since "
            "the last line)",
            scan_id, imu, *count);
}

StartupWindowView HandleState::startup_window() {
  StartupWindowView view;
  view.length = window_length_;
  // A window left broken by a failed IMU call is told by that call; the clouds go on without it.
  auto window = window_.try_lock_unpoisoned();
  if (!window) {
    view.open = false;
    return view;
  }
  view.open = (*window)->judge.has_value();
  view.first_stamp = (*window)->first_stamp;
  view.held = (*window)->batch ? (*window)->batch->size() : 0;
  view.closed_at = window_closed_at_;
  view.reopened = window_reopened_;
  return view;
}

HandleActivity HandleState::activity() const {
  return HandleActivity{.feeding_calls = access_.feeding_calls(),
                        .frames_taken = progress_->frames_taken(),
                        .working = intake_->held() > 0 || progress_->frame_in_hand() || access_.in_use()};
}

void HandleState::forward_imu(ostrel_core::ImuMessage sample) {
  // Also before the initial window: a sample it holds back would never be used either.
  require_running();
  fed_.imu_given(sample.stamp());
  ImuWindowStep step;
  {
    auto window = window_.lock();
    step = offer_imu_sample(*window, std::move(sample), window_length_);
  }
  startup_scans_.window_moved(startup_window());
  if (step.handover && !step.handover->empty()) {
    bool initialised = false;
    {
      auto initialise = init_callback_->lock();
      initialised = (*initialise)(std::span<const ostrel_core::ImuMessage>(*step.handover));
    }
    if (initialised) {
      // The front end judges the stream from here on, the samples still being judged included.
      {
        auto window = window_.lock();
        std::vector<ostrel_core::ImuMessage> held = close_imu_window(*window);
        std::move(held.begin(), held.end(), std::back_inserter(step.forward));
        if (!step.forward.empty()) window_closed_at_ = step.forward.front().stamp();
      }
      startup_scans_.window_moved(startup_window());
    } else {
      // The refusal is logged; the filter must not stay without a start for good.
      if (ostrel_core::log_debouncer::should_log_once_default("imu_window_reopened")) {
        if (window_length_ > 0.0) {
          log::warn(kTarget, "the initial IMU window collects again: the filter starts from the next {} s of samples",
                    window_length_);
        } else {
          log::warn(kTarget, "the filter starts from the next IMU sample");
        }
      }
      {
        auto window = window_.lock();
        reopen_imu_window(*window);
        window_reopened_ = true;
      }
    }
  }
  if (step.forward.empty()) {
    // Held for the filter's initialisation (or for the judgement of its stamp): counted, so
    // that scans without IMU samples can say where the samples went.
    auto slot = tovara_.lock();
    if (*slot) (*slot)->note_imu_held_for_initialisation();
    return;
  }
  into_front_end([&](tovara::Tovara& front_end) {
    for (ostrel_core::ImuMessage& forward : step.forward) front_end.add_imu(std::move(forward));
  });
}

void HandleState::forward_odom(ostrel_core::OdometryMessage sample) {
  require_running();
  fed_.odometry_given(sample.stamp());
  into_front_end([&](tovara::Tovara& front_end) { front_end.add_odom(std::move(sample)); });
}

PyRef HandleState::result_dict(const ostrel_reg::OdometryOutput& result) const {
  PyRef dict = checked(PyDict_New());
  odometry_to_dict(dict.get(), view_of(result), config_, lidar_to_imu_);
  return dict;
}

void HandleState::require_no_callback(const char* message) {
  bool set = false;
  {
    auto slot = callback_->lock();
    set = slot->is_set();
  }
  if (set) raise(PyExc_RuntimeError, message);
}

PyRef HandleState::recv() {
  static constexpr const char* kCallbackSet =
      "Callback is set; recv() unavailable. Use callback API or clear_callback() first.";
  require_no_callback(kCallbackSet);
  if (on_processing_thread()) {
    raise(PyExc_RuntimeError,
          "recv() called on the handle's own processing thread (inside its callback) would wait for itself; use "
          "try_recv() there");
  }
  const std::shared_ptr<ostrel_core::Guarded<ResultReceiver>> receiver = results_;
  const std::shared_ptr<ostrel_core::Doorbell> rung = results_rung_;
  ostrel_core::TryRecv<ostrel_reg::OdometryOutput> next{ostrel_core::TryRecvStatus::Empty, std::nullopt};
  const auto started = IdleWatch::Clock::now();
  IdleWatch idle(kIdlePatience, started);
  bool told_idle = false;
  // The receiver's lock is held only to look, never through the wait, so that other threads'
  // try_recv() and set_callback() meet no wait. Nothing is taken until the wait ends: an
  // interrupted wait loses no result. The results made before a thread failed have all been
  // taken once none comes: nothing more can come then.
  wait_interruptibly(
      [&](std::chrono::milliseconds patience) {
        const auto look = [&] {
          auto queue = receiver->lock();
          next = queue->try_recv();
          return next.has_item() || next.is_disconnected();
        };
        const std::uint64_t seen = rung->rings();
        if (look()) return true;
        return rung->wait_past_for(seen, patience) && look();
      },
      [&] {
        require_running();
        // Results go to the callback from now on; none would come here.
        require_no_callback(kCallbackSet);
        const auto now = IdleWatch::Clock::now();
        if (told_idle || !idle.idle_long_enough(activity(), now)) return;
        told_idle = true;
        if (const std::optional<std::size_t> count = waiting_for_input_.occurred()) {
          const double waited = std::chrono::duration<double>(now - started).count();
          log::warn(kTarget, "{} ({} such since the last line)",
                    waiting_for_input(waited, fed_.snapshot(), startup_window()), *count);
        }
      });
  if (next.has_item()) return result_dict(*next.item);
  require_running();
  raise(PyExc_RuntimeError, "Channel disconnected");
}

PyRef HandleState::try_recv() {
  require_no_callback("Callback is set; try_recv() unavailable. Use callback API or clear_callback() first.");
  PyRef dict;
  bool disconnected = false;
  std::exception_ptr failure;
  {
    auto queue = results_->lock();
    ostrel_core::TryRecv<ostrel_reg::OdometryOutput> next = queue->try_recv();
    if (next.is_disconnected()) {
      disconnected = true;
    } else if (next.has_item()) {
      // A failing dictionary loses this result only; it must not leave the queue's lock broken.
      try {
        dict = result_dict(*next.item);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (dict) return dict;
  // The results made before a thread failed have all been taken: nothing more can come.
  require_running();
  if (disconnected) raise(PyExc_RuntimeError, "Channel disconnected");
  return PyRef::borrow(Py_None);
}

void HandleState::set_callback(PyObject* callback) {
  PyRef previous;  // dropped after the slot's lock is released
  bool queue_broken = false;
  {
    auto slot = callback_->lock();
    if (callback == Py_None) {
      previous = slot->take();
    } else if (auto queue = results_->try_lock_unpoisoned()) {
      // Results queued before the callback are never delivered to it.
      while ((*queue)->try_recv().has_item()) {
      }
      previous = slot->replace(PyRef::borrow(callback));
    } else {
      queue_broken = true;
    }
  }
  if (queue_broken) throw ostrel_core::Error("poisoned lock: another thread failed while holding it");
}

void HandleState::clear_callback() {
  PyRef previous;
  {
    auto slot = callback_->lock();
    previous = slot->take();
  }
}

PyObject* HandleState::callback_for_gc() {
  auto slot = callback_->try_lock_unpoisoned();
  return slot ? (*slot)->peek() : nullptr;
}

}  // namespace ostrel_py
