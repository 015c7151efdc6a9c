"""What a recv() that waits tells: once its handle has had nothing left to work on for a second, that
no result can come until more is given, in three short lines; never while work is still in hand,
however long it takes (another thread's feeding call, a frame being registered and delivered,
clouds in the intake)."""

import re
import threading
import time

import pytest

import ostrel
from ostrel_testkit import (Header, Imu, PointCloud2, PointField, Quaternion, StaticRoomFeed, Vector3,
                            ouster_cloud_dict, warnings_in)

# Beyond the second after which an idle handle is told.
HOLD = 2.5
TOLD = "recv() has waited"


def told_waits(err):
    return [warning for warning in warnings_in(err) if TOLD in warning]


def waited(warning):
    return float(re.search(r"recv\(\) has waited (\d+\.\d) s", warning).group(1))


class Consumer:
    """A thread that waits in recv() for result after result, until a callback is set."""

    def __init__(self, handle):
        self.handle = handle
        self.results = []
        self.ended = []
        self.thread = threading.Thread(target=self.consume, daemon=True)
        self.thread.start()

    def consume(self):
        try:
            while True:
                self.results.append(self.handle.recv())
        except RuntimeError as e:
            self.ended.append(str(e))

    def stop(self):
        self.handle.set_callback(lambda result: None)
        self.thread.join(timeout=30)
        assert self.ended == ["Callback is set; recv() unavailable. Use callback API or clear_callback() first."]


def answered_room_feed(scans=4):
    """A handle given `scans` scans of a still lidar, whose results have all been taken."""
    handle = ostrel.Handle()
    feed = StaticRoomFeed(handle)
    last = [feed.scan() for _ in range(scans)][-1]
    while handle.recv()["scan_id"] != last:
        pass
    return handle, feed


def test_an_idle_handle_is_told_in_three_short_lines_with_what_was_given_last(capfd):
    handle, _ = answered_room_feed()
    capfd.readouterr()
    consumer = Consumer(handle)
    time.sleep(HOLD)
    consumer.stop()
    (told,) = told_waits(capfd.readouterr().err)
    assert 1.0 <= waited(told) < HOLD
    lines = told.splitlines()
    assert len(lines) == 3 and all(len(line) < 200 for line in lines), told
    assert "none can come until more is given: the handle has nothing left to work on" in lines[0]
    assert re.search(r"Given last: scan \d+ \(stamped 100\.800 s\), an IMU sample stamped 100\.9\d\d s\.", lines[1])
    assert "an IMU sample stamped after its last point" in lines[2]
    assert "try_recv() or a callback" in lines[2]


class HeldImu:
    """An IMU message whose header, when read, holds its feeding call inside the handle."""

    def __init__(self, sec):
        self.entered = threading.Event()
        self.released = threading.Event()
        message = Imu(Header(sec, 0, "imu"), Quaternion(), Vector3(), Vector3(0.0, 0.0, 9.81))
        self._header = message.header
        for name in ("orientation", "angular_velocity", "linear_acceleration", "orientation_covariance",
                     "angular_velocity_covariance", "linear_acceleration_covariance"):
            setattr(self, name, getattr(message, name))

    @property
    def header(self):
        self.entered.set()
        assert self.released.wait(30)
        return self._header


class SlowCloud(PointCloud2):
    """A PointCloud2 message whose data, when read, holds its feeding call inside the handle."""

    def __init__(self, sec):
        cloud = ouster_cloud_dict([(float(i), 2.0, 3.0, 4.0, 10_000_000 * i) for i in range(10)], sec, 0)
        fields = [PointField(f["name"], f["offset"], f["datatype"]) for f in cloud["fields"]]
        super().__init__(Header(sec, 0, "os_lidar"), 1, 10, fields, False, 20, 200, None, True)
        self._data = cloud["data"]
        self.entered = threading.Event()
        self.released = threading.Event()

    @property
    def data(self):
        self.entered.set()
        assert self.released.wait(30)
        return self._data

    @data.setter
    def data(self, value):
        pass


def held_feeding_call(feed, message):
    """Another thread's feeding call, held inside the handle until released."""
    feeding = threading.Thread(target=lambda: feed(message))
    feeding.start()
    assert message.entered.wait(30)
    return message.released.set


def an_imu_call_held_in_a_property(handle, feed):
    return held_feeding_call(handle.add_imu_ros, HeldImu(200))


def a_slow_cloud_object(handle, feed):
    return held_feeding_call(handle.add_pointcloud2_ros, SlowCloud(200))


def a_frame_in_hand_and_clouds_in_the_intake(handle, feed):
    """The processing thread held in the callback of a result, and scans given meanwhile, which
    wait in the intake; the queue takes the results from then on."""
    entered = threading.Event()
    released = threading.Event()

    def hold(result):
        entered.set()
        assert released.wait(30)

    handle.set_callback(hold)
    feed.scan()
    assert entered.wait(30)
    handle.clear_callback()
    for _ in range(3):
        feed.scan()
    return released.set


WORK_IN_HAND = {
    "another thread's IMU call, held in a property": an_imu_call_held_in_a_property,
    "another thread's cloud, slow to read": a_slow_cloud_object,
    "a frame in hand and clouds in the intake": a_frame_in_hand_and_clouds_in_the_intake,
}


@pytest.mark.parametrize("work", WORK_IN_HAND)
def test_nothing_is_told_while_work_is_in_hand_and_the_wait_after_it_is(capfd, work):
    handle, feed = answered_room_feed()
    release = WORK_IN_HAND[work](handle, feed)
    capfd.readouterr()
    consumer = Consumer(handle)
    time.sleep(HOLD)
    assert not told_waits(capfd.readouterr().err)
    release()
    # Once the work is done and the handle has stood idle for a second, the wait is told.
    time.sleep(2.0)
    consumer.stop()
    (told,) = told_waits(capfd.readouterr().err)
    assert "the handle has nothing left to work on" in told
