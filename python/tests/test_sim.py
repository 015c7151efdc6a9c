"""The synthetic sequence generator: repeatable draws, and sensor readings that agree with
its own ground truth (the accuracy tests are only as good as this)."""

import dataclasses

import numpy as np
import pytest

from ostrel_sim import ImuNoise, Sequence, SequenceSpec, generate, geometry
from ostrel_sim.motion_sensors import GRAVITY
from ostrel_sim.scene import indoor_scene
from ostrel_sim.sequence import Generator

SHORT = SequenceSpec(lidar="ouster32", duration=2.5, seed=3, odometry=True)


def test_one_seed_gives_the_same_bytes_and_another_seed_other_draws(tmp_path):
    paths = [tmp_path / name for name in ("a.seq", "b.seq", "c.seq")]
    generate(SHORT).save(paths[0])
    generate(SHORT).save(paths[1])
    generate(dataclasses.replace(SHORT, seed=4)).save(paths[2])
    assert paths[0].read_bytes() == paths[1].read_bytes()

    first, other = Sequence.load(paths[0]), Sequence.load(paths[2])
    for name in ("imu_gyro", "imu_accel", "odom_linear", "scans"):
        assert not np.array_equal(first.arrays[name], other.arrays[name]), name
    # The motion is the same; only the noise differs.
    np.testing.assert_array_equal(first.truth_position, other.truth_position)


def test_a_saved_sequence_loads_as_generated(tmp_path):
    sequence = generate(SHORT)
    sequence.save(tmp_path / "s.seq")
    loaded = Sequence.load(tmp_path / "s.seq")
    assert loaded.meta == sequence.meta
    assert sorted(loaded.arrays) == sorted(sequence.arrays)
    for name, array in sequence.arrays.items():
        assert loaded.arrays[name].dtype == array.dtype, name
        np.testing.assert_array_equal(loaded.arrays[name], array, err_msg=name)
    assert loaded.cloud_dict(5) == sequence.cloud_dict(5)


def strapdown(gyro, accel, stamps_ns, rotation, position, velocity):
    """Integrates IMU readings (trapezoidal, mid-point rotation) from an initial pose and
    velocity; the IMU's world poses at every sample."""
    dt = np.diff(stamps_ns) / 1e9
    g = np.array([0.0, 0.0, -GRAVITY])
    rotations, positions = [rotation], [position]
    for k, step in enumerate(dt):
        next_rotation = rotation @ geometry.rotation_exp(0.5 * (gyro[k] + gyro[k + 1]) * step)
        a0 = rotation @ accel[k] + g
        a1 = next_rotation @ accel[k + 1] + g
        next_velocity = velocity + 0.5 * (a0 + a1) * step
        position = position + 0.5 * (velocity + next_velocity) * step
        rotation, velocity = next_rotation, next_velocity
        rotations.append(rotation)
        positions.append(position)
    return np.array(rotations), np.array(positions)


@pytest.mark.parametrize("mount", ["default", "rotated"])
def test_noise_free_imu_integrates_back_to_the_true_motion(mount):
    # Turns, speed changes, sway and the IMU's lever arm on the base all enter the readings;
    # 4 s of dead reckoning through a turn stays on the true IMU path only if each is right.
    spec = SequenceSpec(mount=mount, duration=10.0, imu_noise=ImuNoise(0.0, 0.0, 0.0, 0.0))
    generator = Generator(spec)
    arrays = generator.small_arrays()
    sequence = Sequence(generator.meta(), arrays)
    base_to_imu = generator.sensor_mount.base_to_imu

    def imu_pose(stamps_ns):
        position, rotation = sequence.truth_at(stamps_ns)
        return rotation @ base_to_imu.rotation, position + rotation @ base_to_imu.translation

    window = slice(1000, 1801)  # 5 s to 9 s: the first left turn and the straight before it
    stamps = arrays["imu_stamp_ns"][window]
    true_rotation, true_position = imu_pose(stamps)
    before, after = imu_pose([stamps[0] - 1_000_000])[1][0], imu_pose([stamps[0] + 1_000_000])[1][0]
    velocity = (after - before) / 2e-3
    rotation, position = strapdown(arrays["imu_gyro"][window], arrays["imu_accel"][window], stamps,
                                   true_rotation[0], true_position[0], velocity)
    assert np.abs(position - true_position).max() < 0.01
    relative = np.einsum("nji,njk->nik", rotation, true_rotation)
    assert np.degrees(geometry.rotation_angle(relative)).max() < 0.05


def surface_distance(points):
    """Distance from world points to the nearest face of a scene box whose extent holds them."""
    scene = indoor_scene()
    best = np.full(len(points), np.inf)
    for box in scene.rooms + scene.blocks:
        lo, hi = np.asarray(box.lo), np.asarray(box.hi)
        near = np.all((points >= lo - 0.1) & (points <= hi + 0.1), axis=1)
        gap = np.minimum(np.abs(points - lo), np.abs(points - hi)).min(axis=1)
        best = np.where(near, np.minimum(best, gap), best)
    return best


def capture_ns(sequence, index):
    points = sequence.points(index)
    if "t" in points.dtype.names:
        return int(sequence.scan_stamp_ns[index]) + points["t"].astype(np.int64)
    return np.round(points["timestamp"]).astype(np.int64)


@pytest.mark.parametrize("lidar, mount", [("ouster32", "default"), ("mid360", "rotated")])
def test_points_lie_on_the_scene_from_their_own_capture_pose(lidar, mount):
    sequence = generate(SequenceSpec(lidar=lidar, mount=mount, duration=8.5, seed=1))
    base_to_lidar, _ = sequence.mount()
    index = sequence.scan_count - 5  # in the middle of a left turn at about 1 rad/s
    points = sequence.points(index)
    xyz = np.column_stack([points["x"], points["y"], points["z"]]).astype(np.float64)

    def world(stamps_ns):
        position, rotation = sequence.truth_at(stamps_ns)
        lidar_rotation = rotation @ base_to_lidar.rotation
        lidar_origin = position + rotation @ base_to_lidar.translation
        return np.einsum("nij,nj->ni", lidar_rotation, xyz) + lidar_origin

    # Range noise is 1 to 1.5 cm: from its own capture pose hardly a point lies 5 cm off the
    # scene. Taken from the header's pose the scan is skewed (measured: a quarter to a third
    # of the points 5 cm off or more).
    own = surface_distance(world(capture_ns(sequence, index)))
    header = surface_distance(world(np.full(len(xyz), sequence.scan_stamp_ns[index])))
    assert np.mean(own > 0.05) < 0.001
    assert np.mean(header > 0.05) > 0.15
