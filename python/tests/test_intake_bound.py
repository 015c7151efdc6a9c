"""A handle fed faster than it works holds a bounded number of clouds: a feed that runs ahead
waits for room in add_pointcloud, and gives the results of the lockstep run all the same. The
wait ends at once when a thread of the handle fails or on Ctrl-C, a callback that feeds is
refused instead of waiting on its own thread, and a live feed never waits.

The engine is held still where a test needs the intake full: the result callback waits on a gate
until the feeder is seen waiting, so that nothing depends on how fast either side runs."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import ostrel_probe as probe
from ostrel_sim import SequenceSpec, generate, replay
from ostrel_testkit import ROOM_CONFIG, SCAN_PERIOD_NS, StaticRoomFeed, wait_until, write_config
from test_stamps import Feed, arrivals

# tovara/include/tovara/intake_bound.hpp
INTAKE_SCANS = 30
# Scans beyond the intake, which hold no place: with the engine held at its first result (an
# insert-only scan), that one, the other insert-only scans (3 by default, sent without waiting
# for registration) and one regular frame in the frame queue.
BEYOND_INTAKE = 4

_KEYS = ("timestamp_sec", "timestamp_nanosec", "position", "orientation", "pose_covariance", "linear_velocity",
         "angular_velocity", "twist_covariance", "points")


@pytest.fixture(scope="module")
def sequence():
    # Two stretches of 9 s, each longer than the intake holds. Its odometry is left out.
    return generate(SequenceSpec(lidar="ouster32", duration=20.0, seed=0, odometry=True))


@pytest.fixture(scope="module")
def lockstep(sequence):
    """{scan index: result} fed one scan at a time, each result awaited before the next scan."""
    handle = probe.Handle()
    run = replay.Lockstep(handle, sequence)
    results = dict(run)
    del run, handle
    return results


def waits(handle):
    return probe.intake(handle)[2]


class Gate:
    """A result callback that holds the engine still at its first result until opened, and
    counts the results delivered."""

    def __init__(self, handle):
        self.entered = threading.Event()
        self.opened = threading.Event()
        self.results = {}  # scan number -> result
        self.lock = threading.Lock()
        handle.set_callback(self._take)

    def _take(self, result):
        self.entered.set()
        self.opened.wait()
        with self.lock:
            self.results[result["scan_id"]] = result

    def delivered(self):
        with self.lock:
            return len(self.results)


def fed_ahead_run(sequence, order):
    """Feeds `order` (test_stamps Messages) at once on a thread of its own, into an engine held
    still until the feeder waits for room. Returns {scan index: result}, the intake seen while
    the feeder waited, and for every cloud how many clouds were fed ahead of the results."""
    handle = probe.Handle()
    gate = Gate(handle)
    feed = Feed(handle, sequence)
    ahead = []
    failures = []

    def feed_all():
        try:
            for m in order:
                feed.give(m)
                if m.kind == "scan":
                    ahead.append(len(feed.scan_ids) - gate.delivered())
        except BaseException as e:  # noqa: B902 - reported by the test
            failures.append(e)

    feeder = threading.Thread(target=feed_all)
    feeder.start()
    try:
        assert wait_until(lambda: waits(handle) > 0 or not feeder.is_alive(), timeout=60)
        seen = probe.intake(handle)
    finally:
        gate.opened.set()
    feeder.join(timeout=120)
    assert not feeder.is_alive() and not failures, failures
    last = max(feed.scan_ids)
    assert wait_until(lambda: last in gate.results, timeout=120)
    results = {feed.scan_ids[scan_id]: result for scan_id, result in gate.results.items()}
    del handle
    return results, seen, ahead


def assert_same(results, reference):
    assert sorted(results) == sorted(reference)
    for index, result in results.items():
        for key in _KEYS:
            assert np.array_equal(np.asarray(result[key]), np.asarray(reference[index][key])), (index, key)


ORDERS = {
    # name: arrivals options (test_stamps), whether the clouds fed stay within the intake's bound
    # of the results at every moment (clouds waiting for their IMU samples hold no place).
    "in time order, as fast as it can be read": (dict(), True),
    "the clouds of each 9 s stretch first, then its IMU": (dict(batches_s=9.0), False),
    "the IMU 9 s late": (dict(lag_s=("imu", 9.0)), False),
}


@pytest.mark.parametrize("order", ORDERS)
def test_a_feed_ahead_of_the_engine_waits_for_room_and_gives_the_lockstep_results(sequence, lockstep, order):
    options, bounded_ahead = ORDERS[order]
    order = [m for m in arrivals(sequence, **options) if m.kind != "odom"]
    results, (places_, _, feeds_waited), ahead = fed_ahead_run(sequence, order)
    # The feeder found the intake full and waited, ahead of the results by at least the bound.
    assert places_ == INTAKE_SCANS
    assert feeds_waited > 0
    assert max(ahead) >= INTAKE_SCANS
    assert len(lockstep) == sequence.scan_count
    assert_same(results, lockstep)
    if bounded_ahead:
        assert max(ahead) <= INTAKE_SCANS + BEYOND_INTAKE, max(ahead)


# ---- a feeder waiting for room ------------------------------------------------------------------


@pytest.fixture
def room_config(tmp_path):
    return write_config(tmp_path, ROOM_CONFIG)


def hold_the_engine_still(handle, gate, feed):
    """Feeds the first scans of a static room until the engine stands still: the first result
    waits at the gate, the other insert-only scans and the first regular one have gone on to
    registration, and the next regular scan would wait for registration, which waits for the
    gate. From then on no place in the intake comes free. Their scan numbers."""
    scan_ids = [feed.scan() for _ in range(replay.INSERT_ONLY_SCANS + 1)]
    assert wait_until(lambda: gate.entered.is_set() and probe.intake(handle)[1] == 0, timeout=60)
    return scan_ids


def test_a_feeder_waiting_for_room_is_released_by_a_thread_failure(room_config):
    handle = probe.Handle(room_config)
    gate = Gate(handle)
    feed = StaticRoomFeed(handle)
    hold_the_engine_still(handle, gate, feed)
    outcome = []

    def feed_scans():
        try:
            for _ in range(3 * INTAKE_SCANS):
                feed.scan()
            outcome.append("all fed")
        except RuntimeError as e:
            outcome.append(str(e))

    feeder = threading.Thread(target=feed_scans)
    feeder.start()
    try:
        assert wait_until(lambda: waits(handle) > 0, timeout=60)
        # The waiting feeder holds no borrow of the handle: other threads go on using it (an IMU
        # sample long gone, which changes nothing).
        handle.add_imu(1, 0, [1.0, 0.0, 0.0, 0.0], [0.0] * 9, [0.0] * 3, [0.0] * 9, [0.0, 0.0, 9.81], [0.0] * 9)
        # The next registration fails: the processing thread ends, and the feeder's wait with it.
        probe.refuse_buffers(True)
        gate.opened.set()
        feeder.join(timeout=30)
    finally:
        gate.opened.set()
        probe.refuse_buffers(False)
    assert not feeder.is_alive()
    assert len(outcome) == 1 and outcome[0].startswith("Handle stopped: the processing thread ended after an error"), \
        outcome


def test_ctrl_c_ends_the_wait_for_room_and_loses_nothing(room_config):
    handle = probe.Handle(room_config)
    gate = Gate(handle)
    feed = StaticRoomFeed(handle)
    assert threading.get_ident() == threading.main_thread().ident
    scan_ids = hold_the_engine_still(handle, gate, feed)

    def interrupt_once_waiting():
        if wait_until(lambda: waits(handle) > 0, timeout=60):
            os.kill(os.getpid(), signal.SIGINT)

    interrupter = threading.Thread(target=interrupt_once_waiting)
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        for _ in range(3 * INTAKE_SCANS):
            scan_ids.append(feed.scan())
    interrupter.join()
    # It waited with the intake full for good: the interrupted cloud was not taken and took no
    # scan number. Fed again, it goes in as the next.
    assert waits(handle) == 1
    assert len(scan_ids) == replay.INSERT_ONLY_SCANS + 1 + INTAKE_SCANS
    gate.opened.set()
    feed.scan_ns -= SCAN_PERIOD_NS
    scan_ids.append(feed.scan())
    assert scan_ids[-1] == scan_ids[-2] + 1
    assert wait_until(lambda: scan_ids[-1] in gate.results, timeout=60)
    # Every scan fed gives its result (the insert-only ones included).
    assert sorted(gate.results) == scan_ids


@pytest.mark.parametrize("form, method", [("array", "add_pointcloud"), ("ros", "add_pointcloud2_ros")])
def test_a_callback_that_feeds_a_full_intake_is_refused_and_the_handle_goes_on(room_config, form, method):
    handle = probe.Handle(room_config)
    feed = StaticRoomFeed(handle)
    taken, refusals, results = [], [], []

    def feed_from_the_callback(result):
        results.append(result["scan_id"])
        if len(results) > 1:
            return
        try:
            for _ in range(3 * INTAKE_SCANS):
                taken.append(feed.scan(form))
        except RuntimeError as e:
            refusals.append(str(e))

    handle.set_callback(feed_from_the_callback)
    first = feed.scan()
    assert wait_until(lambda: len(results) > 0 and (refusals or len(taken) == 3 * INTAKE_SCANS), timeout=60)
    assert len(refusals) == 1, refusals
    # Named as called, the cause first.
    assert refusals[0].startswith(f"{method}() called in the handle's callback finds its intake full "
                                  f"({INTAKE_SCANS} scans wait to be processed)"), refusals[0]
    assert INTAKE_SCANS <= len(taken) <= INTAKE_SCANS + BEYOND_INTAKE
    # What was taken is processed once the callback has returned.
    assert wait_until(lambda: taken[-1] in results, timeout=60)
    assert results == [first] + taken


def test_a_live_feed_never_waits():
    # 64 x 1024 points at 10 Hz, each scan fed once its last point is taken, as a driver does.
    sequence = generate(SequenceSpec(lidar="ouster64", duration=4.5, seed=0))
    assert sequence.scan_count > INTAKE_SCANS
    handle = probe.Handle()
    results = replay.ResultQueue(handle)
    feeder = replay.Feeder(handle, sequence)
    first_ready_ns = sequence.scan_end_ns(0)
    started = time.monotonic()
    for index in range(sequence.scan_count):
        time.sleep(max(0.0, (sequence.scan_end_ns(index) - first_ready_ns) / 1e9 - (time.monotonic() - started)))
        assert feeder.feed_until_scan() == index
    last = feeder.scan_ids[sequence.scan_count - 1]
    assert wait_until(lambda: last in results.arrivals, timeout=60)
    assert waits(handle) == 0
