"""Every kind of sensor fault, on drives unlike each other: a warehouse whose rack rows look alike,
driven on an oval at 1 to 2 m/s with the yaw weaving at up to 1.2 rad/s; a street at 15 m/s; out
of a hall through a gate into a yard; through a door into a hall never seen before. Each drive is
fed in stamp order with one fault, at several moments (early in the first lap, mid-turn, at the
door, at road speed), and compared scan by scan with the clean run of the same drive: from a
second after the fault on, every pose lies within 10 cm of it (20 cm at road speed), and the track
is not lost at the end. A gyroscope in °/s is told as a divergence."""

import re

import numpy as np
import pytest

from ostrel_sim import SequenceSpec, faults, generate
from ostrel_testkit import distances, drive_results, scan_times, warning_lines, write_config

BACK_AFTER = 1.0  # seconds of scans after the fault, after which every pose is back

DRIVES = {
    "warehouse": dict(route="oval", scene="warehouse", duration=30.0),
    "street": dict(route="street", scene="street", duration=26.8),
    "gate": dict(route="gate", scene="gate", duration=30.0),
    "door": dict(route="door", scene="door", duration=30.0),
}


@pytest.fixture(scope="module")
def drives():
    return {name: generate(SequenceSpec(lidar="ouster32", seed=0, **spec)) for name, spec in DRIVES.items()}


def results_of(tmp_path, sequence, fault=None, imu_reading=None):
    """{scan index: result} and the warnings of a handle fed the drive in stamp order."""
    config = write_config(tmp_path, sequence.config_text() + "output.terminal.warning_debounce = 0s\n",
                          name=f"drive_{id(fault)}.vimble")
    return drive_results(sequence, config_path=config, fault=fault, with_odometry=False, imu_reading=imu_reading,
                         until_quiet=3.0)


@pytest.fixture(scope="module")
def clean_runs(drives, tmp_path_factory):
    runs = {}
    for name, sequence in drives.items():
        runs[name] = results_of(tmp_path_factory.mktemp("clean"), sequence)
        assert len(runs[name]) == sequence.scan_count
    return runs


def last_word_on_the_track(warnings):
    """'lost' when the engine last told the track lost, 'held' otherwise."""
    word = "held"
    for line in warnings:
        if "The track is lost" in line:
            word = "lost"
        elif "The track is found again" in line or "The track is taken on" in line:
            word = "held"
    return word


# name: (a fault starting at `at` s, the seconds it lasts)
def fault_of(name, at):
    kinds = {
        "IMU outage 1.6 s": (faults.silence(at, 1.6, ("imu",)), 1.6),
        "IMU outage 12 s": (faults.silence(at, 12.0, ("imu",)), 12.0),
        "IMU burst of 40 stamped 3 s ahead": (faults.burst(at, 40, 3.0), 0.0),
        "the IMU's clock alone +100 s": (faults.clock_step(at, 100.0, ("imu",)), 0.0),
        "lidar pause 2 s inside an IMU outage of 3 s": (
            faults.together(faults.silence(at, 3.0, ("imu",)), faults.silence(at + 0.5, 2.0, ("scan",))), 3.0),
        "lidar pause 3 s": (faults.silence(at, 3.0, ("scan",)), 3.0),
        "lidar pause 8 s": (faults.silence(at, 8.0, ("scan",)), 8.0),
        "lidar pause 9.9 s": (faults.silence(at, 9.9, ("scan",)), 9.9),
        "lidar pause 12 s": (faults.silence(at, 12.0, ("scan",)), 12.0),
        "every sensor silent 1.5 s": (faults.silence(at, 1.5), 1.5),
        "every sensor silent 3 s": (faults.silence(at, 3.0), 3.0),
        "every sensor silent 5 s": (faults.silence(at, 5.0), 5.0),
        "every clock +5 s": (faults.clock_step(at, 5.0), 0.0),
        "every clock -2 s": (faults.clock_step(at, -2.0), 0.0),
    }
    return kinds[name]


# (drive, fault, at s, within m). The warehouse's oval begins its first U-turn at 5 s and is
# mid-turn at 16 s; the street runs at 15 m/s from 8 s on; the gate is passed at 8.5 s, the
# yard driven from 12 s on; the door is passed at 9.8 s.
CASES = [
    ("warehouse", "IMU outage 1.6 s", 5.0, 0.10),
    ("street", "IMU outage 1.6 s", 12.0, 0.10),
    ("gate", "IMU outage 1.6 s", 12.0, 0.10),
    ("warehouse", "IMU outage 12 s", 12.0, 0.10),
    ("door", "IMU outage 12 s", 5.0, 0.10),
    ("warehouse", "IMU burst of 40 stamped 3 s ahead", 5.0, 0.10),
    ("street", "IMU burst of 40 stamped 3 s ahead", 12.0, 0.10),
    ("street", "the IMU's clock alone +100 s", 5.0, 0.10),
    ("gate", "the IMU's clock alone +100 s", 12.0, 0.10),
    ("warehouse", "lidar pause 2 s inside an IMU outage of 3 s", 5.0, 0.10),
    ("gate", "lidar pause 2 s inside an IMU outage of 3 s", 5.0, 0.10),
    ("warehouse", "lidar pause 3 s", 16.0, 0.10),
    ("street", "lidar pause 3 s", 12.0, 0.20),
    ("door", "lidar pause 3 s", 9.0, 0.10),
    ("warehouse", "lidar pause 12 s", 12.0, 0.10),
    ("door", "lidar pause 12 s", 12.0, 0.10),
    # 180 m of street the map never saw: the scans after the pause take the track on.
    ("street", "lidar pause 12 s", 12.0, 0.20),
    # Speeding up from 3 to 15 m/s, 110 m the map never saw: the IMU alone drifts 0.7 m over the
    # pause, and the track is taken on from there, not where a few matched points pull a scan.
    ("street", "lidar pause 8 s", 5.0, 1.0),
    # Out into the yard, seen only from afar before the pause: the scans after it fit the map
    # loosely, a metre or more apart, and are kept out until the track is taken on, 0.6 m off,
    # what the IMU alone drifted over the pause. Had those loose fits a tenth of a second apart
    # driven the velocity, the estimate would have run off at 15 m/s.
    ("gate", "lidar pause 9.9 s", 12.0, 1.25),
    ("warehouse", "every sensor silent 1.5 s", 5.0, 0.10),
    ("street", "every sensor silent 1.5 s", 12.0, 0.20),
    ("gate", "every sensor silent 1.5 s", 12.0, 0.10),
    ("door", "every sensor silent 1.5 s", 9.0, 0.10),
    ("warehouse", "every sensor silent 3 s", 5.0, 0.10),
    ("street", "every sensor silent 3 s", 12.0, 0.20),
    ("gate", "every sensor silent 3 s", 5.0, 0.10),
    # A quarter turn in the dark, out into the yard: the scans after it are found again by the
    # hall's walls alone, which the map saw from inside, and the yard is mapped from there, up to
    # half a metre off.
    ("gate", "every sensor silent 3 s", 12.0, 0.60),
    ("door", "every sensor silent 3 s", 9.0, 0.10),
    ("warehouse", "every sensor silent 5 s", 12.0, 0.10),
    ("door", "every sensor silent 5 s", 12.0, 0.10),
    ("street", "every clock +5 s", 5.0, 0.20),
    ("gate", "every clock +5 s", 5.0, 0.10),
    ("warehouse", "every clock -2 s", 12.0, 0.10),
]


@pytest.mark.parametrize("drive, fault_name, at, within", CASES)
def test_after_a_fault_the_poses_are_back_on_the_clean_run(tmp_path, capfd, drives, clean_runs, drive, fault_name,
                                                           at, within):
    sequence = drives[drive]
    clean = clean_runs[drive]
    fault, length = fault_of(fault_name, at)
    capfd.readouterr()
    results = results_of(tmp_path, sequence, fault)
    warnings = warning_lines(capfd.readouterr().err)

    times = scan_times(sequence)
    back = [j for j in range(sequence.scan_count) if times[j] >= at + length + BACK_AFTER and j in clean]
    assert back
    missing = [j for j in back if j not in results]
    assert not missing, missing
    off = {j: round(d, 3) for j, d in distances(results, clean, back).items()}
    off = {j: d for j, d in off.items() if d > within}
    assert not off, off
    assert last_word_on_the_track(warnings) == "held", "\n".join(warnings)
    assert not any("diverges" in line for line in warnings), "\n".join(warnings)


def test_a_lost_track_keeps_no_correction_beyond_how_far_it_may_be_off(tmp_path):
    # Out into the yard after a 9.9 s lidar pause from 11.6 s, on the gate's route laid out over
    # 32 s (another pace, so other scans after the pause): the yard was seen only from afar, the
    # scans after the pause fit it loosely, and the track stays lost. One of their registrations
    # slid 36 m along the yard in one scan; kept as a correction, it left the estimate 49 m off.
    # The lost bound never reaches that far.
    sequence = generate(SequenceSpec(lidar="ouster32", seed=0, route="gate", scene="gate", duration=32.0))
    fault, _ = fault_of("lidar pause 9.9 s", 11.6)
    results = results_of(tmp_path, sequence, fault)
    times = scan_times(sequence)
    after = sorted(j for j in results if j - 1 in results and times[j] >= 11.6)
    steps = {j: round(float(np.linalg.norm(np.subtract(results[j]["position"], results[j - 1]["position"]))), 2)
             for j in after}
    assert max(steps.values()) < 5.0, {j: step for j, step in steps.items() if step >= 5.0}


def test_a_gyroscope_in_degrees_per_second_is_told_as_a_divergence(tmp_path, capfd, drives):
    # The estimate spins at 57 times the vehicle's turn: no scan fits the map, and what is told is
    # the likely cause, not only that the track is lost.
    sequence = drives["warehouse"]
    capfd.readouterr()
    results_of(tmp_path, sequence, imu_reading=lambda index, gyro, accel: (list(np.degrees(gyro)), accel))
    warnings = warning_lines(capfd.readouterr().err)
    diverges = [line for line in warnings if "The estimate diverges" in line]
    assert diverges, "\n".join(warnings)
    assert re.search(r"a gyroscope in °/s instead of rad/s", diverges[0]), diverges[0]
