"""Feeding a sequence to an `ostrel.Handle`, in the order a live system would see it.

IMU and odometry samples go in by stamp; a scan goes in right after the first IMU sample
stamped later than its last point (and, with odometry, the first odometry sample too), as a
driver publishes a scan once it is complete: the front end waits for such samples before it
closes the scan's span, so a scan fed this way gives its result without waiting for more. The
results depend on the stamps only, not on the order or pace in which they are fed."""

import hashlib
import queue
import time

import numpy as np

# preprocessing.initial_scan_accumulate of the embedded default: the first scans are only
# inserted into the map, and their results give the start of the run.
INSERT_ONLY_SCANS = 3

_ZEROS9 = [0.0] * 9
_IDENTITY = [1.0, 0.0, 0.0, 0.0]


def events(sequence, odometry=False):
    """("imu", k), ("odom", k) and ("scan", j) in feeding order."""
    imu_ns = sequence.imu_stamp_ns
    scan_ends = sequence.scan_stamp_ns + sequence.scan_last_ns
    # Scan j follows the first IMU sample after its end.
    scan_after = np.searchsorted(imu_ns, scan_ends, side="right")
    odom_ns = sequence.arrays.get("odom_stamp_ns") if odometry else None
    if odometry and odom_ns is None:
        raise ValueError("the sequence has no odometry")
    odom_before = np.searchsorted(imu_ns, odom_ns, side="left") if odometry else np.zeros(0, dtype=np.int64)
    if odometry:
        # ...and the first odometry sample after its end, which goes in before IMU sample
        # odom_before[o].
        odom_after = np.minimum(np.searchsorted(odom_ns, scan_ends, side="right"), len(odom_ns) - 1)
        scan_after = np.maximum(scan_after, odom_before[odom_after])
    j = o = 0
    for k in range(len(imu_ns)):
        while o < len(odom_before) and odom_before[o] <= k:
            yield "odom", o
            o += 1
        yield "imu", k
        while j < len(scan_after) and scan_after[j] <= k:
            yield "scan", j
            j += 1


class Feeder:
    """Feeds one handle. `cloud_data(j)` may replace scan j's point bytes."""

    def __init__(self, handle, sequence, odometry=False, cloud_data=None):
        self.handle = handle
        self.sequence = sequence
        self.cloud_data = cloud_data
        self.scan_ids = {}  # scan index -> scan number given by the handle
        self.fed_at = {}    # scan index -> time.perf_counter() just before the cloud went in
        # CPU seconds the feeding thread spent drawing clouds into dictionaries: the replay's
        # own work, not the engine's.
        self.drawing_cpu_s = 0.0
        self._events = events(sequence, odometry)
        self._gyro = sequence.imu_gyro.tolist()
        self._accel = sequence.imu_accel.tolist()
        self._imu_stamps = [divmod(int(ns), 1_000_000_000) for ns in sequence.imu_stamp_ns]
        if odometry:
            covariance = np.diag(sequence.odom_variance).ravel().tolist()
            self._odometry = [(divmod(int(ns), 1_000_000_000), lin, ang, covariance) for ns, lin, ang in
                              zip(sequence.odom_stamp_ns, sequence.odom_linear.tolist(),
                                  sequence.odom_angular.tolist())]

    def _give(self, kind, index):
        if kind == "imu":
            sec, nanosec = self._imu_stamps[index]
            self.handle.add_imu(sec, nanosec, _IDENTITY, _ZEROS9, self._gyro[index], _ZEROS9, self._accel[index],
                                _ZEROS9)
        elif kind == "odom":
            (sec, nanosec), linear, angular, covariance = self._odometry[index]
            self.handle.add_odom(sec, nanosec, linear, angular, covariance)
        else:
            started = time.thread_time()
            data = None if self.cloud_data is None else self.cloud_data(index)
            cloud = self.sequence.cloud_dict(index, data)
            self.drawing_cpu_s += time.thread_time() - started
            self.fed_at[index] = time.perf_counter()
            self.scan_ids[index] = self.handle.add_pointcloud(cloud)

    def feed_until_scan(self):
        """Feeds up to and including the next scan; its index, or None at the end."""
        for kind, index in self._events:
            self._give(kind, index)
            if kind == "scan":
                return index
        return None

    def feed_all(self):
        while self.feed_until_scan() is not None:
            pass


class ResultQueue:
    """A callback that queues result dictionaries, with waiting by deadline. `arrivals` maps
    each result's scan number to time.perf_counter() when the callback got it."""

    def __init__(self, handle):
        self._queue = queue.Queue()
        self.arrivals = {}
        handle.set_callback(self._take)

    def _take(self, result):
        self.arrivals[result["scan_id"]] = time.perf_counter()
        self._queue.put(result)

    def get(self, timeout):
        try:
            return self._queue.get(timeout=timeout)
        except queue.Empty:
            return None


def run(handle, sequence, odometry=False, cloud_data=None, timeout=120.0):
    """Feeds the whole sequence as fast as the handle takes it and collects every result.
    Returns the results (in delivery order), the feeder and the result queue, as lockstep."""
    results = ResultQueue(handle)
    feeder = Feeder(handle, sequence, odometry, cloud_data)
    feeder.feed_all()
    collected = []
    deadline = time.monotonic() + timeout
    while len(collected) < len(feeder.scan_ids) and time.monotonic() < deadline:
        result = results.get(timeout=max(0.0, deadline - time.monotonic()))
        if result is not None:
            collected.append(result)
    return collected, feeder, results


class Lockstep:
    """Feeds one scan at a time (with its IMU samples) and waits for its result before the
    next: iterating yields (scan index, result). `feeder` and `results` keep the scan numbers
    and the feed and arrival times."""

    def __init__(self, handle, sequence, cloud_data=None, timeout=60.0):
        self.results = ResultQueue(handle)
        self.feeder = Feeder(handle, sequence, cloud_data=cloud_data)
        self.timeout = timeout

    def __iter__(self):
        while (index := self.feeder.feed_until_scan()) is not None:
            result = self.results.get(self.timeout)
            if result is None:
                raise TimeoutError(f"no result for scan {index} within {self.timeout} s")
            if result["scan_id"] != self.feeder.scan_ids[index]:
                raise AssertionError(f"scan {index}: got the result of scan number {result['scan_id']}")
            yield index, result


class Digest:
    """SHA-256 over every result's pose, velocities, both covariances and points, in the order
    they are added: equal for two runs exactly when their outputs agree bit for bit. The stamps
    have a digest of their own (`stamps_hexdigest`), so that a change of what a stamp means
    shows apart from the output. Scan numbers are left out: they count over the whole process."""

    FLOATS = ("position", "orientation", "pose_covariance", "linear_velocity", "angular_velocity",
              "twist_covariance", "points")

    def __init__(self):
        self._sha = hashlib.sha256()
        self._stamps = hashlib.sha256()

    def add(self, result):
        self._stamps.update(np.array([result["timestamp_sec"], result["timestamp_nanosec"]], dtype="<i8").tobytes())
        for key in self.FLOATS:
            # The array's own memory, copied only when it is not already contiguous <f8.
            self._sha.update(np.ascontiguousarray(result[key], dtype="<f8"))

    def hexdigest(self):
        return self._sha.hexdigest()

    def stamps_hexdigest(self):
        return self._stamps.hexdigest()
