"""Input through a running handle: every IMU and odometry form drives the pipeline, the initial
IMU window, and conversion errors that leave the handle untouched."""

import numpy as np
import pytest

import ostrel
from ostrel_testkit import (ROOM_CONFIG, Header, Imu, Odometry, PointCloud2, PointField, Quaternion, StaticRoomFeed,
                            Twist, TwistWithCovariance, Vector3, collect, ouster_cloud_dict, room_cloud, room_points,
                            write_config)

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


VELODYNE = "lidar.vendor = Velodyne\n"


def ouster_dict(**changes):
    """Two points in the Ouster layout as a dictionary, top-level keys replaced by `changes`."""
    cloud = ouster_cloud_dict([(1.0, 2.0, 3.0, 4.0, 5)] * 2, 100, 0)
    cloud.update(changes)
    return cloud


def ouster_ros(**changes):
    """The same cloud as a ROS-like message object."""
    cloud = ouster_dict(**changes)
    fields = [PointField(f["name"], f["offset"], f["datatype"], f["count"]) for f in cloud["fields"]]
    return PointCloud2(Header(100, 0, "os_lidar"), cloud["height"], cloud["width"], fields, cloud["is_bigendian"],
                       cloud["point_step"], cloud["row_step"], cloud["data"], cloud["is_dense"])


WITHOUT_T = ouster_dict()["fields"][:4]


def declared(name, **changes):
    """The Ouster fields, the one named `name` declared with `changes` (datatype, count)."""
    return [dict(f, **changes) if f["name"] == name else f for f in ouster_dict()["fields"]]
OUSTER_NEEDS = 'Ouster layout needs the fields ["x", "y", "z", "t"], and "intensity" when present'
HINT = "create the handle with device_specific_pointcloud2=False"

# name: (the call, its exception, the parts of its message that matter, the configuration beyond
# the room's). A cloud the front end could not decode is refused at the call like any other.
BAD_CALLS = {
    "cloud_form": (lambda h: h.add_pointcloud((1, 2, 3), 0, 0), ValueError,
                   ["cloud must be a PointCloud2 dict", "not tuple"], ""),
    "cloud_float64": (lambda h: h.add_pointcloud(np.zeros((4, 5)), 100, 0), ValueError,
                      ["cloud must be a PointCloud2 dict", "dtype float32, not float64", ".astype(numpy.float32)"], ""),
    "cloud_stamp": (lambda h: h.add_pointcloud([[0, 0, 0]], 1.5, 0), TypeError, ["argument 'timestamp_sec': "], ""),
    "cloud_nanosec": (lambda h: h.add_pointcloud([[0, 0, 0]], 100, 10 ** 9), ValueError,
                      ["timestamp_nanosec", "1000000000"], ""),
    "dict_nanosec": (lambda h: h.add_pointcloud(ouster_dict(header={"stamp": {"sec": 100, "nanosec": 10 ** 9}})),
                     ValueError, ["header.stamp.nanosec", "1000000000"], ""),
    "dict_short_data": (lambda h: h.add_pointcloud(ouster_dict(data=ouster_dict()["data"][:-1])), ValueError,
                        ["as Ouster points", "The length of the byte buffer in the message does not match",
                         "width 2 * height 1 * point_step 20 = 40 bytes, and its data holds 39", OUSTER_NEEDS,
                         'the cloud has ["x", "y", "z", "intensity", "t"]'], ""),
    "dict_short_step": (lambda h: h.add_pointcloud(ouster_dict(point_step=16, data=bytes(32))), ValueError,
                        ["as Ouster points: The field \"t\" runs past the end of each point: its UINT32 value at offset 16 "
                         "ends at byte 20, and each point is point_step = 16 bytes long"], ""),
    "dict_size_overflow": (lambda h: h.add_pointcloud(ouster_dict(width=2 ** 32 - 1, height=2 ** 32 - 1,
                                                                  point_step=2 ** 32 - 1)), ValueError,
                           ["as Ouster points", "The length of the byte buffer", "more than any data can hold"], ""),
    "dict_missing_t": (lambda h: h.add_pointcloud(ouster_dict(fields=WITHOUT_T)), ValueError,
                       ["as Ouster points", 'Some fields are not found in the message: ["t"]', OUSTER_NEEDS,
                        'the cloud has ["x", "y", "z", "intensity"]'], ""),
    "dict_no_fields": (lambda h: h.add_pointcloud(ouster_dict(fields=[])), ValueError,
                       ['Some fields are not found in the message: ["x", "y", "z", "t"]', "the cloud has no fields"],
                       ""),
    "dict_velodyne": (lambda h: h.add_pointcloud(ouster_dict()), ValueError,
                      ["as Velodyne points", 'Some fields are not found in the message: ["time"]',
                       'Velodyne layout needs the fields ["x", "y", "z", "time"]'], VELODYNE),
    "array_velodyne": (lambda h: h.add_pointcloud(np.zeros((2, 4), dtype=np.float32), 100, 0), ValueError,
                       ["as Velodyne points", '["time"]', HINT], VELODYNE),
    "list_velodyne": (lambda h: h.add_pointcloud([[0.0, 0.0, 0.0, 0.0]], 100, 0), ValueError,
                      ["as Velodyne points", '["time"]', HINT], VELODYNE),
    # Forms that could never give a result: points without times, a cloud without points.
    "array_without_times": (lambda h: h.add_pointcloud(room_cloud()[:, :3].copy(), 100, 0), ValueError,
                            ["carries no point times", "Nx4 [x, y, z, t]", "Nx5 [x, y, z, intensity, t]",
                             "in nanoseconds after timestamp_sec/timestamp_nanosec"], ""),
    "list_without_times": (lambda h: h.add_pointcloud(room_cloud()[:, :3].tolist(), 100, 0), ValueError,
                           ["carry no point times", "4 values [x, y, z, t]", "5 values [x, y, z, intensity, t]",
                            "in nanoseconds after timestamp_sec/timestamp_nanosec"], ""),
    "array_empty": (lambda h: h.add_pointcloud(np.zeros((0, 5), dtype=np.float32), 100, 0), ValueError,
                    ["Point array cannot be empty"], ""),
    "ros_cloud": (lambda h: h.add_pointcloud2_ros(object()), AttributeError, [], ""),
    "ros_missing_t": (lambda h: h.add_pointcloud2_ros(ouster_ros(fields=WITHOUT_T)), ValueError,
                      ["as Ouster points", 'Some fields are not found in the message: ["t"]'], ""),
    "ros_short_data": (lambda h: h.add_pointcloud2_ros(ouster_ros(width=3)), ValueError,
                       ["as Ouster points", "width 3 * height 1 * point_step 20 = 60 bytes, and its data holds 40"],
                       ""),
    # Fields declared in a datatype whose values the layout cannot read without changing their
    # meaning, or as more than one value, are refused rather than their bytes reinterpreted.
    "dict_t_int16": (lambda h: h.add_pointcloud(ouster_dict(fields=declared("t", datatype=3))), ValueError,
                     ["as Ouster points", 'The field "t" is declared as INT16',
                      "it takes UINT32 (nanoseconds after the header stamp), FLOAT32 or FLOAT64 (seconds after it)",
                      OUSTER_NEEDS], ""),
    "ros_intensity_int8": (lambda h: h.add_pointcloud2_ros(ouster_ros(fields=declared("intensity", datatype=1))),
                           ValueError, ['The field "intensity" is declared as INT8',
                                        "it takes UINT8, UINT16, UINT32, FLOAT32 or FLOAT64"], ""),
    "dict_x_two_values": (lambda h: h.add_pointcloud(ouster_dict(fields=declared("x", count=2))), ValueError,
                          ['The field "x" is declared with a count of 2', "reads one value there"], ""),
    "imu_length": (lambda h: h.add_imu(0, 0, [1, 0, 0], [0] * 9, [0] * 3, [0] * 9, [0] * 3, [0] * 9), ValueError,
                   [], ""),
    "imu_ros": (lambda h: h.add_imu_ros(Imu(Header(0, 0, "imu"), Quaternion(), Vector3(), Vector3(),
                                            orientation_covariance=[0.0] * 8)), ValueError, [], ""),
    "odom": (lambda h: h.add_odom(0, 0, [0] * 3, [0] * 3, [0] * 35), ValueError, [], ""),
    "odom_ros": (lambda h: h.add_odom_ros(Odometry(Header(0, 0, "o"), TwistWithCovariance(
        Twist(Vector3(), Vector3()), [0.0] * 35))), ValueError, [], ""),
}


@pytest.mark.parametrize("name", sorted(BAD_CALLS))
def test_bad_input_loses_nothing_else(tmp_path, name):
    call, error, parts, config = BAD_CALLS[name]
    handle = ostrel.Handle(write_config(tmp_path, ROOM_CONFIG + config))
    form = "velodyne" if config == VELODYNE else "array"
    feed = StaticRoomFeed(handle)
    ids = [feed.scan(form) for _ in range(2)]
    with pytest.raises(error) as raised:
        call(handle)
    message = str(raised.value)
    for part in parts:
        assert part in message
    if HINT not in parts:
        assert "device_specific_pointcloud2" not in message
    ids += [feed.scan(form) for _ in range(3)]
    # The scan numbers run on without a gap and every scan still gives its result.
    assert ids == list(range(ids[0], ids[0] + 5))
    assert [r["scan_id"] for r in collect(handle, 5)] == ids


def test_point_times_declared_as_float_seconds_give_the_results_of_nanoseconds(tmp_path):
    results = {}
    for form in ("dict", "seconds"):
        handle = ostrel.Handle(write_config(tmp_path, ROOM_CONFIG))
        feed = StaticRoomFeed(handle)
        ids = [feed.scan(form) for _ in range(6)]
        results[form] = collect(handle, 6)
        assert [r["scan_id"] for r in results[form]] == ids
        del handle, feed
    assert results["seconds"][-1]["points"].shape[0] > 0
    for seconds, nanoseconds in zip(results["seconds"], results["dict"]):
        for key in ("timestamp_sec", "timestamp_nanosec", "position", "orientation", "pose_covariance", "points"):
            assert np.array_equal(np.asarray(seconds[key]), np.asarray(nanoseconds[key])), key


def test_messages_through_the_handle(tmp_path):
    handle = ostrel.Handle(write_config(tmp_path, ROOM_CONFIG))
    with pytest.raises(ValueError) as raised:
        BAD_CALLS["odom_ros"][0](handle)
    assert str(raised.value) == ("twist.covariance must have 36 elements (got 35): the 6x6 covariance as 36 values, "
                                 "row by row over linear x, y, z and angular x, y, z")
    with pytest.raises(ValueError) as raised:
        BAD_CALLS["imu_length"][0](handle)
    assert str(raised.value) == ("expected a sequence of length 4 (got 3) for orientation: the orientation quaternion "
                                 "w, x, y, z")
    with pytest.raises(TypeError) as raised:
        BAD_CALLS["cloud_stamp"][0](handle)
    assert str(raised.value).startswith("argument 'timestamp_sec': ")
