"""A handle whose processing thread has ended on a failure says so at every later call that
feeds or reads it, instead of taking input that can never give a result. The failure is made
with the test probe's own Handle, whose compute device can be told to refuse buffers: the
processing thread then cannot place the next scan in the map."""

import re
import time

import pytest

import ostrel_probe as probe
from ostrel_testkit import (ROOM_CONFIG, Header, Imu, Odometry, Quaternion, StaticRoomFeed, Twist,
                            TwistWithCovariance, Vector3, ouster_cloud_dict, room_cloud, wait_until, write_config)

FAILURE = "the processing thread ended after an error: Failed to create buffer"

CALLS = {
    "add_imu": lambda h: h.add_imu(200, 0, [1.0, 0.0, 0.0, 0.0], [0.0] * 9, [0.0] * 3, [0.0] * 9, [0.0, 0.0, 9.81],
                                   [0.0] * 9),
    "add_imu_ros": lambda h: h.add_imu_ros(Imu(Header(200, 0, "imu"), Quaternion(), Vector3(), Vector3(0, 0, 9.81))),
    "add_odom": lambda h: h.add_odom(200, 0, [0.0] * 3, [0.0] * 3, [0.0] * 36),
    "add_odom_ros": lambda h: h.add_odom_ros(Odometry(Header(200, 0, "odom"), TwistWithCovariance(
        Twist(Vector3(), Vector3()), [0.0] * 36))),
    "add_pointcloud_array": lambda h: h.add_pointcloud(room_cloud(), 200, 0),
    "add_pointcloud_dict": lambda h: h.add_pointcloud(ouster_cloud_dict([(1.0, 2.0, 3.0, 0.0, 5)], 200, 0)),
    "recv": lambda h: h.recv(),
    "try_recv": lambda h: h.try_recv(),
}


def stopped(call, handle):
    """The RuntimeError's text when `call` raises one, else None."""
    try:
        call(handle)
    except RuntimeError as e:
        return str(e)
    return None


@pytest.fixture
def failed_handle(tmp_path):
    handle = probe.Handle(write_config(tmp_path, ROOM_CONFIG))
    feed = StaticRoomFeed(handle)
    probe.refuse_buffers(True)
    try:
        feed.scan()
        # The thread fails on its own time; the handle says so once it has.
        assert wait_until(lambda: stopped(CALLS["try_recv"], handle), timeout=30)
    finally:
        probe.refuse_buffers(False)
    return handle


def test_every_later_call_raises_the_failure_and_logs_nothing_more(failed_handle, capfd):
    for name, call in CALLS.items():
        for _ in range(3):  # every call, not only the first after the failure
            message = stopped(call, failed_handle)
            assert message is not None, name
            assert message.startswith(f"Handle stopped: {FAILURE}."), (name, message)
            assert "create a new Handle" in message
    # The failure was logged once, when the thread ended; the refused calls add no line.
    errors = [line for line in capfd.readouterr().err.splitlines() if re.search(r"\bERROR\b", line)]
    assert errors == [line for line in errors if "processing thread: the thread ends after an error" in line]
    assert len(errors) <= 1


def test_results_made_before_the_failure_are_still_received(tmp_path):
    handle = probe.Handle(write_config(tmp_path, ROOM_CONFIG))
    feed = StaticRoomFeed(handle)
    made = [feed.scan() for _ in range(5)]
    assert wait_until(lambda: handle.try_recv() is not None, timeout=30) is True
    # Let the other four reach the queue (a few milliseconds of work; generous for a loaded
    # machine) before the next scan fails.
    time.sleep(1.0)
    probe.refuse_buffers(True)
    try:
        feed.scan()
        assert wait_until(lambda: stopped(lambda h: h.add_odom(200, 0, [0.0] * 3, [0.0] * 3, [0.0] * 36), handle),
                          timeout=30)
    finally:
        probe.refuse_buffers(False)
    # The four results left in the queue come first; then the failure.
    assert [handle.recv()["scan_id"] for _ in range(4)] == made[1:]
    assert stopped(CALLS["recv"], handle).startswith(f"Handle stopped: {FAILURE}.")


def test_a_dropped_handle_records_no_failure(tmp_path, capfd):
    # A normal end is no failure: the threads of a dropped handle end without an error.
    handle = probe.Handle(write_config(tmp_path, ROOM_CONFIG))
    feed = StaticRoomFeed(handle)
    for _ in range(4):
        feed.scan()
    del handle, feed
    err = capfd.readouterr().err
    assert not [line for line in err.splitlines() if re.search(r"\bERROR\b", line)]
    assert "the thread ends" not in err
