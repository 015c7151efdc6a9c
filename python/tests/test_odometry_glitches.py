"""Wheel odometry with glitches in a clean synthetic drive (about 1 m/s, turns up to 1 rad/s,
odometry at 50 Hz): a sample no vehicle can give is skipped where it comes in, one that the
motion contradicts is rejected by the filter, and neither moves the pose. Results keep coming,
and every pose from the glitch on stays within 5 cm of the clean run."""

import math

import pytest

from ostrel_sim import SequenceSpec, generate
from ostrel_testkit import drive_results, position_errors

GLITCH_AT = 40         # the scan from whose stamp on the odometry is bad
POSE_TOLERANCE = 0.05  # metres from the clean run



@pytest.fixture(scope="module")
def sequence():
    return generate(SequenceSpec(lidar="ouster32", duration=9.0, seed=0, odometry=True))


def results_by_scan(sequence, bad_speed=None, seconds=0.0):
    """{scan index: result} of a handle fed the sequence with its odometry in time order. From the
    stamp of scan GLITCH_AT on, the forward speed of the odometry reads `bad_speed`: in one sample
    when `seconds` is 0, else in every sample of that many seconds."""
    glitch_ns = int(sequence.scan_stamp_ns[GLITCH_AT])
    glitched = 0

    def odometry(stamp_ns, linear):
        nonlocal glitched
        in_glitch = stamp_ns >= glitch_ns and (stamp_ns < glitch_ns + seconds * 1e9 if seconds else glitched == 0)
        if bad_speed is not None and in_glitch:
            linear[0] = bad_speed
            glitched += 1
        return linear

    results = drive_results(sequence, odometry=odometry)
    assert bad_speed is None or glitched >= 1
    return results


@pytest.fixture(scope="module")
def clean(sequence):
    results = results_by_scan(sequence)
    assert len(results) == sequence.scan_count
    return results


GLITCHES = {
    # forward speed (m/s), seconds (0: one sample)
    "one sample of 50 m/s": (50.0, 0.0),
    "one sample of 10^6 m/s": (1e6, 0.0),
    "one sample of 10^20 m/s": (1e20, 0.0),
    "one sample of 10^300 m/s": (1e300, 0.0),
    "50 m/s for a second": (50.0, 1.0),
    "10^6 m/s for a second": (1e6, 1.0),
    "NaN for a second": (math.nan, 1.0),
}


@pytest.mark.parametrize("case", GLITCHES)
def test_bad_odometry_neither_moves_the_pose_nor_stops_the_results(sequence, clean, capfd, case):
    bad_speed, seconds = GLITCHES[case]
    results = results_by_scan(sequence, bad_speed, seconds)
    errors = position_errors(results, clean, range(GLITCH_AT, sequence.scan_count))
    worst = max(errors, key=errors.get)
    assert errors[worst] < POSE_TOLERANCE, (worst, errors[worst])
    # Said with a count, at most once a second (the window is process-wide: a line of the case
    # before may stand for this one), never once per sample.
    warnings = [line for line in capfd.readouterr().err.splitlines() if " WARN " in line]
    told = [line for line in warnings if "Odom msg with" in line or "Odometry sample stamped" in line]
    assert len(told) <= 5, "\n".join(told)
    assert not [line for line in warnings if "NaN in velocity" in line]
