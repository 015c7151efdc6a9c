"""An IMU outage in a turn of a clean synthetic drive (about 1 m/s, turns up to 1 rad/s, wheel
odometry at 50 Hz), the clouds coming on: the scans of the outage are registered against the
map, predicted and deskewed with the motion the filter last knew, and give results; when the IMU
comes back the filter carries on. Every pose from the outage on stays within 20 cm of the clean
run, and the pose at the end of the drive within 10 cm."""


import numpy as np
import pytest

from ostrel_sim import SequenceSpec, generate
from ostrel_testkit import drive_results, position_errors

OUTAGE_FROM = 6.5    # seconds after the start: in the first left turn (6 to 9.2 s, up to 1 rad/s)
WORST_AFTER = 0.20   # metres from the clean run, from the outage on
AT_THE_END = 0.10    # metres from the clean run, at the last scan



@pytest.fixture(scope="module")
def sequence():
    # Long enough after the longest outage for the IMU's return to be judged (its samples must
    # go on for as long as they were silent) and the later results to come.
    return generate(SequenceSpec(lidar="ouster32", duration=18.0, seed=0, odometry=True))


def results_by_scan(sequence, outage_s=0.0):
    """{scan index: result} of a handle fed the sequence in time order, without the IMU samples of
    `outage_s` seconds from OUTAGE_FROM on."""
    silent_from = sequence.start_ns + int(OUTAGE_FROM * 1e9)
    silent_to = silent_from + int(outage_s * 1e9)
    return drive_results(sequence, imu_stamp=lambda ns: None if silent_from <= ns < silent_to else ns)


@pytest.fixture(scope="module")
def clean(sequence):
    results = results_by_scan(sequence)
    assert len(results) == sequence.scan_count
    return results


@pytest.mark.parametrize("outage_s", [0.3, 1.1, 1.5, 3.0, 5.0])
def test_an_imu_outage_in_a_turn_costs_no_scan_and_leaves_the_pose_on_the_clean_run(sequence, clean, outage_s):
    results = results_by_scan(sequence, outage_s)
    first = int(np.searchsorted(sequence.scan_stamp_ns, sequence.start_ns + int(OUTAGE_FROM * 1e9)))
    errors = position_errors(results, clean, range(first, sequence.scan_count))
    worst = max(errors, key=errors.get)
    assert errors[worst] < WORST_AFTER, (worst, errors[worst])
    assert errors[sequence.scan_count - 1] < AT_THE_END, errors[sequence.scan_count - 1]


# ---- an outage longer than the IMU's lead ---------------------------------------------------------

@pytest.fixture(scope="module")
def long_sequence():
    return generate(SequenceSpec(lidar="ouster32", duration=26.0, seed=0, odometry=True))


@pytest.fixture(scope="module")
def long_clean(long_sequence):
    results = drive_results(long_sequence)
    assert len(results) == long_sequence.scan_count
    return results


@pytest.mark.parametrize("outage_s", [10.5, 12.0])
def test_an_outage_beyond_the_imus_lead_is_registered_from_the_lidar_alone(long_sequence, long_clean, capfd, outage_s):
    # The scans wait for the IMU for its lead (10 s), once; then every scan of the outage is
    # registered from the lidar alone, predicted with the last known motion, and when the IMU
    # comes back the filter goes on from the last registered scan.
    silent_from = long_sequence.start_ns + int(OUTAGE_FROM * 1e9)
    silent_to = silent_from + int(outage_s * 1e9)
    capfd.readouterr()
    results = drive_results(long_sequence, imu_stamp=lambda ns: None if silent_from <= ns < silent_to else ns)
    warnings = [line for line in capfd.readouterr().err.splitlines() if " WARN " in line]
    first = int(np.searchsorted(long_sequence.scan_stamp_ns, silent_from))
    assert sorted(results) == list(range(long_sequence.scan_count))
    errors = position_errors(results, long_clean, range(first, long_sequence.scan_count))
    worst = max(errors, key=errors.get)
    assert errors[worst] < WORST_AFTER, (worst, errors[worst])
    assert errors[long_sequence.scan_count - 1] < AT_THE_END, errors[long_sequence.scan_count - 1]
    rejected = [line for line in warnings if "Odometry sample stamped" in line or "odometry samples rejected" in line]
    assert not rejected, "\n".join(rejected)
    # Told once at the lead (a line of the case before may stand for this one within the rate
    # limit's window).
    told = [line for line in warnings if "The IMU is silent since" in line and "more than its lead of 10 s" in line]
    assert len(told) <= 1, "\n".join(told)
