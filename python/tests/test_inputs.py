"""Input through a running handle: every IMU and odometry form drives the pipeline, the initial
IMU window, and conversion errors that leave the handle untouched."""

import numpy as np
import pytest

import ostrel
from ostrel_testkit import (ROOM_CONFIG, Header, Imu, Odometry, Quaternion, StaticRoomFeed, Twist,
                            TwistWithCovariance, Vector3, collect, room_points, write_config)

INSERT_ONLY_SCANS = 3


def run_static_room(handle, scans=6, **feed_options):
    feed = StaticRoomFeed(handle, **feed_options)
    ids = [feed.scan() for _ in range(scans)]
    results = collect(handle, scans)
    assert [r["scan_id"] for r in results] == ids
    return results[INSERT_ONLY_SCANS:]


@pytest.mark.parametrize("imu_form, odometry", [("args", None), ("ros", None), ("args", "args"), ("ros", "ros")])
def test_imu_and_odometry_forms_drive_the_pipeline(tmp_path, imu_form, odometry):
    handle = ostrel.Handle(write_config(tmp_path, ROOM_CONFIG))
    for result in run_static_room(handle, imu_form=imu_form, odometry=odometry):
        assert result["points"].shape == (len(room_points()), 4)
        assert np.linalg.norm(result["position"]) < 0.1
        assert np.linalg.norm(result["linear_velocity"]) < 0.1


@pytest.mark.parametrize("window", ["0ms", "250ms"])
def test_initial_window_lengths(tmp_path, window):
    # Zero: the first sample alone initialises the filter and is forwarded too (a negative
    # window is refused when the configuration loads).
    handle = ostrel.Handle(write_config(tmp_path, ROOM_CONFIG + f"imu.initial_setup = {window}\n"))
    for result in run_static_room(handle):
        assert np.linalg.norm(result["position"]) < 0.1


def test_input_methods_return_none(tmp_path):
    handle = ostrel.Handle(write_config(tmp_path, ROOM_CONFIG))
    assert handle.add_imu(1, 0, [1, 0, 0, 0], [0] * 9, [0] * 3, [0] * 9, [0, 0, 9.81], [0] * 9) is None
    assert handle.add_imu_ros(Imu(Header(1, 1000, "imu"), Quaternion(), Vector3(), Vector3(0, 0, 9.81))) is None
    assert handle.add_odom(1, 0, [0] * 3, [0] * 3, [0] * 36) is None
    twist = TwistWithCovariance(Twist(Vector3(), Vector3()), [0.0] * 36)
    assert handle.add_odom_ros(Odometry(Header(1, 0, "odom"), twist)) is None


BAD_CALLS = {
    "cloud_form": (lambda h: h.add_pointcloud((1, 2, 3), 0, 0), ValueError),
    "cloud_stamp": (lambda h: h.add_pointcloud([[0, 0, 0]], 1.5, 0), TypeError),
    "ros_cloud": (lambda h: h.add_pointcloud2_ros(object()), AttributeError),
    "imu_length": (lambda h: h.add_imu(0, 0, [1, 0, 0], [0] * 9, [0] * 3, [0] * 9, [0] * 3, [0] * 9), ValueError),
    "imu_ros": (lambda h: h.add_imu_ros(Imu(Header(0, 0, "imu"), Quaternion(), Vector3(), Vector3(),
                                            orientation_covariance=[0.0] * 8)), ValueError),
    "odom": (lambda h: h.add_odom(0, 0, [0] * 3, [0] * 3, [0] * 35), ValueError),
    "odom_ros": (lambda h: h.add_odom_ros(Odometry(Header(0, 0, "o"), TwistWithCovariance(
        Twist(Vector3(), Vector3()), [0.0] * 35))), ValueError),
}


@pytest.mark.parametrize("name", sorted(BAD_CALLS))
def test_bad_input_loses_nothing_else(tmp_path, name):
    handle = ostrel.Handle(write_config(tmp_path, ROOM_CONFIG))
    call, error = BAD_CALLS[name]
    feed = StaticRoomFeed(handle)
    ids = [feed.scan() for _ in range(2)]
    with pytest.raises(error):
        call(handle)
    ids += [feed.scan() for _ in range(3)]
    # The scan numbers run on without a gap and every scan still gives its result.
    assert ids == list(range(ids[0], ids[0] + 5))
    assert [r["scan_id"] for r in collect(handle, 5)] == ids


def test_messages_through_the_handle(tmp_path):
    handle = ostrel.Handle(write_config(tmp_path, ROOM_CONFIG))
    with pytest.raises(ValueError) as raised:
        BAD_CALLS["odom_ros"][0](handle)
    assert str(raised.value) == "twist.covariance must have 36 elements"
    with pytest.raises(ValueError) as raised:
        BAD_CALLS["imu_length"][0](handle)
    assert str(raised.value) == "expected a sequence of length 4 (got 3)"
    with pytest.raises(TypeError) as raised:
        BAD_CALLS["cloud_stamp"][0](handle)
    assert str(raised.value).startswith("argument 'timestamp_sec': ")
