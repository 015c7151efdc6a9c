"""Clean wheel odometry of a base origin away from the IMU, in a synthetic drive with turns up to
1 rad/s at about 1 m/s: the odometry gives the velocity of the base origin, which in a turn moves
by ω × r more than the IMU (r the lever from the IMU to the base). Measured as that, no clean
sample is rejected, nothing warns, and the poses are as close to the truth as without odometry,
to within the scatter of the registration (a fed input of any kind moves the poses by some
millimetres)."""

import numpy as np
import pytest

from ostrel_sim import SequenceSpec, generate, routes
from ostrel_sim.geometry import Transform
from ostrel_sim.trajectory import Trajectory
from ostrel_testkit import drive_results, write_config

# The registration's own scatter: measured over drives of 14 and 20 s with these bases, the
# RMSE with odometry (4.4 to 5.7 mm) lies between 1.4 mm below and 0.1 mm above the RMSE without.
RMSE_SLACK = 0.003  # metres


@pytest.fixture(scope="module")
def sequence():
    return generate(SequenceSpec(lidar="ouster32", duration=14.0, seed=0, odometry=True))


@pytest.fixture(scope="module")
def body_rate(sequence):
    """The base's true angular velocity (base axes) at a stamp: what turns the lever arm."""
    trajectory = Trajectory(routes.tour(sequence.meta["duration"]))

    def at(stamp_ns):
        return trajectory.evaluate(np.array([(stamp_ns - sequence.start_ns) / 1e9])).angular_velocity[0]
    return at


def position_rmse(sequence, results, base):
    """RMSE of the results' positions against the true positions of `base` (a Transform in the
    sequence's base frame), in the engine's world: `base` where the run started."""
    start_position, start_rotation = sequence.truth_at([sequence.start_ns])
    world = Transform(start_rotation[0], start_position[0]).compose(base).inverse()
    moving_from = sequence.start_ns + int(sequence.meta["still"] * 1e9)
    errors = []
    for result in results.values():
        stamp_ns = result["timestamp_sec"] * 1_000_000_000 + result["timestamp_nanosec"]
        if stamp_ns <= moving_from:
            continue
        position, rotation = sequence.truth_at([stamp_ns])
        true = world.compose(Transform(rotation[0], position[0]).compose(base)).translation
        errors.append(np.linalg.norm(np.asarray(result["position"]) - true))
    return float(np.sqrt(np.mean(np.square(errors))))


BASES = {
    # The results' base frame (and so the odometry's) this far from the sequence's base, which
    # carries the lidar and, 3 cm from it, the IMU.
    "0.5 m behind the IMU": (-0.5, 0.0, 0.0),
    "a rear axle 1.2 m behind and 0.9 m below": (-1.2, 0.0, -0.9),
    "2.5 m behind the IMU": (-2.5, 0.0, 0.0),
}


@pytest.mark.parametrize("case", BASES)
def test_clean_odometry_of_an_offset_base_is_neither_rejected_nor_worse_than_none(tmp_path, sequence, body_rate, capfd,
                                                                                 case):
    offset = np.array(BASES[case])
    base = Transform(translation=offset)
    config = write_config(tmp_path, sequence.config_text(base=base))

    def base_twist(stamp_ns, linear):
        return (np.asarray(linear) + np.cross(body_rate(stamp_ns), offset)).tolist()

    without = drive_results(sequence, odometry=lambda stamp_ns, linear: None, config_path=config)
    capfd.readouterr()
    with_odometry = drive_results(sequence, odometry=base_twist, config_path=config)
    warnings = [line for line in capfd.readouterr().err.splitlines() if " WARN " in line]
    assert not warnings, "\n".join(warnings)
    assert len(with_odometry) == sequence.scan_count
    assert position_rmse(sequence, with_odometry, base) <= position_rmse(sequence, without, base) + RMSE_SLACK
