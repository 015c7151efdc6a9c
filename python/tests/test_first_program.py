"""A user's first programs: a wait in recv() that the feed cannot answer is explained while it
lasts, an IMU start that cannot be gravity does not start the filter, and a cloud the layout
cannot read is refused naming its field and the real cause first. (The mistakes that are told
rather than refused are in test_drop_causes' table; a consumer thread in recv() beside a
feeding thread per sensor is in test_threaded_feed.)"""

import re

import pytest

import ostrel
from ostrel_testkit import ouster_cloud_dict, run_python, warnings_in

# A lockstep program, as the README's first example was: each scan's IMU samples, the scan, and
# recv() for its result. The lidar starts with its IMU (the IMU fed from the first scan's stamp
# on). A watchdog presses Ctrl-C once recv() has waited 3 s, so that the test sees what the user
# sees while their program hangs.
LOCKSTEP = """
import os, signal, threading, time
import ostrel
from ostrel_sim import SequenceSpec, generate

sequence = generate(SequenceSpec(lidar="ouster32", duration=1.5))
handle = ostrel.Handle()
waiting_since = [None]

def watchdog():
    while True:
        time.sleep(0.05)
        since = waiting_since[0]
        if since is not None and time.monotonic() - since > 3.0:
            waiting_since[0] = None
            os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=watchdog, daemon=True).start()
first = int(sequence.scan_stamp_ns[0])
imu = [(s, g, a) for s, g, a in zip(sequence.imu_stamp_ns.tolist(), sequence.imu_gyro.tolist(),
                                    sequence.imu_accel.tolist()) if s >= first]
samples = iter(imu)
for scan in range(sequence.scan_count):
    for stamp, gyro, accel in samples:
        sec, nanosec = divmod(stamp, 1_000_000_000)
        handle.add_imu(sec, nanosec, [1.0, 0.0, 0.0, 0.0], [0.0] * 9, gyro, [0.0] * 9, accel, [0.0] * 9)
        if stamp > sequence.scan_end_ns(scan):
            break
    scan_id = handle.add_pointcloud(sequence.cloud_dict(scan))
    waiting_since[0] = time.monotonic()
    try:
        result = handle.recv()
    except KeyboardInterrupt:
        print("interrupted waiting for scan", scan_id)
        break
    waiting_since[0] = None
    print("result of scan", result["scan_id"])
"""


def test_a_recv_that_waits_for_a_scan_inside_the_imu_start_up_window_is_explained():
    completed = run_python(LOCKSTEP, timeout=120)
    assert completed.returncode == 0, completed.stderr[-3000:]
    # The insert-only scans answer; the fourth ends inside the start-up window and gives none.
    assert completed.stdout.splitlines() == ["result of scan 1", "result of scan 2", "result of scan 3",
                                             "interrupted waiting for scan 4"]
    warnings = warnings_in(completed.stderr)
    # Two while it waits, and the scan still waiting when the program ends.
    assert len(warnings) == 3, "\n".join(warnings)
    assert "1 scan was still waiting for IMU samples when the front end ended" in warnings[2]
    # Told as the scan is given, before the wait starts: which scan, and when the window closes.
    assert re.search(r"WARN  ostrel_py\] Scan 4 \(stamped 1700000000\.\d{3} s\) gives no result: it ends before the "
                     r"IMU start-up window closes, with the first sample at or after 1700000001\.\d{3} s\. The IMU "
                     r"samples of the first 0\.5 s \(imu\.initial_setup, from 1700000000\.\d{3} s\)", warnings[0]), \
        warnings[0]
    assert "Start the lidar's stream 0.5 s after the IMU's" in warnings[0]
    # Then, the handle idle, the wait itself: that nothing can come without more input, and why.
    waiting = warnings[1].splitlines()
    assert len(waiting) == 3, warnings[1]
    assert re.search(r"WARN  ostrel_py\] recv\(\) has waited 1\.\d s for the next result \(any scan's\), and none can "
                     r"come until more is given: the handle has nothing left to work on\.$", waiting[0]), waiting[0]
    assert re.fullmatch(r"Given last: scan 4 \(stamped 1700000000\.\d{3} s\), an IMU sample stamped 1700000001\.\d{3} s\.",
                        waiting[1]), waiting[1]
    assert re.match(r"Scans that end before the IMU start-up window closes give none: it holds \d+ samples from "
                    r"1700000000\.\d{3} s and closes with the first at or after 1700000001\.\d{3} s \(imu\.initial_setup, "
                    r"0\.5 s\)\. Feed on", waiting[2]), waiting[2]


# A drive of a still start and then motion, fed in time order with its IMU's acceleration changed
# by ACCEL; prints the results as scan number, whether it carries points, and position.
IMU_UNITS = """
import time
import numpy as np
import ostrel
from ostrel_sim import SequenceSpec, generate

sequence = generate(SequenceSpec(lidar="ouster32", duration=6.0))
still = np.asarray(sequence.imu_accel[0])


def drive(accel):
    handle = ostrel.Handle()
    results = []
    handle.set_callback(results.append)
    samples = iter(zip(sequence.imu_stamp_ns.tolist(), sequence.imu_gyro.tolist(), sequence.imu_accel.tolist()))
    for scan in range(sequence.scan_count):
        for stamp, gyro, a in samples:
            sec, nanosec = divmod(stamp, 1_000_000_000)
            handle.add_imu(sec, nanosec, [1.0, 0.0, 0.0, 0.0], [0.0] * 9, gyro, [0.0] * 9,
                           accel(np.asarray(a)).tolist(), [0.0] * 9)
            if stamp > sequence.scan_end_ns(scan):
                break
        handle.add_pointcloud(sequence.cloud_dict(scan))
    deadline = time.monotonic() + 30
    while len(results) < sequence.scan_count and time.monotonic() < deadline:
        time.sleep(0.01)
    handle.clear_callback()
    del handle
    return {r["scan_id"] - results[0]["scan_id"]: (len(r["points"]) > 0, np.asarray(r["position"]))
            for r in results}


reference = drive(lambda a: a)
changed = drive(ACCEL)
print("scans", len(reference), len(changed))
print("registered", sum(registered for registered, _ in changed.values()))
common = [k for k in changed if k in reference and changed[k][0]]
print("largest distance", max((np.linalg.norm(changed[k][1] - reference[k][1]) for k in common), default=0.0))
"""


def test_a_start_without_gravity_collects_again_and_an_imu_in_g_still_starts():
    # Gravity removed from the readings (a driver's "linear acceleration"): the still start reads
    # a few hundredths of a m/s², which no unit makes gravity; scaled up to 9.81 it would make up
    # the motion, and the window collects again instead, also once the vehicle moves.
    removed = run_python(IMU_UNITS.replace("ACCEL", "lambda a: a - still"), timeout=300)
    assert removed.returncode == 0, removed.stderr[-3000:]
    out = removed.stdout.splitlines()
    # Only the insert-only scans answer, with the start: no pose is made up.
    assert out[1] == "registered 0", removed.stdout
    assert out[2] == "largest distance 0.0", removed.stdout
    lines = [line for line in removed.stderr.splitlines() if " WARN " in line or " ERROR " in line]
    assert "IMU initialisation refused: the mean acceleration of the initial window is 0.0" in lines[0], lines[0]
    assert "gravity seems removed from the readings" in lines[0]
    assert "the initial IMU window collects again" in lines[1]
    assert not [line for line in lines if "diverges" in line], "\n".join(lines)

    # An IMU that reads in g starts from the still start as before, its readings scaled: the
    # same track as in m/s².
    in_g = run_python(IMU_UNITS.replace("ACCEL", "lambda a: a / 9.81"), timeout=300)
    assert in_g.returncode == 0, in_g.stderr[-3000:]
    scans, registered, distance = in_g.stdout.splitlines()
    assert scans.split()[1] == scans.split()[2]
    assert int(registered.split()[1]) > 40
    assert float(distance.split()[2]) < 0.01
    assert "the accelerometer seems to read in g" in in_g.stderr


def ouster_dict(**changes):
    # Points a metre apart over 90 ms: a cloud the front end takes (an insert-only scan).
    cloud = ouster_cloud_dict([(float(i), 2.0, 3.0, 4.0, 10_000_000 * i) for i in range(10)], 100, 0)
    cloud.update(changes)
    return cloud


def with_field(name, **changes):
    fields = [dict(field) for field in ouster_dict()["fields"]]
    next(field for field in fields if field["name"] == name).update(changes)
    return fields


LAYOUT = ('The Ouster layout needs the fields ["x", "y", "z", "t"], and "intensity" when present; the cloud has '
          '["x", "y", "z", "intensity", "t"].')

# A cloud refused at the call: the message names the field and the real cause first.
REFUSED_CLOUDS = {
    "a field whose offset runs past the point step": (
        lambda h: h.add_pointcloud(ouster_dict(fields=with_field("t", offset=18))),
        'Cannot decode the cloud as Ouster points: The field "t" runs past the end of each point: its UINT32 value '
        f"at offset 18 ends at byte 22, and each point is point_step = 20 bytes long. {LAYOUT}"),
    **{f"a datatype code {code} that does not exist": (
        lambda h, code=code: h.add_pointcloud(ouster_dict(fields=with_field("y", datatype=code))),
        f'Cannot decode the cloud as Ouster points: The field "y" is declared with the datatype code {code}, which no '
        "PointCloud2 field has (the codes run from 1, INT8, to 8, FLOAT64): the layout takes FLOAT32 or FLOAT64 "
        f"there. {LAYOUT}") for code in (0, 9, 42)},
    "stamp arguments with a dict whose header stamp was left at 0": (
        lambda h: h.add_pointcloud(ouster_dict(header={"stamp": {"sec": 0, "nanosec": 0}}), 1_700_000_000, 5),
        "timestamp_sec and timestamp_nanosec are for arrays and lists: a PointCloud2 dict carries its own stamp, and "
        "its header.stamp (0 s 0 ns, which looks unset) is the one that counts. Set header.stamp to the time of the "
        "scan's start and leave the arguments out"),
}


@pytest.mark.parametrize("case", REFUSED_CLOUDS)
def test_a_cloud_refused_at_the_call_names_the_field_and_the_real_cause_first(case):
    handle = ostrel.Handle()
    call, message = REFUSED_CLOUDS[case]
    before = handle.add_pointcloud(ouster_dict())
    with pytest.raises(ValueError) as raised:
        call(handle)
    assert str(raised.value) == message
    # Refused before it was numbered: the next cloud takes the next number.
    assert handle.add_pointcloud(ouster_dict()) == before + 1
