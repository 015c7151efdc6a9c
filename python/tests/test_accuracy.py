"""Trajectory accuracy through the Python API on synthetic sequences with ground truth.

Each run happens in a fresh interpreter: a handle's process-wide state (the worker pool's
size, the voxel map) must not carry over from the other tests. The bounds are 1.5 times the
errors measured when they were set (recorded beside each), so that a regression fails; the
engine's output is repeatable run to run, so they do not flap."""

import dataclasses
import json

import numpy as np
import pytest

from ostrel_sim import Sequence, SequenceSpec, generate
from ostrel_sim.geometry import Transform
from ostrel_sim.motion_sensors import MOUNTS
from ostrel_sim.scene import Box, Scene, indoor_scene
from ostrel_sim.sequence import Generator
from ostrel_sim.trajectory import Trajectory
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

for earlier_path, earlier_config in {earlier!r}:
    # A run on another sequence, whose handle is gone before the measured run starts.
    earlier = ostrel.Handle(earlier_config)
    replay.run(earlier, Sequence.load(earlier_path))
    del earlier

handle = ostrel.Handle({config!r})
results, feeder, _ = replay.run(handle, sequence, cloud_data=deskew_defeated if {defeat!r} else None)
errors = metrics.trajectory_errors(sequence, results, feeder.scan_ids)
rate_error, rate = metrics.angular_rate_error(sequence, results)
print(json.dumps({{
    "scans": sequence.scan_count,
    "results": len(results),
    "finite": all(metrics.all_finite(r) for r in results),
    "compared": len(errors.time),
    "rmse": errors.position_rmse(),
    "max_attitude": errors.max_attitude_error(),
    "rate_error": rate_error,
    "rate": rate,
}}))
"""


def run_case(sequence_path, config=None, defeat=False, earlier=()):
    """`earlier`: (sequence path, configuration path) pairs run, each by a handle of its own,
    in the same process before the measured one."""
    done = run_python(RUNNER.format(path=str(sequence_path), config=config, defeat=defeat, earlier=list(earlier)),
                      timeout=300)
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
    # Measured: RMSE 0.50 cm, largest attitude error 0.21°.
    assert default_mount_run["rmse"] < 0.0075
    assert default_mount_run["max_attitude"] < 0.31


def rotated_mount(directory, duration):
    """The solid-state lidar's layout with absolute point times, pitched on its base, with an
    IMU on its side, and the user file that says so: its sequence and configuration paths."""
    sequence = generate(SequenceSpec(lidar="mid360", mount="rotated", duration=duration, seed=0))
    sequence.save(directory / "rotated.seq")
    config = directory / "rotated.vimble"
    config.write_text(sequence.config_text())
    return directory / "rotated.seq", config


def test_rotated_mount_with_a_matching_user_file(tmp_path):
    # The extrinsic, the base frame and the vendor come from the user file. Neither rotation is
    # a half turn (the default extrinsic is one, and equals its own inverse), so a rotation
    # applied the wrong way round fails here.
    sequence, config = rotated_mount(tmp_path, duration=14.0)
    summary = run_case(sequence, config=str(config))
    # Measured: RMSE 0.42 cm, largest attitude error 0.11°.
    assert summary["rmse"] < 0.0065
    assert summary["max_attitude"] < 0.16
    # The reported rate is the base's, in the base frame: a rate turned by the inverse of the
    # pitched mount would be off by 0.083 rad/s on average. Measured: 0.0048 rad/s, the IMU's own
    # noise and bias, at a mean rate of 0.31 rad/s.
    assert summary["rate_error"] < 0.0075


def test_defeated_deskew_is_clearly_worse(default_mount, default_mount_run):
    defeated = run_case(default_mount, defeat=True)
    # Measured: largest attitude error 3.03° against 0.21° with the deskew (15 times).
    assert defeated["max_attitude"] > 2.5 * default_mount_run["max_attitude"]


def test_a_run_after_another_handle_was_dropped_is_as_accurate_as_in_a_fresh_process(
        tmp_path, default_mount, default_mount_run):
    # The earlier run's map holds the scene seen through another mount, so in the later run's
    # world frame its voxels lie elsewhere: registering against them would pull the poses. A
    # handle made after the earlier one is gone starts on a map of its own, and the run is
    # repeatable, so its errors are exactly those of a fresh process.
    earlier = rotated_mount(tmp_path, duration=5.0)
    after = run_case(default_mount, earlier=[tuple(map(str, earlier))])
    assert after["rmse"] == default_mount_run["rmse"]
    assert after["max_attitude"] == default_mount_run["max_attitude"]


# ---- standing still --------------------------------------------------------------------------

def open_yard():
    """A paved yard with a building, a hall, a container, pallets and two lamp posts; its walls and
    roof lie beyond the range that OPEN_RANGE keeps, so a ray that rises sees nothing (the sky).
    Mostly floor: few neighbourhoods constrain the pose across the ground."""
    rooms = [Box((-80.0, -80.0, 0.0), (100.0, 80.0, 90.0), 0.4)]
    blocks = [
        Box((-25.0, 14.0, 0.0), (-12.0, 26.0, 7.0), 0.5),
        Box((38.0, -30.0, 0.0), (55.0, -18.0, 10.0), 0.5),
        Box((4.0, 9.0, 0.0), (10.0, 11.4, 2.6), 0.7),
        Box((18.0, -10.0, 0.0), (20.0, -8.0, 1.2), 0.8),
        Box((1.5, 4.5, 0.0), (1.7, 4.7, 5.0), 0.3),
        Box((30.0, 12.0, 0.0), (30.2, 12.2, 5.0), 0.3),
    ]
    return Scene(rooms, blocks)


OPEN_RANGE = "preprocessing.filter.distance.range = ..60m\n"


def still_sequence(path, scene):
    """2.6 s of the demo's 64 × 1024 lidar standing where the demo's drive starts, in `scene`."""
    generator = Generator(SequenceSpec(lidar="ouster64", duration=2.6, seed=0))
    generator.scene = scene
    # The drive's start, but still for longer than the sequence lasts.
    generator.trajectory = Trajectory(dataclasses.replace(generator.trajectory.spec, still=10.0))
    arrays = generator.small_arrays()
    arrays["scans"] = np.stack([generator.scan(index) for index in range(generator.scan_count())])
    Sequence(generator.meta(), arrays).save(path)


STILL_RUNNER = """
import json
import ostrel
from ostrel_sim import Sequence, metrics, replay

sequence = Sequence.load({path!r})
handle = ostrel.Handle({config!r})
results, feeder, _ = replay.run(handle, sequence)
errors = metrics.trajectory_errors(sequence, results, feeder.scan_ids, after=0.0)
print(json.dumps({{"results": len(results), "time": errors.time.tolist(), "error": errors.position_error.tolist()}}))
"""


def still_errors(sequence_path, config_path):
    """The position error of every result, the insert-only scans' included, and its time in
    seconds from the start of the sequence."""
    done = run_python(STILL_RUNNER.format(path=str(sequence_path), config=str(config_path)), timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    summary = json.loads(done.stdout.strip().splitlines()[-1])
    assert summary["results"] == Sequence.load(sequence_path).scan_count
    return np.array(summary["time"]), np.array(summary["error"])


@pytest.mark.parametrize("scene, extra", [(indoor_scene, ""), (open_yard, OPEN_RANGE)], ids=["room", "open yard"])
def test_a_vehicle_standing_still_is_placed_where_it_stands(tmp_path, scene, extra):
    # Registered against a map of the very place, a scan must land where it was taken: a plane
    # test that let corners and edges through placed it 4.2 cm off in the room (5.1 mm in the
    # yard), and the still start up to 6.9 cm off (1.7 cm). The bounds are what a still start must
    # reach, not a margin over a measurement.
    sequence = tmp_path / "still.seq"
    still_sequence(sequence, scene())

    # The map is the first scan alone; the second, from the same pose, is registered against it.
    # Measured: 2.6 mm in the room, 0.6 mm in the yard.
    one = tmp_path / "one.vimble"
    one.write_text("preprocessing.initial_scan_accumulate = 1\n" + extra)
    _, error = still_errors(sequence, one)
    assert error[1] < 0.005, error[:3]

    # The still start of the embedded default (three scans into the map, then each registered
    # and added in turn). Measured: at most 5.1 mm in the room, 1.1 mm in the yard.
    default = tmp_path / "default.vimble"
    default.write_text(extra)
    time, error = still_errors(sequence, default)
    first = time <= 2.0
    assert np.count_nonzero(first) > 10
    assert np.max(error[first]) < 0.01, np.round(error[first], 4)


VELOCITY_RUNNER = """
import json
import tempfile
import numpy as np
import ostrel
from ostrel_sim import Sequence, metrics, replay
from ostrel_sim.geometry import Transform

sequence = Sequence.load({path!r})
errors = {{}}
for name, (rotation, translation) in {frames!r}.items():
    frame = Transform(np.array(rotation), np.array(translation))
    with tempfile.NamedTemporaryFile("w", suffix=".vimble", delete=False) as f:
        f.write(sequence.config_text(base=frame))
    handle = ostrel.Handle(f.name)
    # Lockstep: the same input gives the same output, run after run.
    run = replay.Lockstep(handle, sequence)
    results = [result for _, result in run]
    # Gone before the next handle starts, so that each run has a map of its own.
    del handle, run
    e = metrics.linear_velocity_errors(sequence, results, frame=frame)
    errors[name] = {{"mean": float(e.mean()), "max": float(e.max()), "count": len(e)}}
print(json.dumps(errors))
"""


def test_linear_velocity_is_the_base_origins_wherever_the_base_is(tmp_path):
    # One drive (turns up to about 1 rad/s) reported in four base frames: the IMU itself, the
    # lidar, the vehicle's base (about half a metre from the lidar, pitched) and a frame a metre
    # from it, turned 30° about z. Each result's velocity is that of its base origin, in its axes:
    # a frame further from the IMU moves differently in a turn, and its error must not grow.
    sequence_path, _ = rotated_mount(tmp_path, duration=14.0)
    sequence = Sequence.load(sequence_path)
    base_to_lidar, _ = sequence.mount()
    turn = np.radians(30.0)
    far = [[np.cos(turn), -np.sin(turn), 0.0], [np.sin(turn), np.cos(turn), 0.0], [0.0, 0.0, 1.0]]
    frames = {
        "imu": MOUNTS["rotated"].base_to_imu,
        "lidar": base_to_lidar,
        "base": Transform(),
        "far": Transform(np.array(far), [0.8, -0.4, -0.3]),
    }
    frames = {name: (f.rotation.tolist(), f.translation.tolist()) for name, f in frames.items()}
    done = run_python(VELOCITY_RUNNER.format(path=str(sequence_path), frames=frames), timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    errors = json.loads(done.stdout.strip().splitlines()[-1])
    assert all(e["count"] > 100 for e in errors.values())
    # At the IMU origin the lever is zero: the filter's own velocity error. Measured: 0.015 m/s
    # on average, 0.036 at most.
    own = errors["imu"]["mean"]
    assert own < 0.023
    # Measured: lidar 0.015 / 0.043, base 0.015 / 0.031, far 0.014 / 0.036 m/s. Without the
    # turn's lever term (measured when the filter's own error was 0.043 m/s): 0.055, 0.095 and
    # 0.243 on average, up to 0.76 m/s.
    for name in ("lidar", "base", "far"):
        assert errors[name]["mean"] < 1.2 * own, (name, errors)
        assert errors[name]["max"] < 0.065, (name, errors)
