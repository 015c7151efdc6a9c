"""Trajectory accuracy through the Python API on synthetic sequences with ground truth.

Each run happens in a fresh interpreter: a handle's process-wide state (the worker pool's
size, the voxel map) must not carry over from the other tests. The bounds are 1.5 times the
errors measured when they were set (recorded beside each), so that a regression fails; the
engine's output is repeatable run to run, so they do not flap."""

import json

import pytest

from ostrel_sim import SequenceSpec, generate
from ostrel_testkit import run_python

pytestmark = pytest.mark.accuracy

RUNNER = """
import json
import ostrel
from ostrel_sim import Sequence, metrics, replay

sequence = Sequence.load({path!r})

def deskew_defeated(index):
    # Every point claims the capture time of the scan's last column, as if the scan were taken
    # at one instant. The first column keeps time 0, so the scan keeps its time span: with all
    # times equal the span would be empty and the scan dropped for want of IMU samples (and
    # with all times 0 the front end drops every cloud, whose last point time must be > 0).
    points = sequence.points(index).copy()
    moving = points["t"] > 0
    points["t"][moving] = points["t"].max()
    return points.tobytes()

handle = ostrel.Handle({config!r})
results, feeder, _ = replay.run(handle, sequence, cloud_data=deskew_defeated if {defeat!r} else None)
errors = metrics.trajectory_errors(sequence, results, feeder.scan_ids)
print(json.dumps({{
    "scans": sequence.scan_count,
    "results": len(results),
    "finite": all(metrics.all_finite(r) for r in results),
    "compared": len(errors.time),
    "rmse": errors.position_rmse(),
    "max_attitude": errors.max_attitude_error(),
}}))
"""


def run_case(sequence_path, config=None, defeat=False):
    done = run_python(RUNNER.format(path=str(sequence_path), config=config, defeat=defeat), timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    summary = json.loads(done.stdout.strip().splitlines()[-1])
    # Every scan is answered, with numbers only.
    assert summary["results"] == summary["scans"]
    assert summary["finite"]
    assert summary["compared"] > 100
    return summary


@pytest.fixture(scope="module")
def default_mount(tmp_path_factory):
    """A 32 × 512 spinning lidar and its IMU mounted as the embedded default configuration says."""
    path = tmp_path_factory.mktemp("sequences") / "default.seq"
    generate(SequenceSpec(lidar="ouster32", mount="default", duration=14.0, seed=0)).save(path)
    return path


@pytest.fixture(scope="module")
def default_mount_run(default_mount):
    return run_case(default_mount)


def test_default_mount_on_the_embedded_default(default_mount_run):
    # Measured: RMSE 6.78 cm, largest attitude error 0.78°.
    assert default_mount_run["rmse"] < 0.10
    assert default_mount_run["max_attitude"] < 1.15


def test_rotated_mount_with_a_matching_user_file(tmp_path):
    # The solid-state lidar's layout with absolute point times, pitched on its base, with an
    # IMU on its side: the extrinsic, the base frame and the vendor come from the user file.
    # Neither rotation is a half turn (the default extrinsic is one, and equals its own
    # inverse), so a rotation applied the wrong way round fails here.
    sequence = generate(SequenceSpec(lidar="mid360", mount="rotated", duration=14.0, seed=0))
    sequence.save(tmp_path / "rotated.seq")
    config = tmp_path / "rotated.vimble"
    config.write_text(sequence.config_text())
    summary = run_case(tmp_path / "rotated.seq", config=str(config))
    # Measured: RMSE 6.73 cm, largest attitude error 0.51°.
    assert summary["rmse"] < 0.10
    assert summary["max_attitude"] < 0.74


def test_defeated_deskew_is_clearly_worse(default_mount, default_mount_run):
    defeated = run_case(default_mount, defeat=True)
    # Measured: largest attitude error 3.17° against 0.78° with the deskew (4.1 times).
    assert defeated["max_attitude"] > 2.5 * default_mount_run["max_attitude"]
