#include "handle_type.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cloud_input.hpp"
#include "convert.hpp"
#include "handle.hpp"
#include "imu_odom_input.hpp"
#include "py_ref.hpp"
#include "python_error.hpp"

namespace ostrel_py {

namespace {

// The Python object, with the access rule of the handle, which changes only under the
// interpreter lock. `borrow`: 0 free; n > 0 feeding calls inside (add_*() and try_recv(): the one
// whose turn it is and those waiting for theirs); −1 one call that takes the handle to itself,
// the method named by `exclusive_user` (set_callback, clear_callback). A waiting recv() holds
// nothing: it only takes results from the queue, so it neither waits for those calls nor holds
// them up.
struct HandleObject {
  PyObject_HEAD
  std::unique_ptr<HandleState> state;
  int borrow;
  const char* exclusive_user;
  // The feeding call whose turn it is; null between turns.
  const char* feeding_user;
  // The threads inside a feeding call: in its turn, waiting for it, or waiting for room for a
  // cloud. Python code that runs on such a thread meanwhile (a property, a finaliser, a signal
  // handler) must not feed the handle or wait in recv(): it would wait for the call it runs in.
  std::vector<std::thread::id> feeding_threads;
};

HandleObject* as_handle(PyObject* self) { return reinterpret_cast<HandleObject*>(self); }

// A copy of a handle in a child made by fork(): its threads stayed in the parent, and locks they
// held may never be given back here. It is neither used nor shut down.
bool forked_copy(const HandleObject* h) { return h->state && h->state->in_forked_child(); }

void refuse_forked_copy(const HandleObject* h) {
  if (forked_copy(h)) {
    raise(PyExc_RuntimeError,
          "Handle cannot be used in a forked child process: its threads run only in the process that created it");
  }
}

// What a call that meets another in the handle is told: which call holds it. `method`: the
// refused one.
std::string busy_handle(const char* refusal, const HandleObject* h, const char* method) {
  if (h->borrow > 0) {
    const std::string feeding =
        h->feeding_user != nullptr
            ? fmt::format("{}() is running on this handle{}", h->feeding_user,
                          h->borrow > 1 ? fmt::format(" and {} more feeding calls wait for their turn", h->borrow - 1)
                                        : std::string())
            : fmt::format("{} feeding call{} wait{} for {} turn on this handle", h->borrow, h->borrow > 1 ? "s" : "",
                          h->borrow > 1 ? "" : "s", h->borrow > 1 ? "their" : "its");
    return fmt::format("{}: {}, and {}() takes the handle to itself: feeding calls (add_*(), try_recv()) wait for one "
                       "another, but not for {}(). Set the callback before the feeding threads start, and read the "
                       "results with recv(), try_recv() or the callback while other threads feed",
                       refusal, feeding, method, method);
  }
  return fmt::format("{}: {}() is running on this handle, and a handle serves one call at a time", refusal,
                     h->exclusive_user);
}

// The use of the handle by a call that takes it to itself, for the length of the call: it fails
// at once when any other call is inside.
class Borrow {
 public:
  // `method`: the name of the method that takes the handle, a literal.
  static Borrow exclusive(PyObject* self, const char* method) {
    HandleObject* h = as_handle(self);
    refuse_forked_copy(h);
    if (h->borrow != 0) raise(PyExc_RuntimeError, busy_handle("Already borrowed", h, method));
    h->borrow = -1;
    h->exclusive_user = method;
    return Borrow(h);
  }
  Borrow(Borrow&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Borrow& operator=(Borrow&&) = delete;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() {
    if (handle_ != nullptr) handle_->borrow = 0;
  }

  HandleState& state() const { return *handle_->state; }

 private:
  explicit Borrow(HandleObject* handle) : handle_(handle) {}
  HandleObject* handle_;
};

// Refuses a call made on a thread that is inside a feeding call of the handle already: it would
// wait for the call it runs in.
void refuse_inside_feeding_call(const HandleObject* h, const char* method, const char* refusal) {
  const std::vector<std::thread::id>& threads = h->feeding_threads;
  if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) != threads.end()) {
    raise(PyExc_RuntimeError,
          fmt::format("{}: {}() called on this handle from inside a feeding call on the same thread (from a "
                      "property, a finaliser or a signal handler that it ran) would wait for the call it runs in",
                      refusal, method));
  }
}

// Counts the calling thread among the feeding threads of the handle for its scope, refusing a
// thread that is inside a feeding call already.
class FeedingThread {
 public:
  FeedingThread(HandleObject* handle, const char* method, const char* refusal) : handle_(handle) {
    refuse_inside_feeding_call(handle_, method, refusal);
    handle_->feeding_threads.push_back(std::this_thread::get_id());
  }
  FeedingThread(FeedingThread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  FeedingThread& operator=(FeedingThread&&) = delete;
  FeedingThread(const FeedingThread&) = delete;
  FeedingThread& operator=(const FeedingThread&) = delete;
  ~FeedingThread() {
    if (handle_ == nullptr) return;
    std::vector<std::thread::id>& threads = handle_->feeding_threads;
    const auto at = std::find(threads.begin(), threads.end(), std::this_thread::get_id());
    if (at != threads.end()) threads.erase(at);
  }

 private:
  HandleObject* handle_;
};

// The use of the handle by a feeding call, for the length of its turn. Feeding calls wait for
// one another, each stream keeping the order in which its calls came; against a call that has
// the handle to itself (set_callback, clear_callback) they fail at once.
class Feeding {
 public:
  // `method`: the name of the feeding method, a literal; `refusal`: the access error it raises
  // ("Already borrowed" or "Already mutably borrowed").
  static Feeding enter(PyObject* self, const char* method, const char* refusal) {
    HandleObject* h = as_handle(self);
    refuse_forked_copy(h);
    if (h->borrow < 0) raise(PyExc_RuntimeError, busy_handle(refusal, h, method));
    Feeding feeding(h, FeedingThread(h, method, refusal));
    feeding.turn_.emplace(h->state->take_feeding_turn());
    h->feeding_user = method;
    return feeding;
  }
  Feeding(Feeding&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        thread_(std::move(other.thread_)),
        turn_(std::exchange(other.turn_, std::nullopt)) {}
  Feeding& operator=(Feeding&&) = delete;
  Feeding(const Feeding&) = delete;
  Feeding& operator=(const Feeding&) = delete;
  ~Feeding() {
    if (handle_ == nullptr) return;
    if (turn_) {
      handle_->feeding_user = nullptr;
      turn_.reset();
    }
    --handle_->borrow;
  }

  HandleState& state() const { return *handle_->state; }

 private:
  // Counted in before it waits for its turn, so that a set_callback() meanwhile is refused.
  Feeding(HandleObject* handle, FeedingThread thread) : handle_(handle), thread_(std::move(thread)) {
    ++handle_->borrow;
  }

  HandleObject* handle_;
  FeedingThread thread_;
  std::optional<ostrel_core::TurnLine::Ticket> turn_;
};

template <std::size_t N>
void parse(PyObject* args, PyObject* kwargs, const char* format, const char* const (&names)[N], auto*... out) {
  if (PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), out...) == 0) raise_current();
}

PyRef none() { return PyRef::borrow(Py_None); }

// The access errors, as the methods that took the handle for exclusive or for shared use raised
// them before feeding calls waited for one another.
constexpr const char* kBorrowed = "Already borrowed";
constexpr const char* kMutablyBorrowed = "Already mutably borrowed";

// ---- construction and destruction --------------------------------------------------------

PyObject* handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"config_path", "device_specific_pointcloud2", nullptr};
    PyObject* config_path = Py_None;
    PyObject* device_specific = nullptr;
    parse(args, kwargs, "|OO:Handle", names, &config_path, &device_specific);
    std::optional<std::string> path;
    if (config_path != Py_None) path = convert_argument("config_path", [&] { return to_filesystem_path(config_path); });
    bool device_specific_pointcloud2 = true;
    if (device_specific != nullptr) {
      device_specific_pointcloud2 =
          convert_argument("device_specific_pointcloud2", [&] { return to_bool(device_specific); });
    }

    std::unique_ptr<HandleState> state = HandleState::start(path, device_specific_pointcloud2);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef self = checked(alloc(type, 0));
    HandleObject* h = as_handle(self.get());
    std::construct_at(&h->state, std::move(state));
    h->borrow = 0;
    h->exclusive_user = "";
    h->feeding_user = nullptr;
    std::construct_at(&h->feeding_threads);
    return self;
  });
}

void handle_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  // Shutting down may run Python code (dropping the callback); keep a pending error apart.
  PyObject* error_type = nullptr;
  PyObject* error_value = nullptr;
  PyObject* error_traceback = nullptr;
  PyErr_Fetch(&error_type, &error_value, &error_traceback);
  HandleObject* h = as_handle(self);
  // A forked copy waits for nothing: its state, with the callback it holds, is left to the
  // child's end.
  if (forked_copy(h)) (void)h->state.release();
  std::destroy_at(&h->state);
  std::destroy_at(&h->feeding_threads);
  PyErr_Restore(error_type, error_value, error_traceback);

  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

// A callback that refers back to its handle forms a cycle the collector must see through.
int handle_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  HandleObject* h = as_handle(self);
  if (h->state && !forked_copy(h)) {
    PyObject* callback = h->state->callback_for_gc();
    Py_VISIT(callback);
  }
  return 0;
}

int handle_clear(PyObject* self) {
  HandleObject* h = as_handle(self);
  if (h->state && !forked_copy(h)) {
    try {
      h->state->clear_callback();
    } catch (...) {
      // a broken slot keeps its reference
    }
  }
  return 0;
}

// ---- methods ------------------------------------------------------------------------------

PyObject* set_callback(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"callback", nullptr};
    PyObject* callback = nullptr;
    parse(args, kwargs, "O:set_callback", names, &callback);
    const Borrow borrow = Borrow::exclusive(self, "set_callback");
    if (callback != Py_None && PyCallable_Check(callback) == 0) {
      raise(PyExc_ValueError, fmt::format("callback must be callable or None (got {})", type_name(callback)));
    }
    borrow.state().set_callback(callback);
    return none();
  });
}

PyObject* clear_callback(PyObject* self, PyObject*) {
  return call_boundary([&] {
    const Borrow borrow = Borrow::exclusive(self, "clear_callback");
    borrow.state().clear_callback();
    return none();
  });
}

PyObject* add_imu(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    const ImuArguments a = bind_imu_arguments(args, kwargs, "OOOOOOOO:add_imu");
    const Feeding feeding = Feeding::enter(self, "add_imu", kMutablyBorrowed);
    feeding.state().forward_imu(imu_from_arguments(a));
    return none();
  });
}

PyObject* add_imu_ros(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"imu", nullptr};
    PyObject* imu = nullptr;
    parse(args, kwargs, "O:add_imu_ros", names, &imu);
    const Feeding feeding = Feeding::enter(self, "add_imu_ros", kMutablyBorrowed);
    feeding.state().forward_imu(imu_from_ros(imu));
    return none();
  });
}

PyObject* add_odom(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    const OdomArguments a = bind_odom_arguments(args, kwargs, "OOOOO:add_odom");
    const Feeding feeding = Feeding::enter(self, "add_odom", kMutablyBorrowed);
    feeding.state().forward_odom(odom_from_arguments(a));
    return none();
  });
}

PyObject* add_odom_ros(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"odom", nullptr};
    PyObject* odom = nullptr;
    parse(args, kwargs, "O:add_odom_ros", names, &odom);
    const Feeding feeding = Feeding::enter(self, "add_odom_ros", kMutablyBorrowed);
    feeding.state().forward_odom(odom_from_ros(odom));
    return none();
  });
}

// Hands a converted cloud to the handle, in its feeding turn, once its intake has room; the scan
// number the cloud was given. A cloud that finds the intake full, or clouds before it waiting for
// room, waits in their line holding neither its turn nor the handle, so that other threads feed
// the other streams and take results meanwhile; it takes them again to go in.
std::uint64_t feed_cloud(PyObject* self, ostrel_core::PointCloudMessage message, const char* method,
                         std::optional<Feeding>& feeding) {
  HandleState& state = feeding->state();
  if (std::optional<ostrel_core::Place> place = state.intake_place_at_once()) {
    return state.add_pointcloud(std::move(message), std::move(*place));
  }
  // Joined in the turn, so that the clouds go in in the order of their calls; left once this
  // one has gone in, or when its call fails.
  const ostrel_core::TurnLine::Ticket in_line = state.join_intake_line();
  ostrel_core::Place place;
  feeding.reset();
  {
    const FeedingThread waiting(as_handle(self), method, kBorrowed);
    place = state.wait_for_intake_place(in_line, method);
  }
  feeding.emplace(Feeding::enter(self, method, kBorrowed));
  return feeding->state().add_pointcloud(std::move(message), std::move(place));
}

PyObject* add_pointcloud(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"cloud", "timestamp_sec", "timestamp_nanosec", nullptr};
    PyObject* cloud = nullptr;
    PyObject* timestamp_sec = Py_None;
    PyObject* timestamp_nanosec = Py_None;
    parse(args, kwargs, "O|OO:add_pointcloud", names, &cloud, &timestamp_sec, &timestamp_nanosec);
    std::optional<Feeding> feeding(Feeding::enter(self, "add_pointcloud", kBorrowed));
    const CloudStamp stamp = convert_cloud_timestamps(timestamp_sec, timestamp_nanosec);
    PointTimes times;
    ostrel_core::PointCloudMessage message =
        decodable_cloud_input(cloud, stamp, feeding->state().lidar_vendor(), &times);
    const double stamp_seconds = message.stamp();
    const std::size_t points = std::size_t{message.width} * message.height;
    const std::uint64_t scan_id = feed_cloud(self, std::move(message), "add_pointcloud", feeding);
    feeding->state().tell_point_times(scan_id, stamp_seconds, points, times);
    return checked(PyLong_FromUnsignedLongLong(scan_id));
  });
}

PyObject* add_pointcloud2_ros(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"cloud", nullptr};
    PyObject* cloud = nullptr;
    parse(args, kwargs, "O:add_pointcloud2_ros", names, &cloud);
    std::optional<Feeding> feeding(Feeding::enter(self, "add_pointcloud2_ros", kBorrowed));
    ostrel_core::PointCloudMessage message = decodable_ros_cloud(cloud, feeding->state().lidar_vendor());
    return checked(PyLong_FromUnsignedLongLong(feed_cloud(self, std::move(message), "add_pointcloud2_ros", feeding)));
  });
}

PyObject* try_recv(PyObject* self, PyObject*) {
  return call_boundary([&] {
    const Feeding feeding = Feeding::enter(self, "try_recv", kBorrowed);
    return feeding.state().try_recv();
  });
}

PyObject* recv(PyObject* self, PyObject*) {
  return call_boundary([&] {
    HandleObject* h = as_handle(self);
    refuse_forked_copy(h);
    refuse_inside_feeding_call(h, "recv", kBorrowed);
    // The call keeps a reference to the handle for as long as it waits, so the state stays.
    return h->state->recv();
  });
}

PyObject* version(PyObject*, PyObject*) {
  return call_boundary([] { return checked(PyUnicode_FromString(kVersion)); });
}

template <typename F>
PyCFunction method(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

constexpr const char* kHandleDoc =
    "Handle(config_path=None, device_specific_pointcloud2=True)\n--\n\n"
    "Python wrapper for Ostrel handle\n"
    "\n"
    "One odometry pipeline: its own configuration, sensor front end, threads and result queue.\n"
    "Feed it IMU samples, point clouds and (optionally) wheel odometry; take one result\n"
    "dictionary per processed scan with recv(), try_recv() or a callback. Dropping the last\n"
    "reference stops it (waiting at most 0.5 s for a callback that is still running).\n"
    "\n"
    "Handles alive at the same time in one process share one voxel map: each registers its scans\n"
    "against the others' too and inserts its own into it, so their results depend on each other\n"
    "(a warning says so when a handle is created while another is alive). For independent runs,\n"
    "drop a handle (every reference to it) before creating the next: a handle created then\n"
    "starts on a fresh map of its own.\n"
    "\n"
    "Threads: any number of threads may feed a handle at the same time (add_imu(), add_odom(),\n"
    "add_pointcloud() and their ROS forms) and poll it with try_recv(). A call that finds another\n"
    "of these inside the handle waits for it, without the interpreter lock (Ctrl-C ends the wait),\n"
    "and the calls go in in the order in which they came, so that each stream keeps the order of\n"
    "its calls: one thread per sensor gives the results of one thread feeding the same messages.\n"
    "recv() waits without holding the handle: feeding threads go on while another thread waits in\n"
    "it, and their scans' results reach that recv(), each result to one call. set_callback() and\n"
    "clear_callback() take the handle to themselves instead: they raise RuntimeError while a\n"
    "feeding call is inside, so a program that feeds on several threads sets its callback before\n"
    "they start. Python code that runs inside a feeding call (a message's property) must not feed\n"
    "the same handle or wait in its recv(): it raises RuntimeError rather than wait for the call it\n"
    "runs in.\n"
    "\n"
    "When a thread of the handle ends on an error, the handle stops: every later add_*(),\n"
    "recv() and try_recv() raises RuntimeError \"Handle stopped: ...\" with that error, once the\n"
    "results made before it have been received.\n"
    "\n"
    "Arguments:\n"
    "    config_path: None (the embedded default configuration alone) or the path of a user\n"
    "        configuration file, as a str or any os.PathLike; a relative path resolves against the\n"
    "        current directory. The file sets only the keys it changes.\n"
    "    device_specific_pointcloud2: True (default) decodes clouds with the layout of\n"
    "        `lidar.vendor`; False decodes every cloud with the Ouster layout (x, y, z, intensity,\n"
    "        t), whatever the configured vendor. A bool or a NumPy bool.\n"
    "\n"
    "A handle belongs to the process that created it: in a child made by fork() its methods raise\n"
    "RuntimeError.\n"
    "\n"
    "Frames: the IMU frame is the frame of the IMU's readings; `imu.from_lidar_transform` maps\n"
    "lidar coordinates into it. The base frame is the frame of the results; the lidar's pose in it\n"
    "is `output.base_link.from_lidar_transform` (the identity by default, so the base frame is then\n"
    "the lidar frame). The world frame is the base frame at initialisation.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of another type (\"argument 'config_path': ...\").\n"
    "    RuntimeError: \"Failed to load configuration: ...\" (a missing or unreadable file, a\n"
    "        configuration that does not compile or holds a bad value), \"Failed to initialize\n"
    "        Tovara: ...\" (e.g. an IMU calibration file that cannot be read), or the text of any\n"
    "        other start-up failure.";

PyMethodDef handle_methods[] = {
    {"set_callback", method(set_callback), kArgs,
     "set_callback($self, callback)\n--\n\n"
     "Set an odometry callback (async): each result is handed to it as it is computed.\n"
     "\n"
     "- If a callback is set (non-None), odometry results are delivered to the callback from a\n"
     "  background thread and are NOT queued for `try_recv()` / `recv()`.\n"
     "- If callback is None, results are queued and can be consumed via `try_recv()` / `recv()`.\n"
     "\n"
     "Arguments:\n"
     "    callback: a callable taking one positional argument, the result dictionary (see\n"
     "        `recv()`), or None. It runs on the handle's processing thread, with the interpreter\n"
     "        lock held, and the next scan is registered only after it returns. What it returns is\n"
     "        ignored. An exception it raises is logged and delivery goes on with the next result:\n"
     "        the first with its traceback, later ones as a count in lines at most one per\n"
     "        `output.terminal.warning_debounce` (and what no line told, when the handle is\n"
     "        dropped). Setting a callable discards the results still queued; setting None keeps\n"
     "        them. A recv() waiting on another thread then raises, as no result comes to the queue.\n"
     "\n"
     "Returns:\n"
     "    None.\n"
     "\n"
     "Raises:\n"
     "    ValueError: \"callback must be callable or None (got int)\", with the type given.\n"
     "    RuntimeError: \"Already borrowed: ...\" while another thread is inside a method of this\n"
     "        handle, naming it (\"add_imu() is running on this handle, ...\"): set the callback before\n"
     "        threads start feeding (see Handle)."},
    {"clear_callback", clear_callback, METH_NOARGS,
     "clear_callback($self)\n--\n\n"
     "Disable odometry callback (equivalent to `set_callback(None)`).\n"
     "\n"
     "Results from now on are queued for try_recv() / recv(); nothing queued is dropped.\n"
     "\n"
     "Returns:\n"
     "    None.\n"
     "\n"
     "Raises:\n"
     "    RuntimeError: \"Already borrowed: ...\" while another thread is inside a method of this\n"
     "        handle, naming it (\"add_imu() is running on this handle, ...\")."},
    {"add_imu", method(add_imu), kArgs,
     "add_imu($self, timestamp_sec, timestamp_nanosec, orientation, orientation_covariance, angular_velocity, "
     "angular_velocity_covariance, linear_acceleration, linear_acceleration_covariance)\n--\n\n"
     "Add an IMU message\n"
     "\n"
     "The samples of the first `imu.initial_setup` seconds (0.5 s by default), counted from the\n"
     "earliest stamp, are held back and initialise the filter (gyroscope bias, direction of gravity):\n"
     "the sensor must be at rest then. Every later sample goes to the front end. A scan is processed\n"
     "once a sample later than its last point has arrived. A sample with a non-finite reading or one\n"
     "beyond the range of any IMU is skipped with a logged warning, not raised.\n"
     "\n"
     "Arguments:\n"
     "    timestamp_sec: int, whole seconds of the sample's time (signed 32-bit).\n"
     "    timestamp_nanosec: int, nanoseconds part of the sample's time, 0 to 999999999.\n"
     "    orientation: 4 numbers, a quaternion in the order w, x, y, z (ROS messages and SciPy\n"
     "        write x, y, z, w). Accepted but not used by the odometry.\n"
     "    orientation_covariance: 9 numbers (3x3). Accepted but not used.\n"
     "    angular_velocity: 3 numbers, rad/s, x, y, z in the IMU frame.\n"
     "    angular_velocity_covariance: 9 numbers (3x3). Accepted but not used: the filter's noise\n"
     "        comes from the `imu.covariance_*` keys.\n"
     "    linear_acceleration: 3 numbers, m/s², x, y, z in the IMU frame: the specific force,\n"
     "        gravity included (a sensor at rest reads about +9.81 upwards).\n"
     "    linear_acceleration_covariance: 9 numbers (3x3). Accepted but not used.\n"
     "    Each sequence may be a list, a tuple, a NumPy array or any sequence of numbers.\n"
     "\n"
     "Returns:\n"
     "    None.\n"
     "\n"
     "Raises:\n"
     "    TypeError: a value of the wrong type (\"argument 'angular_velocity': ...\").\n"
     "    ValueError: a sequence of the wrong length, naming the argument and what it holds\n"
     "        (\"expected a sequence of length 9 (got 3) for orientation_covariance: the 3x3\n"
     "        covariance as 9 values, row by row\"); timestamp_nanosec of 1000000000 or more.\n"
     "    OverflowError: timestamp_sec outside the signed 32-bit range, asking about the unit\n"
     "        (\"timestamp_sec 1700000000123 is out of range: is it in milliseconds? ...\"); a\n"
     "        negative timestamp_nanosec.\n"
     "    RuntimeError: \"Already mutably borrowed: ...\" when called from Python code running inside\n"
     "        another feeding call on the same thread (a property), or while set_callback() or\n"
     "        clear_callback() runs on another thread. A feeding call of another thread is waited\n"
     "        for instead, and a recv() waiting on another thread holds nothing up (see Handle).\n"
     "    RuntimeError: \"Handle stopped: ...\" with the error that ended a thread of this handle\n"
     "        (see Handle)."},
    {"add_imu_ros", method(add_imu_ros), kArgs,
     "add_imu_ros($self, imu)\n--\n\n"
     "Add a ROS2 `sensor_msgs/msg/Imu` Python object directly.\n"
     "\n"
     "Works with messages coming from `mcap_ros2` or `rclpy`.\n"
     "\n"
     "The object is read through its attributes only: `header.stamp.sec`, `header.stamp.nanosec`,\n"
     "`header.frame_id` (must be a str; not used), `orientation` (w, x, y, z),\n"
     "`angular_velocity` (x, y, z), `linear_acceleration` (x, y, z) and the three covariances.\n"
     "Units, frames and use are those of add_imu().\n"
     "\n"
     "Arguments:\n"
     "    imu: the message object.\n"
     "\n"
     "Returns:\n"
     "    None.\n"
     "\n"
     "Raises:\n"
     "    AttributeError: a missing attribute.\n"
     "    TypeError: a value of the wrong type, naming its attribute (\"orientation.w: 'str'\n"
     "        object cannot be converted to 'float'\").\n"
     "    ValueError: \"orientation_covariance must have 9 elements (got 3): ...\" (likewise\n"
     "        angular_velocity_covariance, linear_acceleration_covariance); a\n"
     "        header.stamp.nanosec of 1000000000 or more.\n"
     "    OverflowError: header.stamp.sec outside the signed 32-bit range; a negative\n"
     "        header.stamp.nanosec.\n"
     "    RuntimeError: \"Already mutably borrowed: ...\" when called from Python code running inside\n"
     "        another feeding call on the same thread (a property), or while set_callback() or\n"
     "        clear_callback() runs on another thread. A feeding call of another thread is waited\n"
     "        for instead, and a recv() waiting on another thread holds nothing up (see Handle).\n"
     "    RuntimeError: \"Handle stopped: ...\" with the error that ended a thread of this handle\n"
     "        (see Handle)."},
    {"add_odom", method(add_odom), kArgs,
     "add_odom($self, timestamp_sec, timestamp_nanosec, twist_linear, twist_angular, twist_covariance)\n--\n\n"
     "Add an odometry message\n"
     "\n"
     "Wheel odometry is optional. Each sample is applied with the scan whose time span holds its\n"
     "stamp and corrects the filter's velocity. It is compared with the velocity of the base\n"
     "origin that the estimate predicts (the IMU's velocity plus the turn of the lever arm from\n"
     "the IMU to the base origin) along the axes of the base frame that `wheel.kinematic_model`\n"
     "observes: all three with Full3D, forward and lateral with Holonomic2D, forward alone with\n"
     "Differential and Ackermann. A sample older than the filter's time is skipped with a logged\n"
     "warning; one that the motion contradicts is rejected with a logged warning.\n"
     "\n"
     "Arguments:\n"
     "    timestamp_sec: int, whole seconds of the sample's time (signed 32-bit).\n"
     "    timestamp_nanosec: int, nanoseconds part of the sample's time, 0 to 999999999.\n"
     "    twist_linear: 3 numbers, m/s, the linear velocity x, y, z of the base frame's origin,\n"
     "        along its axes (the frame of `output.base_link.from_lidar_transform`).\n"
     "    twist_angular: 3 numbers, rad/s. Accepted but not used.\n"
     "    twist_covariance: 36 numbers, the 6x6 covariance row by row over linear x, y, z, angular\n"
     "        x, y, z. Unless `wheel.covariance` is set, the largest of the linear-velocity\n"
     "        variances (elements 0, 7 and 14, at least 0.001) weighs the sample.\n"
     "\n"
     "Returns:\n"
     "    None.\n"
     "\n"
     "Raises:\n"
     "    TypeError: a value of the wrong type (\"argument 'twist_linear': ...\").\n"
     "    ValueError: a sequence of the wrong length, naming the argument and what it holds\n"
     "        (\"expected a sequence of length 36 (got 6) for twist_covariance: the 6x6 covariance\n"
     "        as 36 values, row by row ...\"); timestamp_nanosec of 1000000000 or more.\n"
     "    OverflowError: timestamp_sec outside the signed 32-bit range, asking about the unit;\n"
     "        a negative timestamp_nanosec.\n"
     "    RuntimeError: \"Already mutably borrowed: ...\" when called from Python code running inside\n"
     "        another feeding call on the same thread (a property), or while set_callback() or\n"
     "        clear_callback() runs on another thread. A feeding call of another thread is waited\n"
     "        for instead, and a recv() waiting on another thread holds nothing up (see Handle).\n"
     "    RuntimeError: \"Handle stopped: ...\" with the error that ended a thread of this handle\n"
     "        (see Handle)."},
    {"add_odom_ros", method(add_odom_ros), kArgs,
     "add_odom_ros($self, odom)\n--\n\n"
     "Add a ROS2 `nav_msgs/msg/Odometry` Python object directly.\n"
     "\n"
     "Only uses `header.stamp` and `twist` fields.\n"
     "\n"
     "Read through attributes: `header.stamp.sec`, `header.stamp.nanosec`, `header.frame_id` (must be\n"
     "a str; not used), `twist.twist.linear` and `twist.twist.angular` (x, y, z) and\n"
     "`twist.covariance` (36 numbers). Units, frames and use are those of add_odom().\n"
     "\n"
     "Arguments:\n"
     "    odom: the message object; its pose is never read.\n"
     "\n"
     "Returns:\n"
     "    None.\n"
     "\n"
     "Raises:\n"
     "    AttributeError: a missing attribute.\n"
     "    TypeError: a value of the wrong type, naming its attribute (\"twist.twist.linear.x: ...\").\n"
     "    ValueError: \"twist.covariance must have 36 elements (got 6): ...\"; a header.stamp.nanosec of\n"
     "        1000000000 or more.\n"
     "    OverflowError: header.stamp.sec outside the signed 32-bit range; a negative\n"
     "        header.stamp.nanosec.\n"
     "    RuntimeError: \"Already mutably borrowed: ...\" when called from Python code running inside\n"
     "        another feeding call on the same thread (a property), or while set_callback() or\n"
     "        clear_callback() runs on another thread. A feeding call of another thread is waited\n"
     "        for instead, and a recv() waiting on another thread holds nothing up (see Handle).\n"
     "    RuntimeError: \"Handle stopped: ...\" with the error that ended a thread of this handle\n"
     "        (see Handle)."},
    {"add_pointcloud", method(add_pointcloud), kArgs,
     "add_pointcloud($self, cloud, timestamp_sec=None, timestamp_nanosec=None)\n--\n\n"
     "Add a point cloud\n"
     "\n"
     "Accepts multiple input formats:\n"
     "1. PointCloud2 dict (ROS2 format)\n"
     "2. Numpy array (Nx4/Nx5)\n"
     "   - Nx4: [x, y, z, t] where `t` is the point's time in nanoseconds after the header timestamp,\n"
     "     read from the float32 array like x, y, z and truncated to whole nanoseconds (0 to 4294967295)\n"
     "   - Nx5: [x, y, z, intensity, t]\n"
     "3. List of points with the same shapes as above\n"
     "Points without times (Nx3 [x, y, z], 3 numbers) are refused: a scan is the time span of its\n"
     "points.\n"
     "\n"
     "Timestamp semantics:\n"
     "- For dict/ROS2 PointCloud2: uses `header.stamp` as the scan reference time.\n"
     "- For numpy/list inputs: you must provide `timestamp_sec`/`timestamp_nanosec` which become the\n"
     "  scan header timestamp (absolute), and the per-point `t` values are interpreted as\n"
     "  nanoseconds offset relative to that header time.\n"
     "\n"
     "Arguments:\n"
     "    cloud: one of\n"
     "        - a dict in the PointCloud2 shape: `header` (with `stamp.sec`, `stamp.nanosec`; its\n"
     "          frame_id is not read), `height`, `width`, `fields` (a list of dicts with `name`,\n"
     "          `offset`, `datatype` and optionally `count`, 1 when absent), `is_bigendian` and\n"
     "          `is_dense` (bool or NumPy bool), `point_step`, `row_step`, `data` (bytes,\n"
     "          bytearray or a sequence of ints 0..255). The points are decoded with the\n"
     "          configured vendor's layout (see Handle), each field it reads as its `datatype`\n"
     "          declares, one value (count 1) each: x, y, z FLOAT32 (7) or FLOAT64 (8); intensity\n"
     "          UINT8 (2), UINT16 (4), UINT32 (6), FLOAT32 or FLOAT64; point times in the layout's\n"
     "          own datatype, or `t` (Ouster, Livox: UINT32 nanoseconds after the stamp) as\n"
     "          FLOAT32 or FLOAT64 seconds after the stamp, and Velodyne's `time` (FLOAT32\n"
     "          seconds) as FLOAT64 seconds or UINT32 nanoseconds. Other fields are not read.\n"
     "        - a two-dimensional float32 NumPy array of N > 0 rows of 4 or 5 columns (any\n"
     "          strides), x, y, z in metres in the lidar frame; t in nanoseconds after the header\n"
     "          stamp, truncated to an integer (negative and NaN give 0, the largest is 4294967295).\n"
     "        - a list of N lists of 4 or 5 numbers, read as the array.\n"
     "        Arrays and lists are built in the Ouster layout (x, y, z, intensity, t); a handle\n"
     "        configured for another vendor needs device_specific_pointcloud2=False. A cloud whose\n"
     "        points all have t = 0 has no time span and yields no result; a negative t is read as\n"
     "        0 (the header stamp is the scan's start), with a logged warning.\n"
     "    timestamp_sec: int, whole seconds of the header stamp (signed 32-bit); required for\n"
     "        arrays and lists. A dict carries its own stamp in header.stamp: given with a dict,\n"
     "        the argument is refused (None counts as not given).\n"
     "    timestamp_nanosec: int, nanoseconds part of the header stamp, 0 to 999999999; required\n"
     "        for arrays and lists, refused with a dict.\n"
     "A header stamp of 0 s 0 ns looks unset and is told with a warning (unless the IMU's stamps\n"
     "also lie within 10 s of 0, as a simulation's clock may).\n"
     "\n"
     "When the handle already holds 30 clouds that need nothing more from the caller (about 3 s\n"
     "of a 10 Hz lidar: queued, being filtered, or scans whose IMU samples are all in, until\n"
     "registration takes them), the call waits for room, without the interpreter lock and\n"
     "without holding the handle: other threads may feed IMU and odometry and take results\n"
     "meanwhile. Clouds that wait go in in the order of their calls. Scans still waiting for\n"
     "their IMU or odometry samples do not count. A live feed that the handle keeps up with\n"
     "never waits. A call that finds another thread's feeding call inside the handle waits for it\n"
     "(see Handle).\n"
     "\n"
     "Returns:\n"
     "    int: the scan number, which the scan's result carries as `scan_id`. One counter serves\n"
     "    every handle of the process: the first cloud gets 1. A call that raises uses none.\n"
     "\n"
     "Raises:\n"
     "    ValueError: a cloud of another form\n"
     "        (\"cloud must be a PointCloud2 dict, numpy array (Nx4/Nx5), or list of points\");\n"
     "        an array of another dtype (float32 is needed) or of other than two dimensions; a\n"
     "        missing timestamp for an array or a list; a wrong column count; points without\n"
     "        times (Nx3 or 3 numbers); an empty list or array; rows of different lengths; a\n"
     "        dict without one of its keys (\"Missing 'data' field\"); a dict whose points cannot\n"
     "        be decoded with the configured vendor's layout (data shorter than declared, a\n"
     "        needed field missing, a field of a datatype or count the layout does not take,\n"
     "        naming the field, its datatype and those the layout takes); a nanoseconds value of\n"
     "        1000000000 or more; timestamp_sec or timestamp_nanosec given with a dict, saying\n"
     "        that its header.stamp counts.\n"
     "    KeyError: in a dict, a header without `stamp`, a stamp without `sec` or `nanosec`, a\n"
     "        field entry without `name`, `offset` or `datatype`.\n"
     "    TypeError: a value of the wrong type (\"argument 'timestamp_sec': ...\").\n"
     "    OverflowError: an integer out of its range (a negative nanoseconds value among them).\n"
     "    RuntimeError: \"Already borrowed: ...\" when called from Python code running inside\n"
     "        another feeding call on the same thread (a property), or while set_callback() or\n"
     "        clear_callback() runs on another thread. A feeding call of another thread is waited\n"
     "        for instead, and a recv() waiting on another thread holds nothing up (see Handle).\n"
     "    RuntimeError: \"Handle stopped: ...\" with the error that ended a thread of this handle\n"
     "        (see Handle), also while the call waits for room.\n"
     "    RuntimeError: inside this handle's callback, when the handle is full: the callback's\n"
     "        thread is the one that makes room, so it cannot wait.\n"
     "    KeyboardInterrupt: Ctrl-C (or another signal handler's exception) while the call waits\n"
     "        for room or for another thread's call; the cloud is not taken and uses no scan\n"
     "        number."},
    {"add_pointcloud2_ros", method(add_pointcloud2_ros), kArgs,
     "add_pointcloud2_ros($self, cloud)\n--\n\n"
     "Add a ROS2 `sensor_msgs/msg/PointCloud2` Python object directly.\n"
     "\n"
     "Read through attributes: `header.stamp.sec`, `header.stamp.nanosec`, `header.frame_id` (the\n"
     "result's frame_id unless `output.base_link.frame_id` is set), `height`, `width`, `fields`\n"
     "(a list of objects with `name`, `offset`, `datatype` and `count`, 1 when absent),\n"
     "`is_bigendian`, `point_step`, `row_step`, `is_dense` and `data`. The points are decoded as\n"
     "for a PointCloud2 dict given to add_pointcloud(), each field as its datatype declares, and\n"
     "the call waits for room, and for another thread's feeding call, as add_pointcloud() does.\n"
     "\n"
     "Arguments:\n"
     "    cloud: the message object.\n"
     "\n"
     "Returns:\n"
     "    int: the scan number, as add_pointcloud() returns it.\n"
     "\n"
     "Raises:\n"
     "    AttributeError: a missing attribute.\n"
     "    TypeError: a value of the wrong type.\n"
     "    ValueError: a cloud whose points cannot be decoded with the configured vendor's layout\n"
     "        (data shorter than declared, a needed field missing, a size that overflows, a field\n"
     "        of a datatype or count the layout does not take), naming the fields needed and\n"
     "        present; a header.stamp.nanosec of 1000000000 or more.\n"
     "    OverflowError: an integer out of its range.\n"
     "    RuntimeError: \"Already borrowed: ...\" when called from Python code running inside\n"
     "        another feeding call on the same thread (a property), or while set_callback() or\n"
     "        clear_callback() runs on another thread. A feeding call of another thread is waited\n"
     "        for instead, and a recv() waiting on another thread holds nothing up (see Handle).\n"
     "    RuntimeError: \"Handle stopped: ...\" with the error that ended a thread of this handle\n"
     "        (see Handle); inside this handle's callback, when the handle is full.\n"
     "    KeyboardInterrupt: Ctrl-C while the call waits for room or for another thread's call."},
    {"try_recv", try_recv, METH_NOARGS,
     "try_recv($self)\n--\n\n"
     "Try to receive odometry (non-blocking)\n"
     "\n"
     "Returns at once, whether or not a result is ready: the way to read results where the feed\n"
     "cannot promise that each scan's result comes (see recv()). While another thread's feeding\n"
     "call is inside the handle it first waits for that call to end (see Handle).\n"
     "\n"
     "Returns:\n"
     "    dict or None: the oldest queued result (see recv() for its keys), or None when none is\n"
     "    queued.\n"
     "\n"
     "Raises:\n"
     "    RuntimeError: with a callback set,\n"
     "        \"Callback is set; try_recv() unavailable. Use callback API or clear_callback() first.\";\n"
     "        \"Handle stopped: ...\" with the error that ended a thread of this handle, once the\n"
     "        results made before it have been received;\n"
     "        \"Channel disconnected\" once the processing thread has ended and the queue is empty;\n"
     "        \"Already borrowed: ...\" inside another feeding call on the same thread (a property),\n"
     "        or while set_callback() or clear_callback() runs on another thread (a feeding call\n"
     "        of another thread is waited for instead, see Handle)."},
    {"recv", recv, METH_NOARGS,
     "recv($self)\n--\n\n"
     "Blocking receive odometry\n"
     "\n"
     "Waits, without the interpreter lock and without a deadline, for the next result: whichever\n"
     "scan it is, not a given scan's. Scans give no result when\n"
     "- they end before the IMU start-up window closes: the IMU samples of the first\n"
     "  `imu.initial_setup` seconds initialise the filter and go into no scan, so only the first\n"
     "  `preprocessing.initial_scan_accumulate` scans answer (with the start) until the first IMU\n"
     "  sample after the window; told at warn the first time, as such scans are given;\n"
     "- they are dropped: a cloud whose points, stamp or times cannot be used, or with no IMU\n"
     "  sample before the end of its span (each drop is told with its cause).\n"
     "Any other scan's result comes once an IMU sample stamped later than its last point has been\n"
     "given (and, once odometry is fed, an odometry sample; when its stamp jumped, the next cloud).\n"
     "So a program that waits for each scan's result before it feeds on waits for ever at a scan\n"
     "that gives none. Read such a feed with try_recv() and the scan numbers that add_pointcloud()\n"
     "returns, or have every result handed to a callback:\n"
     "\n"
     "    scan_id = handle.add_pointcloud(cloud)\n"
     "    while (result := handle.try_recv()) is not None:  # every result ready now\n"
     "        use(result)  # result[\"scan_id\"] == scan_id: this scan's\n"
     "\n"
     "    handle.set_callback(use)  # every later result, on the handle's processing thread\n"
     "\n"
     "Once the handle has worked through everything given to it and stood idle for a second, a\n"
     "warning says that no result can come without more input, with what was given last; the wait\n"
     "goes on, for another thread may feed. recv() holds nothing while it waits: other threads feed\n"
     "the handle meanwhile (a thread per sensor and one in recv()), and their scans' results reach\n"
     "the waiting recv(), each result to one call. A signal handler's exception (KeyboardInterrupt\n"
     "on Ctrl-C) ends the wait; no result is lost.\n"
     "\n"
     "Returns:\n"
     "    dict: the oldest queued result.\n"
     "\n"
     "The result dictionary of one scan:\n"
     "    timestamp_sec (int), timestamp_nanosec (int), timestamp (float, seconds): the time of\n"
     "        the pose, the end of the scan's span (header stamp plus the last kept point's time).\n"
     "    frame_id (str): `output.base_link.frame_id` when set, else the cloud's frame id (empty\n"
     "        for dicts, arrays and lists).\n"
     "    position (3 floats, metres) and orientation (4 floats, a unit quaternion in the order w,\n"
     "        x, y, z, where ROS and SciPy write x, y, z, w): the pose of the base frame in the\n"
     "        world frame. q and -q are the same rotation, and the sign is not kept continuous:\n"
     "        consecutive results may flip all four signs (the start is [-1, 0, 0, 0] with the\n"
     "        default transforms). Negate q when its dot product with the previous one is\n"
     "        negative before interpolating or plotting the components.\n"
     "    pose_covariance (36 floats): 6x6 row by row over position x, y, z then rotation x, y,\n"
     "        z: the uncertainty of the IMU's pose (not the base's), both in world axes: the\n"
     "        IMU origin's position (m^2) and the attitude error as a small rotation about the\n"
     "        world axes (rad^2), with their cross terms.\n"
     "    linear_velocity (3 floats, m/s): the velocity of the base frame's origin, in the base\n"
     "        frame.\n"
     "    angular_velocity (3 floats, rad/s): the scan's last IMU rate, in the base frame.\n"
     "    twist_covariance (36 floats): 6x6 row by row over linear x, y, z then angular x, y, z.\n"
     "        Linear block: the uncertainty of the IMU's velocity (m^2/s^2), which linear_velocity\n"
     "        carries to the base origin, in IMU axes; in base axes it is R C R^T with\n"
     "        R = R_bl R_il^T, R_bl and R_il the rotations of output.base_link.from_lidar_transform\n"
     "        and imu.from_lidar_transform. Angular block: imu.covariance_gyroscope plus\n"
     "        imu.covariance_gyroscope_bias on its diagonal (rad^2/s^2), a constant. The blocks\n"
     "        between them are zero.\n"
     "    points (NumPy float64 array, N x 4): x, y, z in metres and intensity, in the lidar frame\n"
     "        at the end of the scan; empty, shape (0, 4), for the first\n"
     "        `preprocessing.initial_scan_accumulate` scans, which only build the map.\n"
     "    scan_id (int): the number add_pointcloud() returned for the scan.\n"
     "The results of the scans that only build the map give the start of the run, where they\n"
     "went into the map: the base at the world origin, at rest, with the initial covariances.\n"
     "\n"
     "Raises:\n"
     "    RuntimeError: with a callback set, also one set by another thread while it waits,\n"
     "        \"Callback is set; recv() unavailable. Use callback API or clear_callback() first.\";\n"
     "        \"Handle stopped: ...\" with the error that ended a thread of this handle, once the\n"
     "        results made before it have been received;\n"
     "        \"Channel disconnected\" once the processing thread has ended and the queue is empty;\n"
     "        when called on the handle's processing thread (in a callback that cleared the\n"
     "        callback), which would wait for itself (use try_recv() there); \"Already borrowed:\n"
     "        ...\" when called from Python code running inside a feeding call on the same thread (a\n"
     "        property), which would wait for the call it runs in."},
    {"version", version, METH_NOARGS | METH_STATIC,
     "version()\n--\n\n"
     "Get version\n"
     "\n"
     "Returns:\n"
     "    str: the module's version, as `ostrel.__version__`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot handle_slots[] = {
    {Py_tp_doc, const_cast<char*>(kHandleDoc)},
    {Py_tp_new, reinterpret_cast<void*>(handle_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(handle_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(handle_clear)},
    {Py_tp_methods, handle_methods},
    {0, nullptr},
};

PyType_Spec handle_spec = {
    "ostrel.Handle",
    sizeof(HandleObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    handle_slots,
};

}  // namespace

HandleState* handle_state(PyObject* object) {
  if (PyType_GetSlot(Py_TYPE(object), Py_tp_dealloc) != reinterpret_cast<void*>(handle_dealloc)) return nullptr;
  return as_handle(object)->state.get();
}

PyObject* create_handle_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &handle_spec, nullptr);
}

}  // namespace ostrel_py
