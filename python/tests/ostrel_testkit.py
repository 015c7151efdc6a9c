"""Helpers shared by the module's tests: ROS-like message objects (plain classes that carry
the attributes the module reads), configuration files and waiting with deadlines."""

import struct
import time

import numpy as np

# The record layout of array and list input: x, y, z, intensity (float32), t (uint32).
SYNTHETIC_POINT = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("intensity", "<f4"), ("t", "<u4")])


def unpack_synthetic(data):
    """The points of a message built from array or list input."""
    return np.frombuffer(data, dtype=SYNTHETIC_POINT)


class Time:
    def __init__(self, sec=0, nanosec=0):
        self.sec = sec
        self.nanosec = nanosec


class Header:
    def __init__(self, sec=0, nanosec=0, frame_id=""):
        self.stamp = Time(sec, nanosec)
        self.frame_id = frame_id


class PointField:
    def __init__(self, name, offset, datatype, count=1):
        self.name = name
        self.offset = offset
        self.datatype = datatype
        self.count = count


class PointCloud2:
    def __init__(self, header, height, width, fields, is_bigendian, point_step, row_step, data, is_dense):
        self.header = header
        self.height = height
        self.width = width
        self.fields = fields
        self.is_bigendian = is_bigendian
        self.point_step = point_step
        self.row_step = row_step
        self.data = data
        self.is_dense = is_dense


class Vector3:
    def __init__(self, x=0.0, y=0.0, z=0.0):
        self.x = x
        self.y = y
        self.z = z


class Quaternion:
    def __init__(self, x=0.0, y=0.0, z=0.0, w=1.0):
        self.x = x
        self.y = y
        self.z = z
        self.w = w


class Imu:
    def __init__(self, header, orientation, angular_velocity, linear_acceleration,
                 orientation_covariance=None, angular_velocity_covariance=None,
                 linear_acceleration_covariance=None):
        self.header = header
        self.orientation = orientation
        self.angular_velocity = angular_velocity
        self.linear_acceleration = linear_acceleration
        self.orientation_covariance = [0.0] * 9 if orientation_covariance is None else orientation_covariance
        self.angular_velocity_covariance = (
            [0.0] * 9 if angular_velocity_covariance is None else angular_velocity_covariance)
        self.linear_acceleration_covariance = (
            [0.0] * 9 if linear_acceleration_covariance is None else linear_acceleration_covariance)


class Twist:
    def __init__(self, linear, angular):
        self.linear = linear
        self.angular = angular


class TwistWithCovariance:
    def __init__(self, twist, covariance):
        self.twist = twist
        self.covariance = covariance


class Odometry:
    """Only the parts the module reads: no pose, no child frame."""

    def __init__(self, header, twist):
        self.header = header
        self.twist = twist


def ouster_cloud_dict(points, sec, nanosec, frame_id="os_lidar"):
    """A PointCloud2 dictionary in the Ouster layout (x, y, z, intensity float32, t uint32
    nanoseconds after the header stamp) from rows of x, y, z, intensity, t."""
    data = b"".join(struct.pack("<ffffI", *row) for row in points)
    return {
        "header": {"stamp": {"sec": sec, "nanosec": nanosec}, "frame_id": frame_id},
        "height": 1,
        "width": len(points),
        "fields": [
            {"name": "x", "offset": 0, "datatype": 7, "count": 1},
            {"name": "y", "offset": 4, "datatype": 7, "count": 1},
            {"name": "z", "offset": 8, "datatype": 7, "count": 1},
            {"name": "intensity", "offset": 12, "datatype": 7, "count": 1},
            {"name": "t", "offset": 16, "datatype": 6, "count": 1},
        ],
        "is_bigendian": False,
        "point_step": 20,
        "row_step": 20 * len(points),
        "data": data,
        "is_dense": True,
    }


def write_config(directory, text, name="config.vimble"):
    path = directory / name
    path.write_text(text)
    return str(path)


def wait_until(predicate, timeout, interval=0.01):
    """Polls `predicate` until it is true or `timeout` seconds have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)
