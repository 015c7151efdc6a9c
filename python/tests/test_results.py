"""Results of a lidar standing still in a room, through recv, try_recv and callbacks."""

import json
import re
import threading
import time

import numpy as np
import pytest

import ostrel
from ostrel_testkit import (ROOM_CONFIG, StaticRoomFeed, collect, receive_through, room_points, run_python,
                            write_config)

INSERT_ONLY_SCANS = 3  # preprocessing.initial_scan_accumulate of the embedded default


@pytest.fixture
def room_config(tmp_path):
    return write_config(tmp_path, ROOM_CONFIG)


@pytest.fixture
def handle(room_config):
    return ostrel.Handle(room_config)


def assert_at_rest(result, points):
    """A result of the lidar at rest: the base at the world origin, not turned, not moving."""
    assert result["points"].shape == (points, 4)
    assert np.linalg.norm(result["position"]) < 0.1, result["position"]
    assert abs(result["orientation"][0]) > 0.999, result["orientation"]
    assert np.linalg.norm(result["linear_velocity"]) < 0.1, result["linear_velocity"]


@pytest.mark.parametrize("form", ["array", "list", "dict", "ros"])
def test_static_room_through_try_recv(handle, form):
    feed = StaticRoomFeed(handle)
    scan_ids = [feed.scan(form) for _ in range(8)]
    assert scan_ids == list(range(scan_ids[0], scan_ids[0] + 8))
    results = collect(handle, 8)
    assert [r["scan_id"] for r in results] == scan_ids

    expected_frame = "os_lidar" if form == "ros" else ""
    for r in results[:INSERT_ONLY_SCANS]:
        # The start of the run: no points, the base at the origin; the scan's frame id.
        assert r["points"].shape == (0, 4)
        assert r["frame_id"] == expected_frame
        assert np.linalg.norm(r["position"]) < 1e-6
    regular = results[INSERT_ONLY_SCANS:]
    for r in regular:
        assert_at_rest(r, len(room_points()))
        assert r["frame_id"] == expected_frame
        assert len(r["pose_covariance"]) == 36 and len(r["twist_covariance"]) == 36
    stamps = [r["timestamp"] for r in regular]
    assert stamps == sorted(stamps) and stamps[0] > 100.0
    assert handle.try_recv() is None


def test_full_cloud_points_are_the_scan_itself(handle):
    feed = StaticRoomFeed(handle)
    for _ in range(INSERT_ONLY_SCANS + 1):
        feed.scan()
    result = collect(handle, INSERT_ONLY_SCANS + 1)[-1]
    # Deskewed at rest: the room as the lidar sees it, intensity 0.
    points = result["points"]
    expected = feed.cloud[:, :3].astype(np.float64)
    order = np.lexsort(points[:, :3].T)
    expected_order = np.lexsort(expected.T)
    np.testing.assert_allclose(points[order, :3], expected[expected_order], atol=0.02)
    assert not points[:, 3].any()


def test_recv_returns_results_in_order_as_they_come(handle):
    assert handle.try_recv() is None
    feed = StaticRoomFeed(handle)
    ids = [feed.scan() for _ in range(5)]
    got = []
    # The first receive usually starts before its result exists and waits for it.
    for _ in ids:
        t = threading.Thread(target=lambda: got.append(handle.recv()["scan_id"]), daemon=True)
        t.start()
        t.join(timeout=60)
        assert not t.is_alive()
    assert got == ids


def test_insert_only_scans_before_the_imu_answer_with_the_start(handle):
    # Insert-only scans before any IMU sample, handled while the filter has no state yet: each
    # still answers, with the start of the run where the map holds it (the base at the world
    # origin, at rest), never with the uninitialised filter's state (metres off).
    feed = StaticRoomFeed(handle)
    early = [handle.add_pointcloud(feed.cloud, 99, 500_000_000 + k * 100_000_000) for k in range(INSERT_ONLY_SCANS)]
    time.sleep(0.5)
    # The lidar resumes 0.8 s after the early scans: a pause, taken once the scans after it have
    # gone on for as long.
    ids = [feed.scan() for _ in range(10)]
    results = receive_through(handle, ids[-1])
    assert [r["scan_id"] for r in results] == early + ids
    for r in results[:INSERT_ONLY_SCANS]:
        assert r["points"].shape == (0, 4)
        assert np.allclose(r["position"], 0.0, atol=1e-9), r["position"]
        assert abs(r["orientation"][0]) > 1.0 - 1e-9, r["orientation"]  # not turned (either sign)
        assert r["linear_velocity"] == [0.0, 0.0, 0.0]
    for r in results[INSERT_ONLY_SCANS:]:
        assert_at_rest(r, len(room_points()))


def test_an_initial_window_that_cannot_initialise_is_collected_again(handle, capfd):
    # A first window of samples without acceleration gives no direction of gravity: the filter
    # is initialised from the next window instead of staying uninitialised for good, and no pose
    # of the uninitialised filter is delivered meanwhile.
    for k in range(100):
        handle.add_imu(99, 500_000_000 + k * 5_000_000, [1.0, 0.0, 0.0, 0.0], [0.0] * 9, [0.0] * 3, [0.0] * 9,
                       [0.0, 0.0, 0.0], [0.0] * 9)
    feed = StaticRoomFeed(handle)
    ids = [feed.scan() for _ in range(16)]
    results = receive_through(handle, ids[-1])
    assert "IMU initialisation refused" in capfd.readouterr().err
    assert results and results[-1]["scan_id"] == ids[-1]
    registered = [r for r in results if r["points"].shape[0] > 0]
    assert len(registered) >= 8  # every scan once the second window has initialised the filter
    for r in registered:
        assert_at_rest(r, len(room_points()))
    for r in results:
        # Insert-only scans answer with the start, the others once the filter stands: the base at
        # the origin.
        assert np.linalg.norm(r["position"]) < 0.1, r["position"]


# ---- callbacks ---------------------------------------------------------------------------------

class Recorder:
    """A callback that keeps the scan numbers it is given (and the thread it runs on)."""

    def __init__(self, raise_with=None):
        self.scan_ids = []
        self.threads = set()
        self.raise_with = raise_with
        self.lock = threading.Lock()

    def __call__(self, result):
        with self.lock:
            self.scan_ids.append(result["scan_id"])
            self.threads.add(threading.get_ident())
        if self.raise_with is not None:
            raise self.raise_with
        return "ignored"

    def wait_for(self, count, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.scan_ids) >= count:
                    return list(self.scan_ids)
            time.sleep(0.005)
        with self.lock:
            return list(self.scan_ids)


def test_callback_receives_every_result_on_another_thread(handle):
    recorder = Recorder()
    handle.set_callback(recorder)
    feed = StaticRoomFeed(handle)
    ids = [feed.scan() for _ in range(6)]
    assert recorder.wait_for(6) == ids
    assert threading.get_ident() not in recorder.threads
    handle.clear_callback()
    assert handle.try_recv() is None  # nothing was queued while the callback was set


def test_callback_gets_the_same_dictionary_as_recv(handle):
    seen = []
    handle.set_callback(seen.append)
    feed = StaticRoomFeed(handle)
    for _ in range(INSERT_ONLY_SCANS + 1):
        feed.scan()
    deadline = time.monotonic() + 60
    while len(seen) < INSERT_ONLY_SCANS + 1 and time.monotonic() < deadline:
        time.sleep(0.005)
    result = seen[-1]
    assert list(result) == ["timestamp_sec", "timestamp_nanosec", "timestamp", "frame_id", "position", "orientation",
                            "pose_covariance", "linear_velocity", "angular_velocity", "twist_covariance", "points",
                            "scan_id"]
    assert_at_rest(result, len(room_points()))


@pytest.mark.parametrize("method, message", [
    ("recv", "Callback is set; recv() unavailable. Use callback API or clear_callback() first."),
    ("try_recv", "Callback is set; try_recv() unavailable. Use callback API or clear_callback() first."),
])
def test_receiving_is_refused_while_a_callback_is_set(handle, method, message):
    handle.set_callback(lambda result: None)
    with pytest.raises(RuntimeError) as raised:
        getattr(handle, method)()
    assert str(raised.value) == message
    handle.set_callback(None)
    assert handle.try_recv() is None


def test_setting_a_callback_discards_what_is_queued(handle):
    feed = StaticRoomFeed(handle)
    first = [feed.scan() for _ in range(INSERT_ONLY_SCANS)]
    # Let the three reach the queue (a few milliseconds of work; generous for a loaded machine).
    time.sleep(1.0)
    recorder = Recorder()
    handle.set_callback(recorder)
    later = [feed.scan() for _ in range(2)]
    assert recorder.wait_for(2) == later
    assert not set(first) & set(recorder.scan_ids)
    handle.clear_callback()
    assert handle.try_recv() is None


def test_clearing_keeps_the_queue_and_later_results_queue_again(handle):
    feed = StaticRoomFeed(handle)
    queued = feed.scan()
    time.sleep(1.0)
    handle.set_callback(None)  # None: the queue stays
    assert [r["scan_id"] for r in collect(handle, 1)] == [queued]

    recorder = Recorder()
    handle.set_callback(recorder)
    delivered = feed.scan()
    assert recorder.wait_for(1) == [delivered]
    handle.clear_callback()
    after = [feed.scan() for _ in range(2)]
    assert [r["scan_id"] for r in collect(handle, 2)] == after
    assert recorder.scan_ids == [delivered]


@pytest.mark.parametrize("value", [5, "callback", [print]])
def test_set_callback_refuses_what_cannot_be_called(handle, value):
    feed = StaticRoomFeed(handle)
    queued = feed.scan()
    time.sleep(1.0)
    with pytest.raises(ValueError) as raised:
        handle.set_callback(value)
    assert str(raised.value) == f"callback must be callable or None (got {type(value).__name__})"
    # Nothing changed: no callback, the queued result is still there.
    assert [r["scan_id"] for r in collect(handle, 1)] == [queued]


def test_set_callback_argument_binding(handle):
    handle.set_callback(callback=None)
    with pytest.raises(TypeError):
        handle.set_callback()


def finish_deliveries(handle, feed):
    """Returns once every callback before it has returned and printed what it raised: delivery
    is sequential, so a quiet callback receiving one more result is the barrier. (Reading the
    captured stderr earlier can miss the last traceback, and capfd closing its file at teardown
    can cut one off.)"""
    quiet = Recorder()
    handle.set_callback(quiet)
    last = feed.scan()
    assert quiet.wait_for(1) == [last]


def test_a_raising_callback_is_reported_and_delivery_goes_on(room_config, capfd):
    # A handle of the test's own, dropped inside it: what the rate limit held back is told then,
    # and captured with the rest.
    handle = ostrel.Handle(room_config)
    recorder = Recorder(raise_with=ValueError("boom"))
    handle.set_callback(recorder)
    feed = StaticRoomFeed(handle)
    ids = [feed.scan() for _ in range(5)]
    assert recorder.wait_for(5) == ids
    # The thread outlives the raises: results keep coming.
    more = feed.scan()
    assert recorder.wait_for(6)[-1] == more
    finish_deliveries(handle, feed)
    del feed, handle
    err = capfd.readouterr().err
    # The first raise is logged with the scan of its result and printed with its traceback; the
    # others, within the rate limit, are counted when the handle is dropped.
    assert f"odometry callback raised for scan {ids[0]}: ValueError: boom\n" in err
    assert "raise self.raise_with" in err
    assert callback_lines(err)[-1].endswith(f"odometry callback raised 5 more times since the last line, the last for "
                                            f"scan {more}"), err


def callback_lines(err):
    return [line for line in err.splitlines() if "odometry callback raised" in line]


def test_a_callback_that_raises_on_every_scan_is_told_once_then_counted(room_config, capfd):
    # Scans at the pace a lidar delivers them (10 Hz) for 3 s, with the default debounce of 1 s:
    # one traceback, then at most one line per second, each with the count of raises it stands
    # for, and what no line told yet when the handle is dropped.
    handle = ostrel.Handle(room_config)
    recorder = Recorder(raise_with=ValueError("boom"))
    handle.set_callback(recorder)
    feed = StaticRoomFeed(handle)
    ids = []
    for _ in range(30):
        ids.append(feed.scan())
        time.sleep(0.1)
    assert recorder.wait_for(30) == ids
    del feed, handle  # the last references: the handle is dropped here
    err = capfd.readouterr().err
    assert err.count("Traceback (most recent call last):") == 1
    lines = callback_lines(err)
    assert lines[0].endswith(f"odometry callback raised for scan {ids[0]}: ValueError: boom"), lines[0]
    told = 1
    for line in lines[1:]:
        counted = re.search(r"raised for scan (\d+): ValueError: boom \((\d+) such since the last line\)$", line)
        remainder = re.search(r"raised (\d+) more times? since the last line, the last for scan (\d+)$", line)
        assert counted or (remainder and line is lines[-1]), line
        told += int(counted.group(2)) if counted else int(remainder.group(1))
        if remainder:
            assert int(remainder.group(2)) == ids[-1]
    # Every raise is accounted for, in a handful of lines.
    assert told == len(ids)
    assert 2 <= len(lines) <= 6, lines


def test_a_callback_with_an_unprintable_exception(handle, capfd):
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    recorder = Recorder(raise_with=Unprintable())
    handle.set_callback(recorder)
    feed = StaticRoomFeed(handle)
    ids = [feed.scan()]
    assert recorder.wait_for(1) == ids
    finish_deliveries(handle, feed)
    assert f"odometry callback raised for scan {ids[0]}: Unprintable: <exception str() failed>" in \
        capfd.readouterr().err


def test_a_callback_that_ends_the_interpreter_does_not(room_config, capfd):
    # SystemExit from the callback is reported like any other exception; nothing exits.
    handle = ostrel.Handle(room_config)
    recorder = Recorder(raise_with=SystemExit(3))
    handle.set_callback(recorder)
    feed = StaticRoomFeed(handle)
    ids = [feed.scan() for _ in range(2)]
    assert recorder.wait_for(2) == ids
    del feed, handle
    lines = callback_lines(capfd.readouterr().err)
    assert lines[0].endswith(f"odometry callback raised for scan {ids[0]}: SystemExit: 3"), lines
    assert lines[-1].endswith(f"raised 1 more time since the last line, the last for scan {ids[1]}"), lines


def test_callback_may_call_into_its_handle(handle):
    calls = []

    def callback(result):
        try:
            handle.try_recv()
        except RuntimeError as e:
            calls.append(str(e))
        handle.add_odom(0, 0, [0.0] * 3, [0.0] * 3, [0.0] * 36)
        calls.append("odom")

    handle.set_callback(callback)
    feed = StaticRoomFeed(handle)
    feed.scan()
    deadline = time.monotonic() + 60
    while len(calls) < 2 and time.monotonic() < deadline:
        time.sleep(0.005)
    assert calls[:2] == ["Callback is set; try_recv() unavailable. Use callback API or clear_callback() first.",
                         "odom"]


# ---- the same input gives the same output ------------------------------------------------------

PACED_RUN = """
import json
import time
import ostrel
from ostrel_sim import Sequence, replay

sequence = Sequence.load({path!r})
handle = ostrel.Handle()
results = []

def take(result):
    # A callback that is slow at first: meanwhile the front end prepares the next scans and the
    # filter moves on.
    if {slow_start!r} and not results:
        time.sleep(0.5)
    results.append(result)

if {pace!r} == "lockstep":
    results = [result for _, result in replay.Lockstep(handle, sequence)]
else:
    handle.set_callback(take)
    feeder = replay.Feeder(handle, sequence)
    feeder.feed_all()
    deadline = time.monotonic() + 60
    while len(results) < len(feeder.scan_ids) and time.monotonic() < deadline:
        time.sleep(0.01)

def fingerprint(result):
    digest = replay.Digest()
    digest.add(result)
    return [result["scan_id"], result["timestamp_sec"], result["timestamp_nanosec"], result["frame_id"],
            digest.hexdigest()]

print(json.dumps([fingerprint(result) for result in results]))
"""


@pytest.fixture(scope="module")
def short_drive(tmp_path_factory):
    from ostrel_sim import SequenceSpec, generate

    path = tmp_path_factory.mktemp("sequences") / "drive.seq"
    generate(SequenceSpec(lidar="ouster32", duration=4.0, seed=3)).save(path)
    return path


def paced_run(path, pace, slow_start=False):
    done = run_python(PACED_RUN.format(path=str(path), pace=pace, slow_start=slow_start), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_one_stream_gives_the_same_results_at_any_pace(short_drive):
    # Each run in a fresh process, on a map of its own. The first results are those of the
    # insert-only scans: they answer with the run's start, which the input alone decides, not with
    # whatever state the filter has reached when the processing thread gets to them.
    reference = paced_run(short_drive, "lockstep")
    assert len(reference) == 33  # every scan of the 4 s drive
    for pace, slow_start in (("fast", False), ("fast", True)):
        results = paced_run(short_drive, pace, slow_start)
        assert len(results) == len(reference), (pace, slow_start)
        for index, (got, expected) in enumerate(zip(results, reference)):
            assert got == expected, (pace, slow_start, index)
