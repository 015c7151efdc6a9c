"""The result dictionary: keys, types, the base-frame transforms and the points array (built
from hand-made results through the test probe module)."""

import math

import numpy as np
import pytest

import ostrel_probe as probe
from ostrel_testkit import write_config

H = math.sqrt(0.5)
IDENTITY_3 = "[ [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0] ]"
QUARTER_TURN_Z = "[ [0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0] ]"
QUARTER_TURN_X = "[ [1.0, 0.0, 0.0], [0.0, 0.0, -1.0], [0.0, 1.0, 0.0] ]"
KEYS = ["timestamp_sec", "timestamp_nanosec", "timestamp", "frame_id", "position", "orientation",
        "pose_covariance", "linear_velocity", "angular_velocity", "twist_covariance", "points", "scan_id"]


def result(**changes):
    r = dict(stamp_sec=5, stamp_nanosec=250000000, frame_id="os_lidar", scan_id=42,
             rotation=[0.0, 0.0, 0.0, 1.0], position=[0.0, 0.0, 0.0],
             pose_covariance=[0.5 + i for i in range(36)], linear_velocity=[0.0, 0.0, 0.0],
             angular_velocity=[0.0, 0.0, 0.0], twist_covariance=[-1.0 - i for i in range(36)],
             points=[])
    r.update(changes)
    return r


def config(tmp_path, base_rotation=IDENTITY_3, base_translation="[0m, 0m, 0m]", imu_rotation=IDENTITY_3,
           frame_id=""):
    return write_config(tmp_path, f"""
output.base_link {{
  frame_id = "{frame_id}"
  from_lidar_transform {{
    translation = {base_translation}
    rotation = {base_rotation}
  }}
}}
imu.from_lidar_transform.rotation = {imu_rotation}
""")


def test_keys_types_and_stamp(tmp_path):
    d = probe.odometry_dict(result(), config(tmp_path))
    assert list(d) == KEYS
    assert (d["timestamp_sec"], d["timestamp_nanosec"], d["timestamp"]) == (5, 250000000, 5.25)
    assert type(d["timestamp"]) is float
    assert d["scan_id"] == 42
    for key in ["position", "orientation", "pose_covariance", "linear_velocity", "angular_velocity",
                "twist_covariance"]:
        assert type(d[key]) is list and all(type(v) is float for v in d[key]), key
    assert len(d["orientation"]) == 4 and len(d["pose_covariance"]) == 36


@pytest.mark.parametrize("sec, nanosec", [(-2 ** 31, 0), (2 ** 31 - 1, 2 ** 32 - 1), (0, 1)])
def test_stamp_extremes(sec, nanosec):
    d = probe.odometry_dict(result(stamp_sec=sec, stamp_nanosec=nanosec))
    assert (d["timestamp_sec"], d["timestamp_nanosec"]) == (sec, nanosec)
    assert d["timestamp"] == nanosec / 1e9 + sec


def test_scan_id_spans_u64():
    assert probe.odometry_dict(result(scan_id=2 ** 64 - 1))["scan_id"] == 2 ** 64 - 1


def test_identity_transforms_pass_the_result_through(tmp_path):
    q = [0.1, -0.2, 0.3, math.sqrt(1 - 0.14)]
    d = probe.odometry_dict(result(rotation=q, position=[4.0, 5.0, 6.0], linear_velocity=[0.0, 0.0, 0.0],
                                   angular_velocity=[0.5, 0.6, 0.7]), config(tmp_path))
    assert d["position"] == [4.0, 5.0, 6.0]
    assert d["orientation"] == [q[3], q[0], q[1], q[2]]
    assert d["angular_velocity"] == pytest.approx([0.5, 0.6, 0.7], abs=1e-15)
    d = probe.odometry_dict(result(linear_velocity=[1.0, 2.0, 3.0]), config(tmp_path))
    assert d["linear_velocity"] == [1.0, 2.0, 3.0]


def test_quarter_turn_base_link(tmp_path):
    path = config(tmp_path, base_rotation=QUARTER_TURN_Z, base_translation="[1m, 0m, 0m]")
    d = probe.odometry_dict(result(linear_velocity=[1.0, 0.0, 0.0], angular_velocity=[1.0, 0.0, 0.0]), path)
    assert d["position"] == pytest.approx([0.0, 1.0, 0.0], abs=1e-12)
    assert d["orientation"] == pytest.approx([H, 0.0, 0.0, -H], abs=1e-12)
    assert d["linear_velocity"] == pytest.approx([0.0, 1.0, 0.0], abs=1e-12)
    # Both velocities turn into the base frame alike.
    assert d["angular_velocity"] == pytest.approx([0.0, 1.0, 0.0], abs=1e-12)
    # The covariances are not re-expressed.
    assert d["pose_covariance"] == [0.5 + i for i in range(36)]
    assert d["twist_covariance"] == [-1.0 - i for i in range(36)]


def test_lidar_to_imu_rotation_turns_the_angular_velocity(tmp_path):
    d = probe.odometry_dict(result(angular_velocity=[0.0, 1.0, 0.0]), config(tmp_path, imu_rotation=QUARTER_TURN_X))
    assert d["angular_velocity"] == pytest.approx([0.0, 0.0, -1.0], abs=1e-12)


def test_default_extrinsic_is_a_half_turn_about_z():
    # The embedded default imu.from_lidar_transform.rotation is diag(−1, −1, 1).
    d = probe.odometry_dict(result(angular_velocity=[1.0, 2.0, 3.0]))
    assert d["angular_velocity"] == pytest.approx([-1.0, -2.0, 3.0], abs=1e-12)


@pytest.mark.parametrize("configured, expected", [("", "os_lidar"), ("base_link", "base_link")])
def test_frame_id(tmp_path, configured, expected):
    assert probe.odometry_dict(result(), config(tmp_path, frame_id=configured))["frame_id"] == expected


def test_empty_result_frame_id_stays_empty():
    assert probe.odometry_dict(result(frame_id=""))["frame_id"] == ""


def test_points_array():
    d = probe.odometry_dict(result(points=[[1, 2, 3, 4, 5], [-0.5, 0.25, 1e30, 0, 9]]))
    points = d["points"]
    assert isinstance(points, np.ndarray)
    assert points.dtype == np.float64 and points.shape == (2, 4)
    assert points.flags.c_contiguous and points.flags.owndata
    np.testing.assert_array_equal(points, [[1.0, 2.0, 3.0, 4.0], [-0.5, 0.25, np.float32(1e30), 0.0]])


def test_points_array_of_a_full_scan():
    # Large enough to be written in several parts: every row lands in its own place.
    n = 20011
    rows = np.arange(n * 5, dtype=np.float32).reshape(n, 5) * np.float32(0.25) - np.float32(1000.0)
    points = probe.odometry_dict(result(points=rows.tolist()))["points"]
    assert points.shape == (n, 4)
    np.testing.assert_array_equal(points, rows[:, :4].astype(np.float64))


def test_no_points_gives_an_empty_table():
    points = probe.odometry_dict(result(points=[]))["points"]
    assert points.shape == (0, 4) and points.dtype == np.float64
