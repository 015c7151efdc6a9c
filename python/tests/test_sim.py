"""The synthetic sequence generator: repeatable draws, and sensor readings that agree with
its own ground truth (the accuracy tests are only as good as this)."""

import dataclasses

import numpy as np
import pytest

from ostrel_sim import LIDARS, ImuNoise, Sequence, SequenceSpec, generate, geometry
from ostrel_sim.motion_sensors import GRAVITY
from ostrel_sim.routes import DURATION_LIMITS, OVAL_LAP, ROUTES
from ostrel_sim.scene import SCENES, Scene, indoor_scene
from ostrel_sim.sequence import Generator
from ostrel_sim.trajectory import Trajectory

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


@pytest.mark.parametrize("lidar, mount", [("ouster32", "default"), ("mid360", "rotated"), ("front90", "default")])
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


# ---- the drives through the warehouse, the street, the gate and the door, and the forward lidar ----

# (route, scene): each route is laid out for its scene.
LAID_OUT = [("oval", "warehouse"), ("street", "street"), ("gate", "gate"), ("door", "door"), ("loop", "room")]


def lidar_origins(generator, times):
    """Where the lidar of a generator's sequence is at `times` (seconds), as its scans see it."""
    motion = generator.trajectory.evaluate(times)
    return motion.position + motion.rotation @ generator.sensor_mount.base_to_lidar.translation


def ring_of_rays(origins, count=16):
    """From each origin, `count` horizontal rays all around and one up and one down."""
    angles = 2 * np.pi * np.arange(count) / count
    directions = np.column_stack([np.cos(angles), np.sin(angles), np.zeros(count)])
    directions = np.vstack([directions, [[0.0, 0.0, 1.0], [0.0, 0.0, -1.0]]])
    return np.repeat(origins, len(directions), axis=0), np.tile(directions, (len(origins), 1)), len(directions)


@pytest.mark.parametrize("mount", ["default", "rotated"])
@pytest.mark.parametrize("route, scene, clearance", [
    # Metres from the lidar to the nearest wall or block: the racks and parked cars stand about
    # 2 m from the lanes, the gate is 4 m wide, the door 1.6 m.
    ("oval", "warehouse", 1.9), ("street", "street", 2.0), ("gate", "gate", 1.9), ("door", "door", 0.75)])
def test_the_lidar_keeps_clear_of_every_surface_for_the_whole_route(route, scene, clearance, mount):
    # The scans of a route cast from the lidar's pose; a pose outside the rooms or inside a block
    # makes the cast raise. Checked every 20 ms over the longest drive the route allows.
    generator = Generator(SequenceSpec(route=route, scene=scene, mount=mount, duration=DURATION_LIMITS[route]))
    origins = lidar_origins(generator, np.arange(0.0, DURATION_LIMITS[route], 0.02))
    ray_origins, directions, per_origin = ring_of_rays(origins)
    distance, _, _ = generator.scene.cast(ray_origins, directions)
    around = distance.reshape(len(origins), per_origin)
    assert around[:, :-2].min() > clearance
    # Floor and ceiling (or sky) stay out of reach of the lidar's sway.
    assert around[:, -2:].min() > 0.9


def base_motion(route, step=0.01):
    spec = ROUTES[route](DURATION_LIMITS[route])
    times = np.arange(0.0, spec.duration, step)
    return spec, times, Trajectory(spec).evaluate(times)


# route: (speed range once up to speed, m/s; peak yaw rate range, rad/s; largest horizontal
# acceleration, m/s²).
MOTION_LIMITS = {
    "oval": ((1.0, 2.0), (1.1, 1.3), 2.5),
    "street": ((14.5, 15.5), (0.05, 0.1), 4.0),
    "gate": ((2.3, 2.7), (0.8, 1.0), 3.0),
    "door": ((0.9, 1.1), (0.8, 1.0), 1.5),
}


@pytest.mark.parametrize("route", sorted(MOTION_LIMITS))
def test_speeds_turn_rates_and_sway_stay_in_the_asked_ranges(route):
    (slowest, fastest), (lowest_peak, highest_peak), acceleration = MOTION_LIMITS[route]
    spec, times, motion = base_motion(route)
    moving = times >= spec.still + spec.ramp
    speed = np.linalg.norm(motion.velocity[:, :2], axis=1)
    assert slowest <= speed[moving].min() and speed[moving].max() <= fastest
    assert speed[times <= spec.still].max() == 0.0
    peak = np.abs(motion.angular_velocity[:, 2]).max()
    assert lowest_peak <= peak <= highest_peak
    assert np.linalg.norm(motion.acceleration[:, :2], axis=1).max() <= acceleration
    # The body tilts by a few degrees at most and its height sways by centimetres.
    tilt = np.degrees(np.arccos(np.clip(motion.rotation[:, 2, 2], -1.0, 1.0)))
    assert tilt.max() < 3.0
    assert np.ptp(motion.position[:, 2]) < 0.1


def test_the_oval_varies_its_speed_and_its_laps_close():
    spec, times, motion = base_motion("oval")
    moving = times >= spec.still + spec.ramp
    speed = np.linalg.norm(motion.velocity[:, :2], axis=1)
    assert np.ptp(speed[moving]) > 0.8
    # From the second lap on, a lap ends where it began; the first passes close to its start.
    trajectory = Trajectory(spec)
    later = np.arange(OVAL_LAP + 3.0, 2 * OVAL_LAP + 3.0, 0.05)
    np.testing.assert_allclose(trajectory.evaluate(later + OVAL_LAP).position[:, :2],
                               trajectory.evaluate(later).position[:, :2], atol=1e-6)
    lap = trajectory.evaluate(later).position[:, :2]
    assert np.linalg.norm(lap - motion.position[0, :2], axis=1).min() < 0.2
    assert spec.duration >= 60.0


def test_the_street_drive_covers_330_m_of_the_street():
    _, times, motion = base_motion("street", step=0.001)
    xy = motion.position[:, :2]
    assert 325.0 < np.linalg.norm(np.diff(xy, axis=0), axis=1).sum() < 335.0
    # ... and stays on the street: a lane change to the left and back.
    assert 0.0 < xy[:, 0].min() and xy[:, 0].max() < 360.0
    assert 3.0 < np.ptp(xy[:, 1]) < 4.0


@pytest.mark.parametrize("scene, route, at, beyond, most", [
    # From the start in the room, the hall shows only through the door.
    ("door", "door", 0.0, lambda p: p[:, 0] > 0.2, 0.05),
    # From 15 m inside the hall, the yard shows only through the gate.
    ("gate", "gate", 0.0, lambda p: p[:, 0] > 0.6, 0.08),
])
def test_an_opening_shows_a_little_of_what_lies_beyond(scene, route, at, beyond, most):
    generator = Generator(SequenceSpec(lidar="ouster32", route=route, scene=scene, duration=DURATION_LIMITS[route]))
    origin = lidar_origins(generator, np.array([at]))
    directions = LIDARS["ouster32"].directions(None)
    distance, _, _ = generator.scene.cast(np.repeat(origin, len(directions), axis=0), directions)
    ends = origin + directions * distance[:, None]
    share = np.mean(beyond(ends))
    assert 0.0 < share < most


def test_the_forward_lidar_sees_only_the_90_degrees_ahead():
    sequence = generate(SequenceSpec(lidar="front90", route="loop", scene="room", duration=1.5, seed=2))
    lidar = LIDARS["front90"]
    for index in range(sequence.scan_count):
        points = sequence.points(index)
        azimuth = np.degrees(np.arctan2(points["y"], points["x"]))
        assert np.all(np.abs(azimuth) < 45.0)
        # ... and all of them: the sweep spans the field, left to right, over one period.
        assert np.ptp(azimuth) > 89.0
        times = points["t"].reshape(lidar.beams, lidar.columns)
        assert times[0, 0] == 0 and np.all(np.diff(times[0].astype(np.int64)) > 0)
        assert times.max() < lidar.period * 1e9
        assert azimuth.reshape(lidar.beams, lidar.columns)[0, 0] > 44.0
    assert sequence.meta["vendor"] == "Ouster" and sequence.meta["width"] * sequence.meta["height"] == 16384


def cast_box_by_box(scene, origins, directions):
    """The distance to, and reflectivity of, the nearest surface along each ray, trying every
    block of the scene in turn (the first listed of equally near ones): what Scene.cast gives."""
    distance, reflectivity, _ = Scene(scene.rooms, (), scene.max_range).cast(origins, directions)
    with np.errstate(divide="ignore", invalid="ignore"):
        inverse = 1.0 / np.where(directions == 0.0, 1e-300, directions)
        for block in scene.blocks:
            t1 = (np.asarray(block.lo) - origins) * inverse
            t2 = (np.asarray(block.hi) - origins) * inverse
            near = np.minimum(t1, t2).max(axis=1)
            far = np.maximum(t1, t2).min(axis=1)
            hit = (near <= far) & (near > 0.0) & (near < distance)
            distance = np.where(hit, near, distance)
            reflectivity = np.where(hit, block.reflectivity, reflectivity)
    return distance, reflectivity


@pytest.mark.parametrize("route, scene", LAID_OUT + [("tour", "indoor"), ("loop", "yard")])
def test_the_grouped_cast_finds_the_surface_that_trying_every_block_finds(route, scene):
    # The cast tries a group's blocks only for the rays that reach the group's box, and skips
    # groups beyond the scene's reach: it must still find every hit within the reach.
    generator = Generator(SequenceSpec(route=route, scene=scene, duration=DURATION_LIMITS[route]))
    rng = np.random.default_rng(5)
    origins = np.repeat(lidar_origins(generator, rng.uniform(0.0, DURATION_LIMITS[route], 40)), 1000, axis=0)
    # Half of the rays all around, half within 3° of level: those reach the far blocks.
    azimuth = rng.uniform(-np.pi, np.pi, len(origins))
    elevation = np.where(np.arange(len(origins)) % 2 == 0, np.arcsin(rng.uniform(-1.0, 1.0, len(origins))),
                         np.radians(rng.uniform(-3.0, 3.0, len(origins))))
    directions = np.column_stack([np.cos(elevation) * np.cos(azimuth), np.cos(elevation) * np.sin(azimuth),
                                  np.sin(elevation)])
    # One origin at a time, as a scan casts from where the lidar is.
    batches = [generator.scene.cast(origins[k:k + 1000], directions[k:k + 1000]) for k in range(0, len(origins), 1000)]
    distance, reflectivity = (np.concatenate([batch[n] for batch in batches]) for n in (0, 1))
    expected_distance, expected_reflectivity = cast_box_by_box(generator.scene, origins, directions)
    reach = np.inf if generator.scene.max_range is None else generator.scene.max_range
    seen = expected_distance <= reach
    np.testing.assert_array_equal(distance[seen], expected_distance[seen])
    floors = np.isclose(reflectivity[seen], expected_reflectivity[seen] * 0.6)  # a room's floor or ceiling
    assert np.all((reflectivity[seen] == expected_reflectivity[seen]) | floors)
    assert np.all(distance[~seen] > reach)


@pytest.mark.parametrize("scene, origin, message", [
    ("warehouse", (-5.0, 2.0, 0.5), "inside a solid block"),         # in a load on a rack
    ("street", (100.0, 20.0, 1.0), "inside a solid block"),          # in a building
    ("door", (0.1, -2.0, 1.0), "outside the free space"),            # in the wall beside the door
    ("gate", (0.3, 4.0, 1.0), "outside the free space"),             # in the hall's wall
    ("gate", (-10.0, 0.0, 6.2), "outside the free space"),           # in its roof
])
def test_a_ray_from_inside_a_solid_is_refused(scene, origin, message):
    directions = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.6, 0.0, 0.8]])
    with pytest.raises(ValueError, match=message):
        SCENES[scene]().cast(np.tile(origin, (3, 1)), directions)
