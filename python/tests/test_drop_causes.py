"""A stream that loses scans says why at the default level, and names the true cause: one table,
input -> the warning expected."""

import numpy as np
import pytest

from ostrel_testkit import run_python

# A stream of `scans` scans of a room-sized cloud every 100 ms with IMU at 200 Hz, fed in time
# order, then the handle dropped; each case changes one thing. Prints nothing: the warnings on
# standard error are the output.
STREAM = """
import numpy as np
import ostrel

CONFIG = {config!r}
if CONFIG:
    import tempfile
    with tempfile.NamedTemporaryFile("w", suffix=".vimble", delete=False) as f:
        f.write(CONFIG)
    handle = ostrel.Handle(f.name)
else:
    handle = ostrel.Handle()
rng = np.random.default_rng(0)
xyz = rng.uniform(-10.0, 10.0, size=(2000, 3))
times_ns = np.linspace(0.0, 99e6, len(xyz))
start_ns = 100 * 10 ** 9
imu_ns = start_ns
IDENTITY, ZEROS9 = [1.0, 0.0, 0.0, 0.0], [0.0] * 9


def imu_stamp(ns):
    {imu_stamp}


def imu_reading():
    {imu_reading}


def cloud(j, stamp_ns):
    {cloud}


for j in range({scans}):
    stamp_ns = start_ns + 500_000_000 + j * 100_000_000
    while imu_ns <= stamp_ns + 110_000_000:
        gyro, accel = imu_reading()
        sec, nanosec = divmod(imu_stamp(imu_ns), 1_000_000_000)
        handle.add_imu(sec, nanosec, IDENTITY, ZEROS9, gyro, ZEROS9, accel, ZEROS9)
        imu_ns += 5_000_000
    points, cloud_stamp_ns = cloud(j, stamp_ns)
    handle.add_pointcloud(points, *divmod(cloud_stamp_ns, 1_000_000_000))
# The results are read, as a user does, before the handle is dropped.
import time
deadline = time.monotonic() + 20.0
quiet_since = time.monotonic()
while time.monotonic() < deadline and time.monotonic() - quiet_since < 1.0:
    if handle.try_recv() is not None:
        quiet_since = time.monotonic()
    else:
        time.sleep(0.01)
del handle
"""

PLAIN = dict(config="", scans=30, imu_stamp="return ns", imu_reading="return [0.0, 0.0, 0.0], [0.0, 0.0, 9.81]",
             cloud="return np.column_stack([xyz, times_ns]).astype(np.float32), stamp_ns")

CASES = {
    # name: (changes to the plain stream, a phrase the warnings must show)
    "point times in ms read as ns": (
        dict(cloud="return np.column_stack([xyz, times_ns / 1e6]).astype(np.float32), stamp_ns"),
        "its points span only 0.000 ms, far shorter than the 100.0 ms between scans; the front end takes each point's "
        "time from the field `t`"),
    "point times in µs read as ns": (
        dict(cloud="return np.column_stack([xyz, times_ns / 1e3]).astype(np.float32), stamp_ns"),
        "its points span only 0.099 ms, far shorter than the 100.0 ms between scans"),
    "IMU stamps that never leave the initial window": (
        dict(imu_stamp="return start_ns + (ns - start_ns) // 1000"),
        "no IMU sample has reached the front end: of those that arrived, "),
    "every IMU sample refused for its readings": (
        dict(imu_reading="return [0.0, 0.0, 0.0], [0.0, 0.0, 9810.0]"),
        "refused for their readings (not finite, or beyond any IMU's range)"),
    "a cloud older than the scan before it": (
        dict(cloud="return np.column_stack([xyz, times_ns]).astype(np.float32), stamp_ns - (1_500_000_000 if j == 20 "
                   "else 0)"),
        "dropped: its stamp 101.000 s is 1.400 s older than that of the scan before it (scan "),
    "a cloud of NaN points": (
        dict(cloud="return np.column_stack([xyz * (np.nan if j == 20 else 1.0), times_ns]).astype(np.float32), stamp_ns"),
        "Pointcloud was filtered out: scan "),
    "a cloud inside the distance bound": (
        dict(config="preprocessing.filter.distance.range = 0.5m..\n",
             cloud="return np.column_stack([xyz * (0.0 if j == 20 else 1.0), times_ns]).astype(np.float32), stamp_ns"),
        "none of its 2000 points passed the filters: 2000 outside the distance range (preprocessing.filter.distance)"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_lost_scan_is_told_with_its_true_cause(case):
    changes, phrase = CASES[case]
    options = dict(PLAIN, **changes)
    completed = run_python(STREAM.format(**options), timeout=120.0)
    assert completed.returncode == 0, completed.stderr
    warnings = [line for line in completed.stderr.splitlines() if " WARN " in line or " ERROR " in line]
    assert any(phrase in line for line in warnings), "\n".join(warnings)
    # No other cause is blamed.
    blamed = [line for line in warnings if "No imu data" in line or "IMU silent" in line]
    assert not blamed, "\n".join(blamed)
