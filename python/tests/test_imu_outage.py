"""An IMU outage in a turn of a clean synthetic drive (about 1 m/s, turns up to 1 rad/s, wheel
odometry at 50 Hz), the clouds coming on: the scans of the outage are registered against the
map, predicted and deskewed with the motion the filter last knew, and give results; when the IMU
comes back the filter carries on. Every pose from the outage on stays within 20 cm of the clean
run, and the pose at the end of the drive within 10 cm."""

import gc

import numpy as np
import pytest

import ostrel
from ostrel_sim import SequenceSpec, generate, replay

OUTAGE_FROM = 6.5    # seconds after the start: in the first left turn (6 to 9.2 s, up to 1 rad/s)
WORST_AFTER = 0.20   # metres from the clean run, from the outage on
AT_THE_END = 0.10    # metres from the clean run, at the last scan

_IDENTITY = [1.0, 0.0, 0.0, 0.0]
_ZEROS9 = [0.0] * 9


@pytest.fixture(scope="module")
def sequence():
    return generate(SequenceSpec(lidar="ouster32", duration=14.0, seed=0, odometry=True))


def results_by_scan(sequence, outage_s=0.0, timeout=60.0):
    """{scan index: result} of a handle fed the sequence in time order, without the IMU samples of
    `outage_s` seconds from OUTAGE_FROM on."""
    # A handle left in a reference cycle by an earlier test would share its voxel map with this
    # run (handles alive at the same time share one map).
    gc.collect()
    handle = ostrel.Handle()
    results = replay.ResultQueue(handle)
    silent_from = sequence.start_ns + int(OUTAGE_FROM * 1e9)
    silent_to = silent_from + int(outage_s * 1e9)
    covariance = np.diag(sequence.odom_variance).ravel().tolist()
    scan_ids = {}
    for kind, index in replay.events(sequence, odometry=True):
        if kind == "imu":
            stamp_ns = int(sequence.imu_stamp_ns[index])
            if silent_from <= stamp_ns < silent_to:
                continue
            sec, nanosec = divmod(stamp_ns, 1_000_000_000)
            handle.add_imu(sec, nanosec, _IDENTITY, _ZEROS9, sequence.imu_gyro[index].tolist(), _ZEROS9,
                           sequence.imu_accel[index].tolist(), _ZEROS9)
        elif kind == "odom":
            sec, nanosec = divmod(int(sequence.odom_stamp_ns[index]), 1_000_000_000)
            handle.add_odom(sec, nanosec, sequence.odom_linear[index].tolist(), sequence.odom_angular[index].tolist(),
                            covariance)
        else:
            scan_ids[index] = handle.add_pointcloud(sequence.cloud_dict(index))
    by_id = {}
    last = scan_ids[max(scan_ids)]
    while last not in by_id:
        result = results.get(timeout)
        assert result is not None, f"no result for scan number {last} within {timeout} s"
        by_id[result["scan_id"]] = result
    del handle
    return {index: by_id[scan_id] for index, scan_id in scan_ids.items() if scan_id in by_id}


@pytest.fixture(scope="module")
def clean(sequence):
    results = results_by_scan(sequence)
    assert len(results) == sequence.scan_count
    return results


@pytest.mark.parametrize("outage_s", [0.3, 1.1, 1.5, 3.0, 5.0])
def test_an_imu_outage_in_a_turn_costs_no_scan_and_leaves_the_pose_on_the_clean_run(sequence, clean, outage_s):
    results = results_by_scan(sequence, outage_s)
    first = int(np.searchsorted(sequence.scan_stamp_ns, sequence.start_ns + int(OUTAGE_FROM * 1e9)))
    missing = sorted(set(range(first, sequence.scan_count)) - set(results))
    assert not missing, missing
    errors = {index: float(np.linalg.norm(np.asarray(results[index]["position"]) - clean[index]["position"]))
              for index in range(first, sequence.scan_count)}
    worst = max(errors, key=errors.get)
    assert errors[worst] < WORST_AFTER, (worst, errors[worst])
    assert errors[sequence.scan_count - 1] < AT_THE_END, errors[sequence.scan_count - 1]
