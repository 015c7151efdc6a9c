"""A handle fed from several threads at once, as a robotics program feeds it (one thread or
subscriber callback per sensor, messages whose fields are properties as a ROS 2 client's are):
feeding calls wait for one another instead of refusing, and each stream keeps the order of its
calls, so the results are those of one thread feeding the same messages, bit for bit.

A call that finds another inside the handle waits for it without the interpreter lock; Ctrl-C
ends that wait, and Python code run inside a feeding call cannot feed the same handle (it would
wait for itself). recv() holds nothing while it waits: a consumer thread waits in it while one
thread per sensor feeds. A call that takes the handle to itself (set_callback, clear_callback) is
refused while feeding calls are inside."""

import os
import signal
import sys
import threading
import time

import numpy as np
import pytest

import ostrel
from ostrel_sim import SequenceSpec, generate, replay
from ostrel_testkit import (Header, Imu, Quaternion, RosHeader, RosImu, RosQuaternion, RosTime, RosVector3, Vector3,
                            ros_cloud, ros_imu, ros_odometry, wait_until)

_KEYS = ("timestamp_sec", "timestamp_nanosec", "timestamp", "frame_id", "position", "orientation",
         "pose_covariance", "linear_velocity", "angular_velocity", "twist_covariance", "points")
_TIMEOUT = 60.0


@pytest.fixture(scope="module")
def sequence():
    return generate(SequenceSpec(lidar="ouster32", duration=4.0, seed=3, odometry=True))


def messages(sequence, odometry):
    """The messages of a drive in the order one thread feeds them (replay.events), as property
    objects: (stream, index, message)."""
    make = {"imu": ros_imu, "odom": ros_odometry, "scan": ros_cloud}
    return [(kind, index, make[kind](sequence, index)) for kind, index in replay.events(sequence, odometry)]


def give(handle, kind, message):
    """Feeds one message; the scan number for a cloud."""
    if kind == "imu":
        return handle.add_imu_ros(message)
    if kind == "odom":
        return handle.add_odom_ros(message)
    return handle.add_pointcloud2_ros(message)


def single_threaded(sequence, odometry):
    """{scan index: result} of one thread feeding every message in order, as fast as it goes."""
    handle = ostrel.Handle()
    results = replay.ResultQueue(handle)
    scan_ids = {}
    for kind, index, message in messages(sequence, odometry):
        scan_id = give(handle, kind, message)
        if kind == "scan":
            scan_ids[scan_id] = index
    by_index = {}
    while len(by_index) < len(scan_ids):
        result = results.get(_TIMEOUT)
        assert result is not None, f"{len(by_index)} of {len(scan_ids)} results"
        by_index[scan_ids[result["scan_id"]]] = result
    del handle
    return by_index


@pytest.fixture(scope="module")
def references(sequence):
    return {odometry: single_threaded(sequence, odometry) for odometry in (False, True)}


def at_pace(start, stamp_ns, first_ns):
    """Sleeps until the moment a live sensor sends a message stamped `stamp_ns`."""
    delay = (stamp_ns - first_ns) / 1e9 - (time.monotonic() - start)
    if delay > 0:
        time.sleep(delay)


class LiveRun:
    """One thread per stream, each feeding its messages at a live sensor's pace (samples at their
    stamps, a scan once its last point is taken), results read as `reading` says: "callback", "on
    the cloud thread" (try_recv after each scan), "poller" (a thread of its own polling try_recv)
    or "consumer" (a thread of its own waiting in recv() for as many results as there are scans).
    Every exception of a thread is kept."""

    def __init__(self, sequence, odometry, reading):
        self.handle = ostrel.Handle()
        self.reading = reading
        self.failures = []
        self.scan_count = sequence.scan_count
        self.scan_ids = {}  # scan number -> scan index
        self.results = {}   # scan number -> result
        self.received = []  # scan numbers of the results, as they came
        self.lock = threading.Lock()
        self.fed = threading.Event()
        streams = {"imu": [], "odom": [], "scan": []}
        for kind, index, message in messages(sequence, odometry):
            streams[kind].append((index, message))
        self.first_ns = int(sequence.imu_stamp_ns[0])
        moment = {"imu": lambda k: int(sequence.imu_stamp_ns[k]),
                  "odom": lambda o: int(sequence.odom_stamp_ns[o]),
                  "scan": sequence.scan_end_ns}
        if reading == "callback":
            self.handle.set_callback(self.keep)
        self.threads = [threading.Thread(target=self.guarded, args=(self.feed, kind, items, moment[kind]))
                        for kind, items in streams.items() if items]
        if reading == "poller":
            self.threads.append(threading.Thread(target=self.guarded, args=(self.poll,)))
        if reading == "consumer":
            # Waiting in recv() before any feeding thread starts.
            self.threads.insert(0, threading.Thread(target=self.guarded, args=(self.consume,), daemon=True))

    def keep(self, result):
        with self.lock:
            self.results[result["scan_id"]] = result
            self.received.append(result["scan_id"])

    def consume(self):
        while len(self.received) < self.scan_count:
            self.keep(self.handle.recv())

    def drain(self):
        while (result := self.handle.try_recv()) is not None:
            self.keep(result)

    def guarded(self, body, *args):
        try:
            body(*args)
        except BaseException as e:  # noqa: B902 - reported by the test
            self.failures.append(e)

    def feed(self, kind, items, moment):
        for index, message in items:
            at_pace(self.start, moment(index), self.first_ns)
            scan_id = give(self.handle, kind, message)
            if kind == "scan":
                with self.lock:
                    self.scan_ids[scan_id] = index
                if self.reading == "on the cloud thread":
                    self.drain()
        if kind == "scan":
            self.fed.set()
            if self.reading == "on the cloud thread":
                self.finish_reading()

    def poll(self):
        while not self.fed.is_set():
            self.drain()
            time.sleep(0.005)
        self.finish_reading()

    def complete(self):
        with self.lock:
            return set(self.scan_ids) <= set(self.results)

    def finish_reading(self):
        deadline = time.monotonic() + _TIMEOUT
        while not self.complete() and time.monotonic() < deadline:
            self.drain()
            time.sleep(0.005)

    def run(self):
        """{scan index: result}."""
        # The interpreter switches threads inside feeding calls (in a property read) whenever
        # another thread wants the lock for long enough; in a program whose other threads keep
        # it busy, often. A short switch interval gives a short run as many such switches.
        switch_interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)
        try:
            self.start = time.monotonic()
            for thread in self.threads:
                thread.start()
            for thread in self.threads:
                thread.join(timeout=2 * _TIMEOUT)
        finally:
            sys.setswitchinterval(switch_interval)
        assert not any(thread.is_alive() for thread in self.threads)
        assert not self.failures, self.failures
        if self.reading == "callback":
            assert wait_until(self.complete, _TIMEOUT)
        assert self.complete(), sorted(set(self.scan_ids) - set(self.results))
        by_index = {self.scan_ids[scan_id]: result for scan_id, result in self.results.items()}
        del self.handle
        return by_index


RUNS = {
    # name: (wheel odometry fed, how results are read); one feeding thread per stream
    "imu and clouds, results to a callback": (False, "callback"),
    "imu, odometry and clouds, results polled on the cloud thread": (True, "on the cloud thread"),
    "imu and clouds, results polled on a thread of their own": (False, "poller"),
    "imu, odometry and clouds, results awaited in recv() on a thread of their own": (True, "consumer"),
}


@pytest.mark.parametrize("run", RUNS)
def test_threads_feeding_at_a_live_pace_give_the_single_threaded_results(sequence, references, run):
    odometry, reading = RUNS[run]
    reference = references[odometry]
    assert len(reference) > 25
    run = LiveRun(sequence, odometry, reading)
    results = run.run()
    assert sorted(results) == sorted(reference)
    # Every result once: none lost to a refused feed, none taken twice.
    assert sorted(run.received) == sorted(set(run.received))
    for index, result in results.items():
        for key in _KEYS:
            assert np.array_equal(np.asarray(result[key]), np.asarray(reference[index][key])), (index, key)


# ---- waiting for a turn ----------------------------------------------------------------------


class HeldImu:
    """An IMU message whose header, when read, holds its feeding call inside the handle until
    released: the call stands in the handle for as long as the test needs."""

    def __init__(self, sec):
        self.entered = threading.Event()
        self.released = threading.Event()
        self._message = Imu(Header(sec, 0, "imu"), Quaternion(), Vector3(), Vector3(0.0, 0.0, 9.81))
        self.orientation = self._message.orientation
        self.angular_velocity = self._message.angular_velocity
        self.linear_acceleration = self._message.linear_acceleration
        self.orientation_covariance = [0.0] * 9
        self.angular_velocity_covariance = [0.0] * 9
        self.linear_acceleration_covariance = [0.0] * 9

    @property
    def header(self):
        self.entered.set()
        assert self.released.wait(_TIMEOUT)
        return self._message.header


@pytest.fixture
def held_handle():
    """A handle with a feeding call (add_imu_ros) held inside it on another thread."""
    handle = ostrel.Handle()
    message = HeldImu(100)
    outcome = []
    holder = threading.Thread(target=lambda: outcome.append(handle.add_imu_ros(message)))
    holder.start()
    assert message.entered.wait(_TIMEOUT)
    yield handle, message
    message.released.set()
    holder.join(timeout=_TIMEOUT)
    assert outcome == [None]


def test_a_feeding_call_waits_for_the_one_inside_and_then_runs(held_handle):
    handle, held = held_handle
    outcome = []
    waiter = threading.Thread(target=lambda: outcome.append(handle.try_recv()))
    waiter.start()
    # It waits, without the interpreter lock: this thread runs on meanwhile.
    time.sleep(0.2)
    assert waiter.is_alive() and outcome == []
    held.released.set()
    waiter.join(timeout=_TIMEOUT)
    assert outcome == [None]


@pytest.mark.parametrize("call", ["set_callback", "clear_callback"])
def test_a_call_that_takes_the_handle_to_itself_is_refused_while_a_feeding_call_is_inside(held_handle, call):
    handle, _ = held_handle
    with pytest.raises(RuntimeError) as raised:
        getattr(handle, call)(*([None] if call == "set_callback" else []))
    assert str(raised.value) == (
        f"Already borrowed: add_imu_ros() is running on this handle, and {call}() takes the handle to itself: feeding "
        f"calls (add_*(), try_recv()) wait for one another, but not for {call}(). Set the callback before the feeding "
        "threads start, and read the results with recv(), try_recv() or the callback while other threads feed")


def test_recv_waits_beside_a_feeding_call_inside(held_handle):
    handle, held = held_handle
    outcome = []

    def receive():
        try:
            outcome.append(handle.recv())
        except RuntimeError as e:
            outcome.append(str(e))

    receiver = threading.Thread(target=receive, daemon=True)
    receiver.start()
    time.sleep(0.2)
    # Not refused: it waits, and the feeding call goes on.
    assert receiver.is_alive() and outcome == []
    held.released.set()
    assert wait_until(lambda: handle.try_recv() is None, _TIMEOUT)
    # Results go to a callback from now on: the waiting recv() ends.
    handle.set_callback(lambda result: None)
    receiver.join(timeout=_TIMEOUT)
    assert outcome == ["Callback is set; recv() unavailable. Use callback API or clear_callback() first."]


def test_ctrl_c_ends_the_wait_for_a_turn_and_holds_nobody_up(held_handle):
    handle, held = held_handle
    assert threading.get_ident() == threading.main_thread().ident
    waiting = threading.Event()

    def interrupt_once_waiting():
        # The main thread waits for its turn without the interpreter lock: this thread gets it.
        waiting.wait(_TIMEOUT)
        time.sleep(0.2)
        os.kill(os.getpid(), signal.SIGINT)

    interrupter = threading.Thread(target=interrupt_once_waiting)
    interrupter.start()
    waiting.set()
    with pytest.raises(KeyboardInterrupt):
        handle.try_recv()
    interrupter.join()
    held.released.set()
    # The interrupted call left the line: the next call has its turn once the held one ends.
    assert handle.try_recv() is None


@pytest.mark.parametrize("call", ["try_recv", "recv"])
def test_python_code_inside_a_feeding_call_cannot_feed_the_same_handle(call):
    handle = ostrel.Handle()

    class Reentrant:
        @property
        def sec(self):
            return getattr(handle, call)() or 1

    message = RosImu(header=RosHeader(stamp=Reentrant(), frame_id="imu"),
                     orientation=RosQuaternion(x=0.0, y=0.0, z=0.0, w=1.0), orientation_covariance=[0.0] * 9,
                     angular_velocity=RosVector3(x=0.0, y=0.0, z=0.0), angular_velocity_covariance=[0.0] * 9,
                     linear_acceleration=RosVector3(x=0.0, y=0.0, z=9.81), linear_acceleration_covariance=[0.0] * 9)
    with pytest.raises(RuntimeError, match=rf"^Already borrowed: {call}\(\) called on this handle from inside a "
                                           r"feeding call on the same thread .* would wait for the call it runs in$"):
        handle.add_imu_ros(message)
    # Refused, not stuck: the handle serves the next call.
    handle.add_imu_ros(message.__class__(header=RosHeader(stamp=RosTime(sec=1, nanosec=0), frame_id="imu"),
                                         orientation=message.orientation, orientation_covariance=[0.0] * 9,
                                         angular_velocity=message.angular_velocity,
                                         angular_velocity_covariance=[0.0] * 9,
                                         linear_acceleration=message.linear_acceleration,
                                         linear_acceleration_covariance=[0.0] * 9))
    assert handle.try_recv() is None
