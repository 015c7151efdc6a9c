"""A stream fed one of the usual mistakes says why at the default level, and names the true cause:
one table, input -> the first warning, and no warning that blames another cause."""

from dataclasses import dataclass, field

import pytest

from ostrel_testkit import run_python, warning_lines

# A stream of `scans` scans of a room-sized cloud every 100 ms with IMU at 200 Hz, fed in time
# order, then the handle dropped; each case changes one thing through the hooks:
# - imu_time(ns): the (sec, nanosec) arguments of the sample taken at `ns`;
# - imu_reading(): the sample's (gyro, accel);
# - cloud(j, stamp_ns): the arguments of add_pointcloud for scan j, whose scan starts at stamp_ns
#   (`points_at(array, ns)` gives an array with its stamp arguments).
# Prints how many results it read; the warnings on standard error are the output.
STREAM = """
import numpy as np
import ostrel
from ostrel_testkit import structured_cloud_dict

CONFIG = {config!r}
if CONFIG:
    import tempfile
    with tempfile.NamedTemporaryFile("w", suffix=".vimble", delete=False) as f:
        f.write(CONFIG)
    handle = ostrel.Handle(f.name)
else:
    handle = ostrel.Handle()
rng = np.random.default_rng(0)
xyz = rng.uniform(-10.0, 10.0, size=(2000, 3))
times_ns = np.linspace(0.0, 99e6, len(xyz))
start_ns = 100 * 10 ** 9
imu_ns = start_ns
IDENTITY, ZEROS9 = [1.0, 0.0, 0.0, 0.0], [0.0] * 9


def points_at(points, ns):
    return (points.astype(np.float32), *divmod(int(ns), 1_000_000_000))


def imu_time(ns):
    {imu_time}


def imu_reading():
    {imu_reading}


def cloud(j, stamp_ns):
    {cloud}


for j in range({scans}):
    stamp_ns = start_ns + 500_000_000 + j * 100_000_000
    while imu_ns <= stamp_ns + 110_000_000:
        gyro, accel = imu_reading()
        sec, nanosec = imu_time(imu_ns)
        handle.add_imu(sec, nanosec, IDENTITY, ZEROS9, gyro, ZEROS9, accel, ZEROS9)
        imu_ns += 5_000_000
    handle.add_pointcloud(*cloud(j, stamp_ns))
# The results are read, as a user does, before the handle is dropped.
import time
deadline = time.monotonic() + 20.0
quiet_since = time.monotonic()
results = 0
while time.monotonic() < deadline and time.monotonic() - quiet_since < 1.0:
    if handle.try_recv() is not None:
        results += 1
        quiet_since = time.monotonic()
    else:
        time.sleep(0.01)
del handle
print("results", results)
"""

PLAIN = dict(config="", scans=30, imu_time="return divmod(ns, 1_000_000_000)",
             imu_reading="return [0.0, 0.0, 0.0], [0.0, 0.0, 9.81]",
             cloud="return points_at(np.column_stack([xyz, times_ns]), stamp_ns)")

# A Livox Mid-360 cloud: x, y, z, intensity and each point's absolute time in nanoseconds.
MID360_CLOUD = """points = np.zeros(len(xyz), dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("intensity", "<f4"),
                                        ("timestamp", "<f8")])
    points["x"], points["y"], points["z"] = xyz.T
    points["timestamp"] = stamp_ns + times_ns
    return (structured_cloud_dict(points, {header_ns}),)"""

# The causes that warnings name, each by the phrases that only its warnings use (its lines and the
# counted lines that follow them). A case's warnings may name its own cause, and no other.
CAUSES = {
    "no IMU sample in a scan's span": ("No imu data",),
    "an IMU outage": ("IMU silent",),
    "IMU stamps in another unit": ("Successive IMU stamps lie",),
    "IMU stamps that decrease": ("The IMU stamps decrease",),
    "cloud stamps in another unit": ("Successive pointcloud stamps lie",),
    "IMU samples refused for their readings": ("refused for their readings", "has usable readings",
                                               "readings beyond the range of any IMU", "their readings lie beyond"),
    "no IMU sample after the initial window": ("no IMU sample has reached the front end",),
    "point times in another unit": ("far shorter than the",),
    "a cloud stamp off the lidar's period": ("glitch",),
    "a cloud older than the scan before": ("older than that of the scan before",),
    "points that fail the filters": ("passed the filters",),
    "point times beyond any scan": ("beyond any scan",),
    "a scan without returns": ("no returns",),
    "point times before the header stamp": ("is the header stamp the scan's end?",
                                            "is the header stamp later than the scan's start?"),
    "point times that span nothing": ("so it has no time span", "their point times span no time"),
    "a time field declared in another unit": ("so the front end reads its values as",),
    "coordinates in another unit": ("farther than any lidar sees",),
    "an acceleration without gravity": ("gravity seems removed",),
    "an accelerometer that reads in g": ("seems to read in g",),
    "scans inside the IMU start-up window": ("before the IMU start-up window closes",),
    "a header stamp left unset": ("looks unset",),
    "a byte order other than the data's": ("is_bigendian",),
}


@dataclass
class Case:
    changes: dict  # to the plain stream
    cause: str  # a key of CAUSES
    first: str  # a phrase of the first warning
    # Causes the case's warnings may name besides its own, where one mistake has two signs.
    also: tuple = field(default=())


CASES = {
    "point times in ms read as ns": Case(
        dict(cloud="return points_at(np.column_stack([xyz, times_ns / 1e6]), stamp_ns)"),
        "point times in another unit",
        "its points span only 0.000 ms, far shorter than the 100.0 ms between scans; the front end takes each "
        "point's time from the field `t`"),
    "point times in µs read as ns": Case(
        dict(cloud="return points_at(np.column_stack([xyz, times_ns / 1e3]), stamp_ns)"),
        "point times in another unit", "its points span only 0.099 ms, far shorter than the 100.0 ms between scans"),
    "IMU stamps in µs given as ns": Case(
        dict(imu_time="return divmod(start_ns + (ns - start_ns) // 1000, 1_000_000_000)"),
        "IMU stamps in another unit",
        "Successive IMU stamps lie 5 µs apart (200 kHz), faster than any IMU (10 kHz at most): are they in another "
        "unit? Read 1000 times slower they would be a 200 Hz IMU: microseconds given as nanoseconds",
        also=("no IMU sample after the initial window",)),
    "IMU stamps in ms given as ns": Case(
        dict(imu_time="return divmod(start_ns + (ns - start_ns) // 1_000_000, 1_000_000_000)"),
        "IMU stamps in another unit",
        "Successive IMU stamps lie 5 ns apart (200 MHz), faster than any IMU (10 kHz at most): are they in another "
        "unit? Read 1e+06 times slower they would be a 200 Hz IMU: milliseconds given as nanoseconds, or `nanosec` in "
        "milliseconds?",
        also=("no IMU sample after the initial window",)),
    # Each second's samples are taken at its start, the scans over the rest of it registered from
    # the lidar alone, as in an outage.
    "IMU nanosec in ms, seconds right": Case(
        dict(imu_time="return ns // 1_000_000_000, (ns % 1_000_000_000) // 1_000_000"),
        "IMU stamps in another unit", "Successive IMU stamps lie 5 ns apart (200 MHz)",
        also=("no IMU sample after the initial window", "an IMU outage")),
    "IMU stamps that run backwards": Case(
        dict(imu_time="return divmod(2 * start_ns - ns, 1_000_000_000)"),
        "IMU stamps that decrease",
        "The IMU stamps decrease: each sample is stamped 5 ms before the one before it",
        also=("no IMU sample after the initial window",)),
    "cloud nanosec in ms, seconds right": Case(
        dict(cloud="return (np.column_stack([xyz, times_ns]).astype(np.float32), stamp_ns // 1_000_000_000, "
                   "(stamp_ns % 1_000_000_000) // 1_000_000)"),
        "cloud stamps in another unit",
        "Successive pointcloud stamps lie 0.1 µs apart (10 MHz), faster than any lidar (1 kHz at most): are they in "
        "another unit? Read 1e+06 times slower they would be a 10 Hz lidar: milliseconds given as nanoseconds, or "
        "`nanosec` in milliseconds?",
        also=("a cloud stamp off the lidar's period",)),
    "every IMU sample refused for its readings": Case(
        dict(imu_reading="return [0.0, 0.0, 0.0], [0.0, 0.0, 9810.0]"),
        "IMU samples refused for their readings",
        "IMU initialisation refused: none of the 100 initial IMU samples has usable readings",
        also=("no IMU sample after the initial window", "scans inside the IMU start-up window")),
    # (Its points apart from every other's: a cloud with the stamp and points of one taken before is
    # a scan sent again.)
    "a cloud older than the scan before it": Case(
        dict(cloud="return points_at(np.column_stack([xyz * (1.001 if j == 20 else 1.0), times_ns]), "
                   "stamp_ns - (1_500_000_000 if j == 20 else 0))"),
        "a cloud older than the scan before",
        "dropped: its stamp 101.000 s is 1.400 s older than that of the scan before it (scan "),
    "a cloud of NaN points": Case(
        dict(cloud="return points_at(np.column_stack([xyz * (np.nan if j == 20 else 1.0), times_ns]), stamp_ns)"),
        "points that fail the filters", "Pointcloud was filtered out: scan "),
    "a cloud inside the distance bound": Case(
        dict(config="preprocessing.filter.distance.range = 0.5m..\n",
             cloud="return points_at(np.column_stack([xyz * (0.0 if j == 20 else 1.0), times_ns]), stamp_ns)"),
        "points that fail the filters",
        "none of its 2000 points passed the filters: 2000 outside the distance range (preprocessing.filter.distance)"),
    "a blocked sensor: every point at the origin": Case(
        dict(cloud="return points_at(np.column_stack([xyz * (0.0 if j >= 20 else 1.0), times_ns]), stamp_ns)"),
        "a scan without returns",
        "dropped: all of its 2000 points lie at (0, 0, 0): the scan has no returns (is the sensor blocked?), and "
        "the one point left of them after downsampling spans no time (the points' times lie from 0 to 0.099 s after "
        "its header stamp)"),
    "an array stamped at the scan's end": Case(
        dict(cloud="return points_at(np.column_stack([xyz, times_ns - 99e6]), stamp_ns + 99_000_000)"),
        "point times before the header stamp",
        "Pointcloud of scan 1 stamped 100.599 s: the times t of its 2000 points lie -99000000 to 0 ns from its header "
        "stamp, none after it; t is read as nanoseconds after the header stamp, the scan's start, and a negative t as "
        "0, so the scan spans no time after its stamp: is the header stamp the scan's end?",
        # What the front end then sees: every time 0.
        also=("point times that span nothing",)),
    "an array stamped in the middle of its scan": Case(
        dict(cloud="return points_at(np.column_stack([xyz, times_ns - 50e6]), stamp_ns + 50_000_000)"),
        "point times before the header stamp",
        "Pointcloud of scan 1 stamped 100.550 s: 1010 of its 2000 points have negative times t, from -50000000 ns; t is "
        "read as nanoseconds after the header stamp, the scan's start, and a negative t as 0, so those points are "
        "deskewed as if taken at the stamp: is the header stamp later than the scan's start?"),
    "a Mid-360 cloud stamped at the scan's end": Case(
        dict(config="lidar.vendor = LivoxMid360\n", cloud=MID360_CLOUD.format(header_ns="stamp_ns + 99_000_000")),
        "point times before the header stamp",
        "dropped: the times of its 2000 points lie from -0.099 to 0 s after its header stamp, none after it, so no time "
        "span follows the stamp to deskew and to find its IMU samples in: is the header stamp the scan's end? The "
        "front end takes the header stamp as the scan's start, and each point's time from the field `timestamp`"),
}

# Ouster's `t` declared as float32 seconds, holding the nanoseconds it holds as a uint32.
FLOAT32_NANOSECONDS_CLOUD = """points = np.zeros(len(xyz), dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                                        ("intensity", "<f4"), ("t", "<f4")])
    points["x"], points["y"], points["z"] = xyz.T
    points["t"] = times_ns
    return (structured_cloud_dict(points, stamp_ns),)"""

# The layout's own fields, little-endian as this computer writes them, declared big-endian.
DECLARED_BIG_ENDIAN_CLOUD = """points = np.zeros(len(xyz), dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                                        ("intensity", "<f4"), ("t", "<u4")])
    points["x"], points["y"], points["z"] = xyz.T
    points["t"] = times_ns
    cloud = structured_cloud_dict(points, stamp_ns)
    cloud["is_bigendian"] = True
    return (cloud,)"""

FLOAT64_SECONDS_AT_END_CLOUD = """points = np.zeros(len(xyz), dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                                        ("intensity", "<f4"), ("t", "<f8")])
    points["x"], points["y"], points["z"] = xyz.T
    points["t"] = (times_ns - 99e6) / 1e9
    return (structured_cloud_dict(points, stamp_ns + 99_000_000),)"""

CASES.update({
    "`t` declared FLOAT32 holding nanoseconds": Case(
        dict(cloud=FLOAT32_NANOSECONDS_CLOUD),
        "a time field declared in another unit",
        "dropped: its field `t` is declared as FLOAT32, so the front end reads its values as seconds after the header "
        "stamp, and 1999 of its 2000 points then lie",
        also=("point times beyond any scan",)),
    # The layout reads `t` as nanoseconds; declared FLOAT64 it is read as seconds, and the cause says so.
    "`t` declared FLOAT64 in seconds, stamped at the scan's end": Case(
        dict(cloud=FLOAT64_SECONDS_AT_END_CLOUD),
        "point times before the header stamp",
        "is the header stamp the scan's end? The front end takes the header stamp as the scan's start, and each "
        "point's time from the field `t`, declared as FLOAT64, in seconds after the header stamp"),
    "little-endian data declared big-endian": Case(
        dict(cloud=DECLARED_BIG_ENDIAN_CLOUD),
        "a byte order other than the data's",
        "dropped: the cloud declares is_bigendian = True, so every value is read as big-endian, the reverse of this "
        "computer's byte order: if its data is in this computer's order (as most drivers send it), set is_bigendian "
        "to False.",
        # What the reversed bytes then look like.
        also=("point times beyond any scan",)),
    "points in millimetres": Case(
        dict(cloud="return points_at(np.column_stack([xyz * 1000.0, times_ns]), stamp_ns)"),
        "coordinates in another unit",
        "m from the sensor at the median, farther than any lidar sees most of its surroundings (at most 150 m): are x, "
        "y and z in millimetres "),
    "points in centimetres": Case(
        dict(cloud="return points_at(np.column_stack([xyz * 100.0, times_ns]), stamp_ns)"),
        "coordinates in another unit",
        "m from the sensor at the median, farther than any lidar sees most of its surroundings (at most 150 m): are x, "
        "y and z in centimetres "),
    "gravity removed from the acceleration": Case(
        dict(imu_reading="return [0.0, 0.0, 0.0], [0.0, 0.0, 0.03]"),
        "an acceleration without gravity",
        "IMU initialisation refused: the mean acceleration of the initial window is 0.030 m/s², which is no reading of "
        "gravity in m/s² (about 9.81, at most 2.0 away) nor in g (about 1, at most 0.20 away): gravity seems removed "
        "from the readings",
        also=("scans inside the IMU start-up window", "no IMU sample after the initial window")),
    "an accelerometer that reads in g": Case(
        dict(imu_reading="return [0.0, 0.0, 0.0], [0.0, 0.0, 1.0]"),
        "an accelerometer that reads in g",
        "IMU initialisation: the mean acceleration of the initial window is 1.000 m/s², not about 9.81: the "
        "accelerometer seems to read in g, not in m/s²; its readings are scaled by 9.810"),
    "a header stamp left at zero": Case(
        dict(cloud="return points_at(np.column_stack([xyz, times_ns]), 0)"),
        "a header stamp left unset",
        "Pointcloud of scan 1 has the header stamp 0 s 0 ns, which looks unset, while the last IMU sample given is "
        "stamped 100.610 s",
        also=("a cloud stamp off the lidar's period", "a cloud older than the scan before")),
})

# Cases whose warnings still blame another cause, with the line that does.
KNOWN_FAULTS = {}


def first_and_blamed(stderr, case):
    """The first warning or error line, and the lines that name a cause the case does not allow."""
    warnings = warning_lines(stderr, errors=True)
    allowed = {case.cause, *case.also}
    others = [phrase for cause, phrases in CAUSES.items() if cause not in allowed for phrase in phrases]
    blamed = [line for line in warnings if any(phrase in line for phrase in others)]
    return (warnings[0] if warnings else ""), blamed, warnings


@pytest.mark.parametrize("name", [
    pytest.param(name, marks=pytest.mark.xfail(reason=KNOWN_FAULTS[name], strict=True)) if name in KNOWN_FAULTS
    else name for name in CASES])
def test_a_mistake_is_told_first_with_its_true_cause(name):
    case = CASES[name]
    completed = run_python(STREAM.format(**dict(PLAIN, **case.changes)), timeout=120.0)
    assert completed.returncode == 0, completed.stderr
    first, blamed, warnings = first_and_blamed(completed.stderr, case)
    assert case.first in first, "\n".join(warnings)
    assert any(phrase in first for phrase in CAUSES[case.cause]), first
    assert not blamed, "\n".join(blamed)


def test_the_plain_stream_is_quiet():
    """The stream every case changes gives no warning, so that each case's warnings are its own."""
    completed = run_python(STREAM.format(**PLAIN), timeout=120.0)
    assert completed.returncode == 0, completed.stderr
    assert not warning_lines(completed.stderr, errors=True), completed.stderr


# Mistakes whose warnings once told another story than the true one, each with phrases some
# warning must hold and phrases of the false story that none may hold. Where the sense matters
# (a stream that goes on), the test checks the sense.
@dataclass
class Told:
    changes: dict  # to the plain stream
    holds: tuple  # phrases that some warning holds
    never: tuple = ()  # phrases that no warning holds
    results_at_least: int = 0


# Every warning let through, so that the lines of a stream running in stream are told too.
EVERY_LINE = "output.terminal.warning_debounce = 0s\n"
# Each scan's points apart from every other's: a scan with the stamp and points of one taken before
# is a scan sent again.
OWN_POINTS = "np.column_stack([xyz * (1.0 + 1e-4 * j), times_ns])"

TOLD = {
    # Two samples to each stamp (stamps floored to 10 ms), the readings apart.
    "IMU samples that share a stamp, with other readings": Told(
        dict(config=EVERY_LINE, imu_time="return divmod(ns - ns % 10_000_000, 1_000_000_000)",
             imu_reading="return [1e-4 * (imu_ns // 5_000_000 % 7), 0.0, 0.0], [0.0, 0.0, 9.81]"),
        holds=("skipped: it has the stamp of the sample before it, with another reading",
               "the one taken first is kept", "Each reading needs a stamp of its own"),
        never=("far from the stream", "apart from it", "from the sample before it")),
    "IMU samples swapped in pairs": Told(
        dict(config=EVERY_LINE,
             imu_time="return divmod(start_ns + (((ns - start_ns) // 5_000_000) ^ 1) * 5_000_000, 1_000_000_000)"),
        holds=("skipped: it is 0.005 s older than the sample before it", "samples out of order",
               "feed them in the order of their stamps"),
        never=("far from the stream", "apart from it", "from the sample before it")),
    # Scans 61 to 65 (j 60 to 64) stamped in reverse: some of them are lost, at most those five, and the
    # stream goes on.
    "five clouds fed in reverse": Told(
        dict(scans=80, cloud=f"return points_at({OWN_POINTS}, stamp_ns + ((124 - 2 * j) * 100_000_000 "
                             "if 60 <= j <= 64 else 0))"),
        holds=("The pointcloud stamps decrease: each scan is stamped 0.1 s before the one before it",
               "the stream goes on once its stamps go forward again"),
        never=("none of it can be used", "runs backwards"),
        results_at_least=75),
    "every cloud stamped 0 s 0 ns, without stamp arguments": Told(
        dict(cloud=f"return points_at({OWN_POINTS}, 0)"),
        holds=("dropped: its header stamp is 0 s 0 ns, as is that of scan ", "the header was not filled in"),
        never=("lies apart from the scans after it",)),
}


@pytest.mark.parametrize("name", list(TOLD))
def test_a_mistake_is_told_in_the_words_of_its_true_cause(name):
    told = TOLD[name]
    completed = run_python(STREAM.format(**dict(PLAIN, **told.changes)), timeout=120.0)
    assert completed.returncode == 0, completed.stderr
    warnings = warning_lines(completed.stderr, errors=True)
    text = "\n".join(warnings)
    for phrase in told.holds:
        assert phrase in text, f"{phrase!r} not told in:\n{text[:4000]}"
    for phrase in told.never:
        assert phrase not in text, f"{phrase!r} told in:\n{text[:4000]}"
    results = int(completed.stdout.split()[-1])
    assert results >= told.results_at_least, text[:4000]
