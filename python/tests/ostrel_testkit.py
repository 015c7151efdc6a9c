"""Helpers shared by the module's tests: ROS-like message objects (plain classes that carry
the attributes the module reads), configuration files and waiting with deadlines."""

import os
import re
import struct
import time

import numpy as np

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# Where the module under test was built, and the synthetic sequence generator.
BUILD_DIR = os.path.abspath(os.environ.get("OSTREL_BUILD_DIR", os.path.join(_ROOT, "build")))
SIM_DIR = os.path.abspath(os.path.join(_ROOT, "tools", "sim"))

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


# ---- messages whose fields are properties, as a ROS 2 client's are ---------------------------------

def _property_message(name, fields):
    """A message class whose fields are read through properties, as rclpy's generated classes
    read theirs: every attribute the module reads runs Python code, where the interpreter may
    switch threads."""
    def field(slot):
        return property(lambda self: getattr(self, slot))

    def __init__(self, **values):
        for f in fields:
            setattr(self, "_" + f, values[f])

    namespace = {"__slots__": tuple("_" + f for f in fields), "__init__": __init__}
    namespace.update({f: field("_" + f) for f in fields})
    return type(name, (), namespace)


RosTime = _property_message("Time", ["sec", "nanosec"])
RosHeader = _property_message("Header", ["stamp", "frame_id"])
RosVector3 = _property_message("Vector3", ["x", "y", "z"])
RosQuaternion = _property_message("Quaternion", ["x", "y", "z", "w"])
RosImu = _property_message("Imu", ["header", "orientation", "orientation_covariance", "angular_velocity",
                                   "angular_velocity_covariance", "linear_acceleration",
                                   "linear_acceleration_covariance"])
RosTwist = _property_message("Twist", ["linear", "angular"])
RosTwistWithCovariance = _property_message("TwistWithCovariance", ["twist", "covariance"])
RosOdometry = _property_message("Odometry", ["header", "twist"])
RosPointField = _property_message("PointField", ["name", "offset", "datatype", "count"])
RosPointCloud2 = _property_message("PointCloud2", ["header", "height", "width", "fields", "is_bigendian",
                                                   "point_step", "row_step", "data", "is_dense"])


def ros_header(stamp_ns, frame_id):
    sec, nanosec = divmod(int(stamp_ns), 1_000_000_000)
    return RosHeader(stamp=RosTime(sec=sec, nanosec=nanosec), frame_id=frame_id)


def ros_imu(sequence, k):
    """IMU sample k of a synthetic sequence as a property message."""
    zeros = [0.0] * 9
    return RosImu(header=ros_header(sequence.imu_stamp_ns[k], "imu"),
                  orientation=RosQuaternion(x=0.0, y=0.0, z=0.0, w=1.0), orientation_covariance=zeros,
                  angular_velocity=RosVector3(**dict(zip("xyz", sequence.imu_gyro[k].tolist()))),
                  angular_velocity_covariance=zeros,
                  linear_acceleration=RosVector3(**dict(zip("xyz", sequence.imu_accel[k].tolist()))),
                  linear_acceleration_covariance=zeros)


def ros_odometry(sequence, o):
    """Odometry sample o of a synthetic sequence as a property message (no pose: never read)."""
    twist = RosTwist(linear=RosVector3(**dict(zip("xyz", sequence.odom_linear[o].tolist()))),
                     angular=RosVector3(**dict(zip("xyz", sequence.odom_angular[o].tolist()))))
    covariance = np.diag(sequence.odom_variance).ravel().tolist()
    return RosOdometry(header=ros_header(sequence.odom_stamp_ns[o], "odom"),
                       twist=RosTwistWithCovariance(twist=twist, covariance=covariance))


def ros_cloud(sequence, j):
    """Scan j of a synthetic sequence as a property PointCloud2 message."""
    d = sequence.cloud_dict(j)
    fields = [RosPointField(**f) for f in d["fields"]]
    return RosPointCloud2(header=ros_header(sequence.scan_stamp_ns[j], "lidar"), height=d["height"],
                          width=d["width"], fields=fields, is_bigendian=d["is_bigendian"],
                          point_step=d["point_step"], row_step=d["row_step"], data=d["data"],
                          is_dense=d["is_dense"])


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


_DATATYPES = {np.dtype("<f4"): 7, np.dtype("<f8"): 8, np.dtype("<u4"): 6}


def structured_cloud_dict(points, stamp_ns):
    """A PointCloud2 dictionary whose fields are those of the structured array `points`."""
    sec, nanosec = divmod(stamp_ns, 1_000_000_000)
    fields = [{"name": name, "offset": offset, "datatype": _DATATYPES[dtype], "count": 1}
              for name, (dtype, offset) in points.dtype.fields.items()]
    return {"header": {"stamp": {"sec": sec, "nanosec": nanosec}, "frame_id": "lidar"}, "height": 1,
            "width": len(points), "fields": fields, "is_bigendian": False, "point_step": points.dtype.itemsize,
            "row_step": points.nbytes, "data": points.tobytes(), "is_dense": True}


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


# A line the module logs begins "[<time> <LEVEL> <target>] "; the lines that continue its text
# begin with four spaces.
_LOG_LINE = re.compile(r"\[\S+ (TRACE|DEBUG|INFO|WARN|ERROR) ")


def warnings_in(stderr):
    """The warnings and errors logged in `stderr`, each with the lines that continue its text."""
    told = []
    current = None
    for line in stderr.splitlines():
        level = _LOG_LINE.match(line)
        if level:
            current = [line] if level.group(1) in ("WARN", "ERROR") else None
            if current is not None:
                told.append(current)
        elif current is not None and line.startswith("    "):
            current.append(line[4:])
        else:
            current = None
    return ["\n".join(lines) for lines in told]


def warning_lines(stderr, errors=False):
    """The lines of `stderr` that log a warning (or an error, with `errors`), each alone: unlike
    warnings_in, without the lines that continue a message's text."""
    return [line for line in stderr.splitlines() if " WARN " in line or (errors and " ERROR " in line)]


# ---- a static room, as a lidar inside it sees it ----------------------------------------------

# The room around the lidar, in lidar coordinates. The base frame puts the lidar at (5, 4, 1.5),
# so in the world (the base frame at start) the room spans (1, 1, 0) to (13, 11, 4): away from
# the origin, where the GPU map's cell keys of opposite cells coincide.
ROOM_MIN = (-4.0, -3.0, -1.5)
ROOM_MAX = (8.0, 7.0, 2.5)
ROOM_CONFIG = """
output.base_link.from_lidar_transform.translation = [5m, 4m, 1.5m]
"""
SCAN_PERIOD_NS = 100_000_000
IMU_PERIOD_NS = 5_000_000
START_NS = 100_000_000_000  # 100 s


def room_points(spacing=0.25, margin=0.55):
    lo = np.array(ROOM_MIN)
    hi = np.array(ROOM_MAX)
    faces = []
    for axis in range(3):
        u, v = (axis + 1) % 3, (axis + 2) % 3
        us = np.arange(lo[u] + margin, hi[u] - margin + 1e-9, spacing)
        vs = np.arange(lo[v] + margin, hi[v] - margin + 1e-9, spacing)
        grid_u, grid_v = np.meshgrid(us, vs, indexing="ij")
        for face in (lo[axis], hi[axis]):
            p = np.zeros((grid_u.size, 3))
            p[:, axis] = face
            p[:, u] = grid_u.ravel()
            p[:, v] = grid_v.ravel()
            faces.append(p)
    return np.concatenate(faces)


def room_cloud():
    """N×4 float32: x, y, z and a time offset rising over 99 ms (a scan needs a time span)."""
    points = room_points()
    cloud = np.zeros((len(points), 4), dtype=np.float32)
    cloud[:, :3] = points
    cloud[:, 3] = np.linspace(0.0, 99e6, len(points))
    return cloud


def split_ns(ns):
    return ns // 1_000_000_000, ns % 1_000_000_000


class StaticRoomFeed:
    """Feeds a handle a lidar standing still in the room: IMU samples at 200 Hz reading gravity
    only, and one scan every 100 ms once the initial IMU window (0.5 s) has passed."""

    def __init__(self, handle, start_ns=START_NS, imu_form="args", odometry=None):
        """`imu_form`: "args" (add_imu) or "ros" (add_imu_ros); `odometry`: None, "args" or
        "ros" for a wheel-odometry sample at rest with every IMU sample."""
        self.handle = handle
        self.imu_ns = start_ns
        self.scan_ns = start_ns + 500_000_000
        self.cloud = room_cloud()
        self.imu_form = imu_form
        self.odometry = odometry

    def imu_until(self, until_ns):
        while self.imu_ns <= until_ns:
            sec, nanosec = split_ns(self.imu_ns)
            if self.imu_form == "args":
                self.handle.add_imu(sec, nanosec, [1.0, 0.0, 0.0, 0.0], [0.0] * 9, [0.0, 0.0, 0.0], [0.0] * 9,
                                    [0.0, 0.0, 9.81], [0.0] * 9)
            else:
                self.handle.add_imu_ros(Imu(Header(sec, nanosec, "imu"), Quaternion(), Vector3(),
                                            Vector3(0.0, 0.0, 9.81)))
            if self.odometry == "args":
                self.handle.add_odom(sec, nanosec, [0.0] * 3, [0.0] * 3, np.eye(6).ravel() * 1e-3)
            elif self.odometry == "ros":
                twist = TwistWithCovariance(Twist(Vector3(), Vector3()), list(np.eye(6).ravel() * 1e-3))
                self.handle.add_odom_ros(Odometry(Header(sec, nanosec, "odom"), twist))
            self.imu_ns += IMU_PERIOD_NS

    def scan(self, form="array"):
        """IMU beyond the scan's end, then the scan itself; its scan number. `form`: "array",
        "list", "dict", "seconds" or "ros" (the Ouster layout), or "velodyne" (a dictionary)."""
        self.imu_until(self.scan_ns + SCAN_PERIOD_NS + 2 * IMU_PERIOD_NS)
        sec, nanosec = split_ns(self.scan_ns)
        self.scan_ns += SCAN_PERIOD_NS
        if form == "array":
            return self.handle.add_pointcloud(self.cloud, sec, nanosec)
        if form == "list":
            return self.handle.add_pointcloud(self.cloud.tolist(), sec, nanosec)
        if form == "velodyne":
            # The Velodyne layout: times in seconds after the stamp, in a field named `time`.
            points = np.zeros(len(self.cloud), dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("intensity", "<f4"),
                                                      ("time", "<f4")])
            points["x"], points["y"], points["z"] = self.cloud[:, :3].T
            points["time"] = self.cloud[:, 3] * np.float32(1e-9)
            return self.handle.add_pointcloud(structured_cloud_dict(points, sec * 1_000_000_000 + nanosec))
        if form == "seconds":
            # The Ouster layout with its point times declared as float32 seconds after the stamp,
            # as some drivers publish them: the same times as the "dict" form's nanoseconds.
            points = np.zeros(len(self.cloud), dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                                                      ("intensity", "<f4"), ("t", "<f4")])
            points["x"], points["y"], points["z"] = self.cloud[:, :3].T
            points["t"] = (np.trunc(self.cloud[:, 3]).astype(np.int64) * 1e-9).astype(np.float32)
            return self.handle.add_pointcloud(structured_cloud_dict(points, sec * 1_000_000_000 + nanosec))
        rows = [(x, y, z, 0.0, int(t)) for x, y, z, t in self.cloud.tolist()]
        cloud = ouster_cloud_dict(rows, sec, nanosec)
        if form == "dict":
            return self.handle.add_pointcloud(cloud)
        if form == "ros":
            fields = [PointField(f["name"], f["offset"], f["datatype"]) for f in cloud["fields"]]
            message = PointCloud2(Header(sec, nanosec, "os_lidar"), 1, len(rows), fields, False, 20, 20 * len(rows),
                                  cloud["data"], True)
            return self.handle.add_pointcloud2_ros(message)
        raise ValueError(form)


def receive_until(handle, done, timeout):
    """Results taken with try_recv until `done(results)`, waiting at most `timeout` seconds in all."""
    results = []
    deadline = time.monotonic() + timeout
    while not done(results) and time.monotonic() < deadline:
        result = handle.try_recv()
        if result is None:
            time.sleep(0.005)
        else:
            results.append(result)
    return results


def collect(handle, count, timeout=60.0):
    """`count` results taken with try_recv, waiting at most `timeout` seconds in all."""
    return receive_until(handle, lambda results: len(results) >= count, timeout)


def receive_through(handle, scan_id, timeout=60.0):
    """The results up to the one of `scan_id` (a scan may give none), waiting at most `timeout`."""
    return receive_until(handle, lambda results: bool(results) and results[-1]["scan_id"] == scan_id, timeout)


# ---- a separate interpreter, for what must not hang or touches process-wide state ----------------

def run_python(code, timeout=60.0, env=None):
    """Runs `code` in a fresh interpreter that imports the module under test from the build tree
    (and the sequence generator from tools/sim); its CompletedProcess (stdout and stderr as
    text). A hang fails by TimeoutExpired."""
    import subprocess
    import sys
    import textwrap

    here = os.path.dirname(os.path.abspath(__file__))
    prelude = (f"import sys\nsys.path.insert(0, {os.path.join(BUILD_DIR, 'ostrel_py')!r})\n"
               f"sys.path.insert(0, {here!r})\n"
               f"sys.path.insert(0, {SIM_DIR!r})\n")
    child_env = dict(os.environ)
    child_env.pop("OSTREL_LOG", None)
    child_env.update(env or {})
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=child_env)


# ---- a synthetic drive with wheel odometry, fed in time order ------------------------------------

def drive_results(sequence, imu_stamp=None, odometry=None, timeout=60.0, config_path=None, fault=None,
                  with_odometry=True, imu_reading=None, cloud_data=None, until_quiet=None):
    """{scan index: result} of a fresh handle fed `sequence` with its odometry in the order a live
    system sees it (ostrel_sim.replay.events). `imu_stamp(ns)` may move an IMU sample's stamp or
    leave the sample out (None); `imu_reading(index, gyro, accel)` may change IMU sample `index`'s
    readings (it returns the gyro and accel to feed); `odometry(stamp_ns, linear)` may change the
    linear twist of an odometry sample (it returns the twist to feed), or leave the sample out
    (None); `cloud_data(index)` may replace scan `index`'s point bytes (None keeps them). A `fault`
    (ostrel_sim.faults) gives every message's stamp, or leaves the message out. The results are
    read until the last scan's; with `until_quiet` (seconds), for a feed whose last scans may give
    none, until none has come for that long."""
    import ostrel
    from ostrel_sim import faults, replay

    def given(kind, ns):
        return ns if fault is None else faults.given_stamp(fault, sequence, kind, ns)

    def cloud(index, stamp_ns=None):
        data = None if cloud_data is None else cloud_data(index)
        if stamp_ns is None:
            return sequence.cloud_dict(index, data)
        given_cloud = faults.cloud_as_given(sequence, index, stamp_ns)
        if data is not None:
            given_cloud["data"] = data
        return given_cloud

    identity, zeros9 = [1.0, 0.0, 0.0, 0.0], [0.0] * 9
    handle = ostrel.Handle(config_path)
    results = replay.ResultQueue(handle)
    covariance = np.diag(sequence.odom_variance).ravel().tolist() if with_odometry else None
    scan_ids = {}
    for kind, index in replay.events(sequence, odometry=with_odometry):
        if kind == "imu":
            stamp_ns = given("imu", int(sequence.imu_stamp_ns[index]))
            if stamp_ns is not None and imu_stamp is not None:
                stamp_ns = imu_stamp(stamp_ns)
            if stamp_ns is None:
                continue
            sec, nanosec = divmod(stamp_ns, 1_000_000_000)
            gyro, accel = sequence.imu_gyro[index].tolist(), sequence.imu_accel[index].tolist()
            if imu_reading is not None:
                gyro, accel = imu_reading(index, gyro, accel)
            handle.add_imu(sec, nanosec, identity, zeros9, list(gyro), zeros9, list(accel), zeros9)
        elif kind == "odom":
            stamp_ns = given("odom", int(sequence.odom_stamp_ns[index]))
            if stamp_ns is None:
                continue
            linear = sequence.odom_linear[index].tolist()
            if odometry is not None:
                linear = odometry(stamp_ns, linear)
                if linear is None:
                    continue
            sec, nanosec = divmod(stamp_ns, 1_000_000_000)
            handle.add_odom(sec, nanosec, linear, sequence.odom_angular[index].tolist(), covariance)
        elif fault is None:
            scan_ids[index] = handle.add_pointcloud(cloud(index))
        else:
            stamp_ns = given("scan", int(sequence.scan_stamp_ns[index]))
            if stamp_ns is not None:
                scan_ids[index] = handle.add_pointcloud(cloud(index, stamp_ns))
    by_id = {}
    last = scan_ids[max(scan_ids)]
    if until_quiet is None:
        while last not in by_id:
            result = results.get(timeout)
            assert result is not None, f"no result for scan number {last} within {timeout} s"
            by_id[result["scan_id"]] = result
    else:
        deadline = time.monotonic() + timeout
        while last not in by_id and time.monotonic() < deadline:
            result = results.get(until_quiet)
            if result is None:
                break
            by_id[result["scan_id"]] = result
    del handle
    return {index: by_id[scan_id] for index, scan_id in scan_ids.items() if scan_id in by_id}


def position_errors(results, reference, indices):
    """{scan index: distance in metres between the positions of `results` and `reference`} for
    `indices`, every one of which must have a result."""
    import numpy as np

    missing = sorted(set(indices) - set(results))
    assert not missing, missing
    return {index: float(np.linalg.norm(np.asarray(results[index]["position"]) - reference[index]["position"]))
            for index in indices}


def scan_times(sequence):
    """Each scan's stamp, in seconds after the start of `sequence`."""
    return (sequence.scan_stamp_ns - sequence.start_ns) / 1e9


def distances(results, clean, indices):
    """{scan index: metres between the positions of `results` and `clean`} for `indices`; a scan
    without a result is a KeyError, not checked as position_errors checks it."""
    return {j: float(np.linalg.norm(np.subtract(results[j]["position"], clean[j]["position"]))) for j in indices}
