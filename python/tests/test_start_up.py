"""The start of a run on the simulator's indoor tour (113 scans, a still start, then off at
about 1 m/s), fed in stamp order as a live system sees it, with the usual mistakes of a start:
the lidar started with the IMU, gravity removed from the accelerations, a vehicle already moving.
Each is told at warn for what it is, and none makes up a pose."""

import re

import numpy as np
import pytest

from ostrel_sim import SequenceSpec, faults, generate
from ostrel_testkit import drive_results, warning_lines, write_config

STILL_UNTIL = 1.5  # seconds of the tour's still start
EVERY_LINE = "output.terminal.warning_debounce = 0s\n"


@pytest.fixture(scope="module")
def tour():
    return generate(SequenceSpec(lidar="ouster32", duration=12.0, odometry=True))


def warnings_of(capfd):
    return warning_lines(capfd.readouterr().err, errors=True)


def drive(tmp_path, tour, **changes):
    config = write_config(tmp_path, tour.config_text() + EVERY_LINE)
    return drive_results(tour, config_path=config, with_odometry=False, **changes)


def gravity_in_imu_axes(tour):
    """What gravity adds to each IMU sample's acceleration, in the IMU's axes."""
    base_to_lidar, lidar_to_imu = tour.mount()
    base_to_imu = base_to_lidar.compose(lidar_to_imu.inverse()).rotation
    _, base_rotation = tour.truth_at(tour.imu_stamp_ns)
    imu_to_world = np.einsum("nij,jk->nik", base_rotation, base_to_imu)
    return np.einsum("nji,j->ni", imu_to_world, np.array([0.0, 0.0, 9.81]))


def test_a_still_start_is_quiet(tmp_path, capfd, tour):
    capfd.readouterr()
    results = drive(tmp_path, tour)
    assert len(results) == tour.scan_count
    assert warnings_of(capfd) == []


def test_every_scan_the_start_up_window_leaves_without_a_result_is_told_as_it_comes(tmp_path, capfd, tour):
    # The lidar and the IMU start together: the scans after the insert-only ones that end inside
    # the IMU's start-up window give no result.
    first = int(tour.scan_stamp_ns[0])
    capfd.readouterr()
    results = drive(tmp_path, tour, imu_stamp=lambda ns: ns if ns >= first else None)
    without = sorted(set(range(tour.scan_count)) - set(results))
    assert without == [3, 4]
    warnings = warnings_of(capfd)
    told = [line for line in warnings if re.search(r"WARN  ostrel_py\] Scans? \d", line)]
    # One line each, in order; the first says why and what to do.
    first_id = results[0]["scan_id"]
    assert [int(re.search(r"\] Scan (\d+) \(", line).group(1)) for line in told] == [first_id + j for j in without], \
        "\n".join(warnings)
    assert "Start the lidar's stream 0.5 s after the IMU's" in told[0]
    assert "gives no result: it ends before the first IMU sample after the start-up window" in told[1]


def test_an_imu_whose_start_read_no_gravity_is_not_taken_for_one_in_g_once_it_moves(tmp_path, capfd, tour):
    # Gravity removed from the readings: the still start reads a few hundredths of a m/s², and the
    # vehicle setting off about 1.2 m/s² steadily over a window (2.0 to 2.5 s), like gravity in g.
    gravity = gravity_in_imu_axes(tour)
    capfd.readouterr()
    results = drive(tmp_path, tour, imu_reading=lambda k, gyro, accel: (gyro, np.subtract(accel, gravity[k])),
                    until_quiet=2.0)
    warnings = warnings_of(capfd)
    text = "\n".join(warnings)
    # No pose is made up: only the insert-only scans answer, with the start.
    assert sorted(results) == [0, 1, 2]
    assert all(len(result["points"]) == 0 for result in results.values())
    assert "seems to read in g" not in text
    assert "gravity seems removed from the readings" in warnings[0], warnings[0]
    refused = [line for line in warnings if "no gravity at all" in line]
    assert refused, text
    assert re.search(r"about gravity read in g, but an earlier window read 0\.\d{3} m/s², no gravity at all: gravity "
                     r"is removed from the readings", refused[0]), refused[0]
    # Nothing of a refused window reaches the front end to be skipped there as a stray sample.
    assert "the IMU stream starts at" not in text


def test_a_start_up_window_taken_while_the_vehicle_moves_is_told_with_what_it_costs(tmp_path, capfd, tour):
    # Feeding starts at 3 s, at about 1 m/s.
    capfd.readouterr()
    results = drive(tmp_path, tour, fault=faults.silence(0.0, 3.0))
    assert results
    warnings = warnings_of(capfd)
    moving = [line for line in warnings if "IMU initialisation: the vehicle seems to move" in line]
    assert len(moving) == 1, "\n".join(warnings)
    assert re.search(r"during the initial window \(1700000003\.\d{3} to 1700000003\.\d{3} s\): its angular rates "
                     r"spread by 0\.0\d\d rad/s", moving[0]), moving[0]
    assert "The filter assumes it starts at rest: its velocity starts at 0" in moving[0]
