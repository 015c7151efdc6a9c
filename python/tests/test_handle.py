"""The module, the Handle class, its start-up with every configuration failure, and the access
rule of its methods."""

import os
import pathlib
import threading
import time

import numpy as np
import pytest

import ostrel
from ostrel_testkit import ROOM_CONFIG, StaticRoomFeed, run_python, write_config

METHODS = ["set_callback", "clear_callback", "add_imu", "add_imu_ros", "add_odom", "add_odom_ros",
           "add_pointcloud", "add_pointcloud2_ros", "try_recv", "recv", "version"]

SIGNATURES = {
    "set_callback": "($self, callback)",
    "clear_callback": "($self)",
    "add_imu": "($self, timestamp_sec, timestamp_nanosec, orientation, orientation_covariance, angular_velocity, "
               "angular_velocity_covariance, linear_acceleration, linear_acceleration_covariance)",
    "add_imu_ros": "($self, imu)",
    "add_odom": "($self, timestamp_sec, timestamp_nanosec, twist_linear, twist_angular, twist_covariance)",
    "add_odom_ros": "($self, odom)",
    "add_pointcloud": "($self, cloud, timestamp_sec=None, timestamp_nanosec=None)",
    "add_pointcloud2_ros": "($self, cloud)",
    "try_recv": "($self)",
    "recv": "($self)",
    "version": "()",
}

DOCS = {
    "set_callback": "Set an odometry callback (async): each result is handed to it as it is computed.\n\n"
                    "- If a callback is set (non-None), odometry results are delivered to the callback from a\n"
                    "  background thread and are NOT queued for `try_recv()` / `recv()`.\n"
                    "- If callback is None, results are queued and can be consumed via `try_recv()` / `recv()`.",
    "clear_callback": "Disable odometry callback (equivalent to `set_callback(None)`).",
    "add_imu": "Add an IMU message",
    "add_imu_ros": "Add a ROS2 `sensor_msgs/msg/Imu` Python object directly.\n\n"
                   "Works with messages coming from `mcap_ros2` or `rclpy`.",
    "add_odom": "Add an odometry message",
    "add_odom_ros": "Add a ROS2 `nav_msgs/msg/Odometry` Python object directly.\n\n"
                    "Only uses `header.stamp` and `twist` fields.",
    "add_pointcloud": "Add a point cloud\n\n"
                      "Accepts multiple input formats:\n"
                      "1. PointCloud2 dict (ROS2 format)\n"
                      "2. Numpy array (Nx4/Nx5)\n"
                      "   - Nx4: [x, y, z, t] where `t` is the point's time in nanoseconds after the header timestamp,\n"
                      "     read from the float32 array like x, y, z and truncated to whole nanoseconds (0 to 4294967295)\n"
                      "   - Nx5: [x, y, z, intensity, t]\n"
                      "3. List of points with the same shapes as above\n"
                      "Points without times (Nx3 [x, y, z], 3 numbers) are refused: a scan is the time span of its\n"
                      "points.\n\n"
                      "Timestamp semantics:\n"
                      "- For dict/ROS2 PointCloud2: uses `header.stamp` as the scan reference time.\n"
                      "- For numpy/list inputs: you must provide `timestamp_sec`/`timestamp_nanosec` which become the\n"
                      "  scan header timestamp (absolute), and the per-point `t` values are interpreted as\n"
                      "  nanoseconds offset relative to that header time.",
    "add_pointcloud2_ros": "Add a ROS2 `sensor_msgs/msg/PointCloud2` Python object directly.",
    "try_recv": "Try to receive odometry (non-blocking)",
    "recv": "Blocking receive odometry",
    "version": "Get version",
}


@pytest.fixture
def room_config(tmp_path):
    return write_config(tmp_path, ROOM_CONFIG)


# ---- module and class ------------------------------------------------------------------------

def test_module_attributes():
    assert ostrel.__version__ == "0.0.4"
    # One paragraph on what the module is, leading to the class that does the work.
    assert "\n\n" not in ostrel.__doc__ and "Handle" in ostrel.__doc__ and "w, x, y, z" in ostrel.__doc__
    assert ostrel.Handle.__module__ == "ostrel"
    assert ostrel.Handle.__doc__.startswith("Python wrapper for Ostrel handle\n\n")
    assert ostrel.Handle.__text_signature__ == "(config_path=None, device_specific_pointcloud2=True)"


def test_methods_in_order_with_signatures_and_docs():
    listed = [name for name in vars(ostrel.Handle) if not name.startswith("__")]
    assert listed == METHODS
    for name in METHODS:
        method = getattr(ostrel.Handle, name)
        assert method.__text_signature__ == SIGNATURES[name], name
        # The help goes on with the arguments, the result and the errors.
        assert method.__doc__.startswith(DOCS[name] + "\n\n"), name


def test_version_on_class_and_instance():
    assert ostrel.Handle.version() == "0.0.4"
    h = ostrel.Handle()
    assert h.version() == "0.0.4"
    with pytest.raises(TypeError):
        ostrel.Handle.version(1)


def test_parameterless_methods_take_no_arguments():
    h = ostrel.Handle()
    for name in ["clear_callback", "try_recv", "recv"]:
        with pytest.raises(TypeError):
            getattr(h, name)(1)


# ---- start-up ------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((None, True), {}),
    ((None,), {"device_specific_pointcloud2": False}),
    ((), {"config_path": None, "device_specific_pointcloud2": np.bool_(True)}),
])
def test_construction_forms(args, kwargs):
    h = ostrel.Handle(*args, **kwargs)
    assert h.try_recv() is None


class FsPath:
    """A path object of its own, whose __fspath__ gives `name` (str, bytes or anything else)."""

    def __init__(self, name):
        self.name = name

    def __fspath__(self):
        return self.name


@pytest.mark.parametrize("kwargs, argument", [
    ({"config_path": b"x.vimble"}, "config_path"),
    ({"config_path": FsPath(3)}, "config_path"),
    ({"config_path": 3}, "config_path"),
    ({"device_specific_pointcloud2": 1}, "device_specific_pointcloud2"),
    ({"device_specific_pointcloud2": "yes"}, "device_specific_pointcloud2"),
])
def test_argument_types(kwargs, argument):
    with pytest.raises(TypeError) as raised:
        ostrel.Handle(**kwargs)
    assert str(raised.value).startswith(f"argument '{argument}': ")


def test_unknown_and_surplus_arguments():
    with pytest.raises(TypeError):
        ostrel.Handle(None, True, 3)
    with pytest.raises(TypeError):
        ostrel.Handle(config=None)


def test_missing_config_file(tmp_path):
    path = str(tmp_path / "missing" / "config.vimble")
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(path)
    assert str(raised.value) == f"Failed to load configuration: Configuration file not found: {path}"


@pytest.mark.parametrize("as_path", [str, pathlib.Path, lambda p: FsPath(os.fsencode(p))],
                         ids=["str", "Path", "bytes_path_object"])
def test_path_objects_name_the_file_as_a_str_does(tmp_path, as_path):
    bad = tmp_path / "bad.vimble"
    bad.write_text("lidar.vendor = Toaster\n")
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(as_path(bad))  # read: its bad key is the loader's complaint
    assert str(raised.value).startswith("Failed to load configuration: Failed to build configuration: ")
    missing = tmp_path / "missing.vimble"
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(as_path(missing))
    assert str(raised.value) == f"Failed to load configuration: Configuration file not found: {missing}"
    good = tmp_path / "room.vimble"
    good.write_text(ROOM_CONFIG)
    assert ostrel.Handle(config_path=as_path(good)).try_recv() is None


def test_path_with_a_nul_names_no_file(tmp_path):
    # The part before the NUL is a valid configuration: it must be neither loaded nor named alone.
    path = write_config(tmp_path, ROOM_CONFIG) + "\0.vimble"
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(path)
    assert str(raised.value) == f"Failed to load configuration: Configuration file not found: {path}"


UNDECODABLE = os.fsdecode(b"caf\xe9.vimble")  # as os.listdir gives a name that is not UTF-8


@pytest.mark.parametrize("exists, message", [
    # The file is read: its bad key is the loader's complaint.
    (True, "Failed to load configuration: Failed to build configuration: "),
    (False, f"Failed to load configuration: Configuration file not found: {UNDECODABLE}"),
])
def test_path_in_the_filesystem_encoding(tmp_path, monkeypatch, exists, message):
    monkeypatch.chdir(tmp_path)
    if exists:
        with open(UNDECODABLE, "w") as f:  # what Python's open() accepts, the handle accepts too
            f.write("lidar.vendor = Toaster\n")
        assert UNDECODABLE in os.listdir(".")
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(UNDECODABLE)
    assert str(raised.value).startswith(message)


def test_relative_path_is_reported_as_passed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle("nope.vimble")
    assert str(raised.value) == "Failed to load configuration: Configuration file not found: nope.vimble"
    (tmp_path / "here.vimble").write_text(ROOM_CONFIG)
    ostrel.Handle("here.vimble")  # resolves against the working directory


def test_directory_as_config(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(str(tmp_path))
    assert str(raised.value) == (f"Failed to load configuration: Failed to compile user config {tmp_path}: "
                                 f"File is a directory: {tmp_path}")


def test_config_that_is_not_a_regular_file(tmp_path):
    # A FIFO without writer would block the start-up for ever, /dev/zero would fill memory:
    # both are tried in a separate interpreter that a timeout ends.
    fifo = tmp_path / "fifo.vimble"
    os.mkfifo(fifo)
    (tmp_path / "main.vimble").write_text("= ./fifo.vimble\n")
    completed = run_python(f"""
import ostrel
for path in [{str(fifo)!r}, "/dev/zero", {str(tmp_path / "main.vimble")!r}]:
    try:
        ostrel.Handle(path)
        print("started")
    except RuntimeError as error:
        print(error)
""")
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.splitlines() == [
        f"Failed to load configuration: Failed to compile user config {fifo}: File is not a regular file: {fifo}",
        "Failed to load configuration: Failed to compile user config /dev/zero: File is not a regular file: /dev/zero",
        f"Failed to load configuration: Failed to compile user config {tmp_path / 'main.vimble'}: "
        f"File is not a regular file: {tmp_path}/./fifo.vimble",
    ]


def test_config_that_does_not_parse(tmp_path, capfd):
    path = write_config(tmp_path, "registration {\n  max_iter = \n")
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(path)
    assert str(raised.value) == (f"Failed to load configuration: Failed to compile user config {path}: "
                                 f"Could not parse vimble code. {path}:2:14: found '\\n' expected something else, '..', "
                                 "or '('")
    assert capfd.readouterr().err  # the parse report


@pytest.mark.parametrize("text", ["lidar.vendor = Toaster\n", "registration.max_iter = 2.5\n"])
def test_config_the_loader_refuses(tmp_path, text):
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(write_config(tmp_path, text))
    assert str(raised.value).startswith("Failed to load configuration: Failed to build configuration: ")


def test_vendor_word_is_checked_even_when_forced(tmp_path):
    with pytest.raises(RuntimeError, match="Failed to build configuration"):
        ostrel.Handle(write_config(tmp_path, "lidar.vendor = Toaster\n"), False)


def test_front_end_that_cannot_start(tmp_path):
    path = write_config(tmp_path, 'imu.calibration.parameter_file = "./no_such_calibration.yaml"\n')
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(path)
    assert str(raised.value).startswith("Failed to initialize Tovara: ")
    assert "no_such_calibration.yaml" in str(raised.value)


def test_failed_start_up_leaves_no_threads():
    completed = run_python("""
import os, pathlib, tempfile, time, ostrel
def threads():
    return len(os.listdir("/proc/self/task"))
ostrel.Handle()  # starts the process-wide worker pool, then shuts down
time.sleep(0.5)
before = threads()
d = pathlib.Path(tempfile.mkdtemp())
(d / "calibration.vimble").write_text('imu.calibration.parameter_file = "./missing.yaml"\\n')
(d / "vendor.vimble").write_text("lidar.vendor = Toaster\\n")
for name in ["calibration.vimble", "vendor.vimble"] * 3:
    try:
        ostrel.Handle(str(d / name))
    except RuntimeError:
        pass
time.sleep(0.5)
print("threads", before, threads())
""")
    assert completed.returncode == 0, completed.stderr
    _, before, after = completed.stdout.split()
    assert before == after


def test_dropping_a_fresh_handle_is_quiet():
    completed = run_python("import ostrel\nfor _ in range(5):\n    ostrel.Handle()\nprint('done')\n")
    assert completed.returncode == 0, completed.stderr
    assert "ERROR" not in completed.stderr


# ---- the access rule ---------------------------------------------------------------------------------

CALLS = {
    "set_callback": (lambda h: h.set_callback(5), ValueError),
    "clear_callback": (lambda h: h.clear_callback(), None),
    "add_pointcloud": (lambda h: h.add_pointcloud(np.zeros((1, 3), dtype=np.float32), timestamp_sec=1.5), TypeError),
    "add_pointcloud2_ros": (lambda h: h.add_pointcloud2_ros(object()), AttributeError),
    "try_recv": (lambda h: h.try_recv(), None),
    "add_imu": (lambda h: h.add_imu(1.5, 0, [1, 0, 0, 0], [0] * 9, [0] * 3, [0] * 9, [0] * 3, [0] * 9), TypeError),
    "add_imu_ros": (lambda h: h.add_imu_ros(object()), AttributeError),
    "add_odom": (lambda h: h.add_odom(0, 0, [0] * 3, [0] * 3, [0] * 5), ValueError),
    "add_odom_ros": (lambda h: h.add_odom_ros(object()), AttributeError),
}


def test_a_waiting_recv_holds_nothing_up(tmp_path):
    """recv() waits without the interpreter lock and without holding the handle: every other call
    of another thread goes on meanwhile (failing on its own arguments only), the result of a scan
    fed then reaches the waiting recv(), and a callback set meanwhile ends the wait, as results
    no longer come to the queue."""
    # Every scan is inserted only: each gives a result without any IMU data.
    h = ostrel.Handle(write_config(tmp_path, ROOM_CONFIG + "preprocessing.initial_scan_accumulate = 1000\n"))
    feed = StaticRoomFeed(h)
    outcome = []

    def receive():
        try:
            outcome.append(h.recv())
        except RuntimeError as e:
            outcome.append(e)

    receiver = threading.Thread(target=receive, daemon=True)
    receiver.start()
    time.sleep(0.2)
    assert receiver.is_alive() and outcome == []
    for name, (call, error) in CALLS.items():
        if error is None:
            assert call(h) is None, name
        else:
            with pytest.raises(error):
                call(h)
    assert receiver.is_alive() and outcome == []
    scan_id = feed.scan()
    receiver.join(timeout=60)
    assert not receiver.is_alive()
    assert outcome[0]["scan_id"] == scan_id and outcome[0]["points"].shape == (0, 4)

    outcome.clear()
    receiver = threading.Thread(target=receive, daemon=True)
    receiver.start()
    time.sleep(0.2)
    h.set_callback(lambda result: None)
    receiver.join(timeout=60)
    assert not receiver.is_alive()
    assert str(outcome[0]) == "Callback is set; recv() unavailable. Use callback API or clear_callback() first."
    h.clear_callback()

