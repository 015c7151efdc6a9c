"""Input in another unit than it is read in, on the simulator's indoor tour (113 scans) fed in
stamp order: points in centimetres or millimetres, cloud stamps whose `nanosec` holds
milliseconds. The unit is named while it lasts (rate-limited, not once), the scans are registered
as they come, and the pose covariance of their results covers how far the poses are off."""

import numpy as np
import pytest

from ostrel_sim import SequenceSpec, generate
from ostrel_testkit import drive_results, warning_lines, write_config

S = 1_000_000_000


@pytest.fixture(scope="module")
def tour():
    return generate(SequenceSpec(lidar="ouster32", duration=12.0, odometry=True))


def scaled_points(tour, factor):
    def data(index):
        points = tour.points(index).copy()
        for axis in "xyz":
            points[axis] *= factor
        return points.tobytes()
    return data


def nanosec_in_milliseconds(kind, ns, t):
    return ns if kind != "scan" else ns // S * S + ns % S // 1_000_000


# name: (drive changes, the words of the line that names the unit)
CASES = {
    "points in centimetres": (dict(cloud_data=lambda tour: scaled_points(tour, 100.0)),
                              "from the sensor at the median, farther than any lidar sees most of its surroundings "
                              "(at most 150 m): are x, y and z in centimetres ("),
    "points in millimetres": (dict(cloud_data=lambda tour: scaled_points(tour, 1000.0)),
                              "are x, y and z in millimetres ("),
    "cloud nanosec in milliseconds": (dict(fault=lambda tour: nanosec_in_milliseconds),
                                      "Successive pointcloud stamps lie 0.1 µs apart (10 MHz), faster than any lidar"),
}


def rotation_of(wxyz):
    w, x, y, z = wxyz
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


@pytest.mark.parametrize("case", CASES)
def test_a_wrong_unit_is_told_while_it_lasts_and_the_covariance_covers_the_error(tmp_path, capfd, tour, case):
    changes, words = CASES[case]
    config = write_config(tmp_path, tour.config_text() + "output.terminal.warning_debounce = 0s\n")
    capfd.readouterr()
    results = drive_results(tour, config_path=config, with_odometry=False, until_quiet=3.0,
                            **{key: make(tour) for key, make in changes.items()})
    told = [line for line in warning_lines(capfd.readouterr().err) if words in line]
    # Told for scan after scan, not once.
    assert len(told) >= tour.scan_count // 2, len(told)

    # The world frame is the base where the filter started, at rest in the tour's still start.
    registered = sorted(j for j in results if len(results[j]["points"]) > 0)
    assert len(registered) > 40
    ends = [tour.scan_end_ns(j) for j in [0] + registered]
    positions, rotations = tour.truth_at(ends)
    start_position, start_rotation = positions[0], rotations[0]
    worst_position = worst_attitude = 0.0
    off_by = 0.0
    for k, j in enumerate(registered, start=1):
        result = results[j]
        covariance = np.asarray(result["pose_covariance"]).reshape(6, 6)
        truth = start_rotation.T @ (positions[k] - start_position)
        error = np.asarray(result["position"]) - truth
        off_by = max(off_by, float(np.linalg.norm(error)))
        worst_position = max(worst_position, float(np.max(np.abs(error) / np.sqrt(np.diag(covariance)[:3]))))
        turn = rotation_of(result["orientation"]).T @ (start_rotation.T @ rotations[k])
        angle = np.arccos(np.clip((np.trace(turn) - 1.0) / 2.0, -1.0, 1.0))
        worst_attitude = max(worst_attitude, float(angle / np.sqrt(np.trace(covariance[3:, 3:]))))
    # The wrong unit throws the poses metres off ...
    assert off_by > 1.0
    # ... and no result claims to be nearer than it is.
    assert worst_position < 3.0, worst_position
    assert worst_attitude < 3.0, worst_attitude
