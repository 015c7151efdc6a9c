"""Stretches without scans, as a live system meets them: every sensor silent together (a sensor
unit's driver restarts, its link drops; lidars with an IMU inside deliver both over one cable),
the lidar pausing while the IMU goes on, every clock stepping forward at once (a time-sync
correction).

A fault is a function (kind, stamp ns, sensor time s) -> the stamp the sensor gives, or None
for no message. `kind` is "imu", "odom" or "scan"; the sensor time counts in seconds from the
sequence's start (for a scan, from its header stamp as drawn)."""

S = 1_000_000_000


def clean():
    return lambda kind, ns, t: ns


def silence(at, length, kinds=("scan", "imu", "odom")):
    """The sensors of `kinds` give nothing from `at` for `length` seconds."""
    return lambda kind, ns, t: None if kind in kinds and at <= t < at + length else ns


def clock_step(at, by, kinds=("scan", "imu", "odom")):
    """The clocks of `kinds` (every clock by default) step by `by` seconds at `at`: the stamps of
    their later messages move."""
    return lambda kind, ns, t: ns + int(round(by * S)) if kind in kinds and t >= at else ns


def burst(at, count, by, kind_hit="imu", period=0.005):
    """`count` messages of one sensor from `at` on (one every `period` seconds) carry stamps `by`
    seconds off: a driver's buffer sent with a wrong stamp."""
    return lambda kind, ns, t: ns + int(round(by * S)) if kind == kind_hit and at <= t < at + count * period else ns


def together(*faults):
    """Several faults at once, each applied to the stamp the one before gave."""
    def given(kind, ns, t):
        for fault in faults:
            ns = fault(kind, ns, t)
            if ns is None:
                return None
        return ns
    return given


def stops(at, kind_stopping):
    """One sensor gives nothing from `at` on."""
    return lambda kind, ns, t: None if kind == kind_stopping and t >= at else ns


def given_stamp(fault, sequence, kind, ns):
    """The stamp a sensor gives for its message stamped `ns` as drawn, or None."""
    return fault(kind, ns, (ns - sequence.start_ns) / S)


def cloud_as_given(sequence, index, stamp_ns):
    """Scan `index` as a PointCloud2 dictionary stamped `stamp_ns`; a layout whose points carry
    their own absolute stamps has them moved by as much."""
    shift = stamp_ns - int(sequence.scan_stamp_ns[index])
    data = None
    if shift and "timestamp" in sequence.layout.names:
        points = sequence.points(index).copy()
        points["timestamp"] += shift
        data = points.tobytes()
    cloud = sequence.cloud_dict(index, data)
    sec, nanosec = divmod(stamp_ns, S)
    cloud["header"]["stamp"] = {"sec": sec, "nanosec": nanosec}
    return cloud
