"""After a stretch without scans the track is found again. A drive at about 1.7 m/s on laps with
turns of up to 1.2 rad/s (in a room, in an open yard, with a spinning lidar of 32 x 512 points
and with a solid-state lidar's pattern, a 200 Hz IMU) is fed in stamp order with one stretch:
every sensor silent together, the lidar and the IMU silent while the wheel odometry goes on,
the lidar paused while the IMU goes on, every clock stepping forward. From a second after the
stretch on every result lies within 10 cm of the clean run of the same drive, and the stretch
is told for what it was. Where the pose cannot be found again, the results say so: the track is
told lost, and their covariance covers how far they are off."""

import re

import numpy as np
import pytest

from ostrel_sim import Sequence, SequenceSpec, faults, generate
from ostrel_testkit import distances, drive_results, scan_times, write_config

STRETCH_AT = 5.0   # seconds after the start: at the end of a turn, a straight and a turn ahead
BACK_WITHIN = 0.10  # metres from the clean run ...
BACK_AFTER = 1.0    # ... from this long after the stretch on
DURATION = 22.0     # seconds of the drives: the longest stretch, and a few seconds to stay

DRIVES = {
    "room": dict(lidar="ouster32", scene="room"),
    "yard": dict(lidar="ouster32", scene="yard"),
    "room, solid-state lidar": dict(lidar="mid360", scene="room"),
}


@pytest.fixture(scope="module")
def drives():
    return {name: generate(SequenceSpec(duration=DURATION, seed=0, odometry=True, route="loop", **spec))
            for name, spec in DRIVES.items()}


def results_of(tmp_path, sequence, fault, odometry):
    """{scan index: result} of a handle fed the drive in stamp order with `fault`."""
    # Every warning told, however soon after the case before.
    config = write_config(tmp_path, sequence.config_text() + "output.terminal.warning_debounce = 0s\n",
                          name=f"drive_{id(fault)}.vimble")
    return drive_results(sequence, config_path=config, fault=fault, with_odometry=odometry)


@pytest.fixture(scope="module")
def clean_runs(drives, tmp_path_factory):
    runs = {}
    for name, sequence in drives.items():
        for odometry in (False, True):
            runs[name, odometry] = results_of(tmp_path_factory.mktemp("clean"), sequence, faults.clean(), odometry)
            assert len(runs[name, odometry]) == sequence.scan_count
    return runs


# name: (fault, seconds the stretch lasts, whether the odometry is fed, what is told)
EVERY_SENSOR = "No scan and no IMU sample reached the filter for {:.1f} s"
ODOMETRY_ON = "The lidar and the IMU were silent for {:.1f} s"
LIDAR_PAUSE = "The lidar paused for {:.1f} s, from [0-9.]+ s to [0-9.]+ s, while the IMU went on"
STRETCHES = {
    **{f"every sensor silent {s:g} s": (faults.silence(STRETCH_AT, s), s, False, EVERY_SENSOR)
       for s in (1.5, 2.0, 3.0, 5.0)},
    **{f"lidar and IMU silent {s:g} s, odometry on": (faults.silence(STRETCH_AT, s, ("scan", "imu")), s, True,
                                                        ODOMETRY_ON)
       for s in (1.5, 2.0, 3.0, 5.0)},
    **{f"lidar pause {s:g} s": (faults.silence(STRETCH_AT, s, ("scan",)), s, False, LIDAR_PAUSE)
       for s in (5.0, 9.9, 12.0)},
    # In stamps a forward step of every clock is a silence of every sensor.
    **{f"every clock +{s:g} s": (faults.clock_step(STRETCH_AT, s), 0.0, False, EVERY_SENSOR.format(s) if s > 1.0 else None)
       for s in (0.5, 2.0, 5.0)},
}
# The spinning lidar in the room meets every stretch; the yard and the solid-state lidar the
# longest of each kind.
CASES = [("room", name) for name in STRETCHES] + [
    (drive, name) for drive in ("yard", "room, solid-state lidar")
    for name in ("every sensor silent 5 s", "lidar and IMU silent 5 s, odometry on", "lidar pause 12 s",
                 "every clock +5 s")]


@pytest.mark.parametrize("drive, stretch", CASES)
def test_after_a_stretch_without_scans_the_track_is_found_again(tmp_path, capfd, drives, clean_runs, drive, stretch):
    fault, length, odometry, told = STRETCHES[stretch]
    sequence = drives[drive]
    clean = clean_runs[drive, odometry]
    capfd.readouterr()
    results = results_of(tmp_path, sequence, fault, odometry)
    warnings = [line for line in capfd.readouterr().err.splitlines() if " WARN " in line]

    times = scan_times(sequence)
    after = [j for j in range(sequence.scan_count) if times[j] >= STRETCH_AT + length]
    # Every scan after the stretch gives its result ...
    assert set(after) <= set(results), sorted(set(after) - set(results))
    # ... and a second after it, on the clean run, for good.
    late = [j for j in after if times[j] >= STRETCH_AT + length + BACK_AFTER]
    off = {j: d for j, d in distances(results, clean, late).items() if d > BACK_WITHIN}
    assert not off, off
    if told is not None:
        pattern = told.format(length) if "{" in told else told
        assert any(re.search(pattern, line) for line in warnings), "\n".join(warnings)
    # Found again, so never told lost for good, and never silently wrong before.
    assert not any("diverges" in line for line in warnings), "\n".join(warnings)


@pytest.mark.parametrize("length", [12.0, 16.0])
def test_where_the_pose_is_not_found_again_each_result_says_so(tmp_path, capfd, drives, clean_runs, length):
    # Every sensor silent for longer than the front end's lead: a new time base, nothing known of
    # the time between. Whatever the search finds: every result after it is on the clean run, or
    # its covariance covers how far it is off, and the track was told lost.
    sequence = drives["yard"]
    clean = clean_runs["yard", False]
    at = STRETCH_AT - 2.5
    capfd.readouterr()
    results = results_of(tmp_path, sequence, faults.silence(at, length), False)
    warnings = [line for line in capfd.readouterr().err.splitlines() if " WARN " in line]
    # The stamps cannot tell this from a clock stepped ahead: both are said.
    assert any("stepped ahead" in line and "or every sensor was silent that long" in line for line in warnings), \
        "\n".join(warnings)
    times = scan_times(sequence)
    after = [j for j in results if times[j] >= at + length]
    assert after
    off = {j: d for j, d in distances(results, clean, after).items() if d > BACK_WITHIN}
    for j, d in off.items():
        covariance = np.asarray(results[j]["pose_covariance"], dtype=float).reshape(6, 6)[:3, :3]
        sigma = float(np.sqrt(np.linalg.eigvalsh(covariance).max()))
        assert d <= 3.0 * sigma, (j, d, sigma)
    if off:
        assert any("The track is lost since" in line for line in warnings), "\n".join(warnings)


def test_a_scan_of_another_place_never_goes_into_the_map(tmp_path, capfd, drives, clean_runs):
    # After a silence of every sensor the lidar sees another place than the map holds (the yard's
    # scans, fed to the drive of the room): the track is lost, and told so once, and every result
    # covers how far it is off. The room's scans, when they come back, are found again.
    room, yard = drives["room"], drives["yard"]
    clean = clean_runs["room", False]
    elsewhere = range(int(np.searchsorted(scan_times(room), STRETCH_AT + 2.0)),
                      int(np.searchsorted(scan_times(room), STRETCH_AT + 4.0)))
    arrays = dict(room.arrays)
    arrays["scans"] = np.array([yard.arrays["scans"][j] if j in elsewhere else room.arrays["scans"][j]
                                for j in range(room.scan_count)])
    # (The yard's empty beams are dropped by range.)
    swapped = Sequence(dict(room.meta, max_range=yard.meta["max_range"]), arrays)
    capfd.readouterr()
    results = results_of(tmp_path, swapped, faults.silence(STRETCH_AT, 2.0), False)
    warnings = [line for line in capfd.readouterr().err.splitlines() if " WARN " in line]
    lost = [line for line in warnings if "The track is lost since" in line]
    assert len(lost) == 1, "\n".join(warnings)
    for j in elsewhere:
        d = distances(results, clean, [j])[j]
        covariance = np.asarray(results[j]["pose_covariance"], dtype=float).reshape(6, 6)[:3, :3]
        assert d <= 3.0 * float(np.sqrt(np.linalg.eigvalsh(covariance).max())), (j, d)
    assert any("The track is found again" in line for line in warnings), "\n".join(warnings)
    # Nothing says the estimate diverged: the scans fitted nothing for a reason the watch does
    # not mean.
    assert not any("diverges" in line for line in warnings), "\n".join(warnings)
    # Found at a search (one every half second once the first second of the loss is over), and
    # on the clean run a scan or two later.
    late = [j for j in range(elsewhere.stop + 15, room.scan_count)]
    off = {j: d for j, d in distances(results, clean, late).items() if d > BACK_WITHIN}
    assert not off, off
