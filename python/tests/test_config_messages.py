"""What a user sees when a configuration is wrong: which key, where it was set, what it takes;
where a text does not parse; what loading warns about on the first handle of a process."""

import math
import os
import pty
import select
import subprocess

import pytest

import ostrel
import ostrel_probe as probe
from ostrel_testkit import BUILD_DIR, run_python, write_config

LOAD = "Failed to load configuration: Failed to build configuration: "
IDENTITY = "[[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]"

# (user text, key, line it was set on, parts the message must hold besides the key and place)
REFUSED = [
    # Values of the wrong form: the reader's message, and the form the key takes.
    ("registration.map.resolution = 0.5\n", "registration.map.resolution", 1,
     ["Pattern mismatch for 'resolution'. Expected pattern for type `f64`.", "a length", "50cm"]),
    ("imu.initial_setup = 500mm\n", "imu.initial_setup", 1,
     ["Pattern mismatch for 'initial_setup'", "a time", "500ms"]),
    ("lidar.covariance = 1\n", "lidar.covariance", 1,
     ["Pattern mismatch for 'covariance'", "decimal point"]),
    ("lidar.vendor = Toaster\n", "lidar.vendor", 1,
     ['Unknown Lidar vendor. Given: "Toaster".', "Velodyne, Livox, LivoxMid360, Ouster, Robosense"]),
    ("output.terminal.log_level = Nonsense\n", "output.terminal.log_level", 1,
     ['Unknown log level: "Nonsense".', "one of Trace, Debug, Info, Warn, Error, Off"]),
    ("imu.from_lidar_transform.rotation = [[1.0, 0.0, 0.0]]\n", "imu.from_lidar_transform.rotation", 1,
     ["Rotation matrix must have 3 rows.", "three rows of three floats"]),
    # A value inside a block is found on its own line.
    ("imu {\n  topic = \"/imu\"\n  gravity = 0.0\n}\n", "imu.gravity", 3, ["must be greater than 0", "9.81"]),
    # Values of the right form that can never work.
    ("preprocessing.filter.distance.range = 60m..0.5m\n", "preprocessing.filter.distance.range", 1,
     ["reversed", "starts at 60 and ends at 0.5", "from low to high"]),
    ("preprocessing.filter.bounding_box.z = 2m..-2m\n", "preprocessing.filter.bounding_box.z", 1, ["reversed"]),
    ("preprocessing.filter.intensity.values = 10.0..1.0\n", "preprocessing.filter.intensity.values", 1,
     ["reversed"]),
    ("imu.initial_setup = -1s\n", "imu.initial_setup", 1, ["-1 must not be negative"]),
    ("output.terminal.warning_debounce = -2s\n", "output.terminal.warning_debounce", 1, ["must not be negative"]),
    ("registration.map.resolution = -50cm\n", "registration.map.resolution", 1, ["must be greater than 0"]),
    ("registration.neighbors_max_range = 0m\n", "registration.neighbors_max_range", 1,
     ["must be greater than 0"]),
    ("registration.map.capacity = 0\n", "registration.map.capacity", 1, ["1 to 1073741824"]),
    ("parallelism.num_threads = -1\n", "parallelism.num_threads", 1, ["must not be negative", "or all"]),
    ("parallelism.num_threads = 100000\n", "parallelism.num_threads", 1, ["above the limit of 1024"]),
    ("preprocessing.downsample.query_resolution_factor = 5.0\n",
     "preprocessing.downsample.query_resolution_factor", 1, ["outside its range", "at most 1"]),
    ("preprocessing.downsample.query_resolution_factor = 0.0\n",
     "preprocessing.downsample.query_resolution_factor", 1, ["outside its range"]),
    ("imu.gravity = 0.0\n", "imu.gravity", 1, ["must be greater than 0"]),
    ("lidar.covariance = 0.0\n", "lidar.covariance", 1, ["must be greater than 0"]),
    ("imu.covariance_gyroscope = -0.1\n", "imu.covariance_gyroscope", 1, ["must not be negative"]),
    ("imu.from_lidar_transform.rotation = [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]\n",
     "imu.from_lidar_transform.rotation", 1, ["all zero"]),
    ("wheel.to_imu_transform.rotation = [[1.0, 0.5, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]\n",
     "wheel.to_imu_transform.rotation", 1, ["far from a rotation"]),
    ("output.base_link.from_lidar_transform.rotation = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, -1.0]]\n",
     "output.base_link.from_lidar_transform.rotation", 1, ["reflection"]),
    ("preprocessing.filter.horizontal_fov.forward = [0.0, 0.0]\n", "preprocessing.filter.horizontal_fov.forward", 1,
     ["zero"]),
    ("preprocessing.filter.polygon_2d.coords = [[0m, 0m], [1m, 1m]]\n", "preprocessing.filter.polygon_2d.coords", 1,
     ["at least 3"]),
    ("registration.max_iter = 1000\n", "registration.max_iter", 1, ["above the limit of 100"]),
    # The earlier of two bad keys in reading order, on its own line.
    ("parallelism.num_threads = -5\n\nregistration.max_iter = 101\n", "registration.max_iter", 3, ["limit of 100"]),
]


@pytest.mark.parametrize("text, key, line, parts", REFUSED, ids=[c[1] + ":" + c[0][:30] for c in REFUSED])
def test_a_refused_value_names_its_key_place_and_form(tmp_path, text, key, line, parts):
    path = write_config(tmp_path, text)
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(path)
    message = str(raised.value)
    assert message.startswith(f"{LOAD}Invalid value for '{key}' at {path}:{line}: "), message
    assert "Expected form: " in message
    for part in parts:
        assert part in message


def test_a_value_set_in_an_included_file_names_that_file(tmp_path):
    write_config(tmp_path, "# sensors\n\nlidar.covariance = -1.0\n", name="sensors.vimble")
    path = write_config(tmp_path, "imu.gravity = 9.81\n= ./sensors.vimble\n")
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(path)
    assert f"Invalid value for 'lidar.covariance' at {tmp_path}/./sensors.vimble:3: " in str(raised.value)


def directions(*degrees):
    """Points 5 m away in the horizontal plane, at these angles (counter-clockwise from x)."""
    return [(5.0 * math.cos(math.radians(d)), 5.0 * math.sin(math.radians(d)), 0.0) for d in degrees]


EIGHTH_TURN = (0.0, 0.0, math.sin(math.pi / 8), math.cos(math.pi / 8))  # 45° about z, x, y, z, w
REAR = (-179, 171, 180, -171)  # the 20° behind a lidar facing x
AROUND = (0, 45, 90, 135, 169, -169, -135, -90, -45)

# Each value at the edge of what works, and what it must make of the loaded configuration:
# (user text, {value in probe.configuration: expected}, points for the crop filter, kept or not).
AT_THE_EDGE = {
    "thread count 0": ("parallelism.num_threads = 0\n", {"num_threads": 0}, [], []),
    "thread count all": ("parallelism.num_threads = all\n", {"num_threads": 0}, [], []),
    "most iterations": ("registration.max_iter = 100\n", {"max_iter": 100}, [], []),
    "a distance range of one value": (
        "preprocessing.filter.distance.range = 2m..2m\n", {},
        [(2.0, 0.0, 0.0), (0.0, -2.0, 0.0), (1.9, 0.0, 0.0), (2.1, 0.0, 0.0)], [True, True, False, False]),
    "no initial IMU window": ("imu.initial_setup = 0s\n", {"initial_imu_window": 0.0}, [], []),
    # A rotation written with few digits counts as the rotation it stands for.
    "a rotation of four digits": (
        "imu.from_lidar_transform.rotation = [[0.7071, -0.7071, 0.0], [0.7071, 0.7071, 0.0], [0.0, 0.0, 1.0]]\n",
        {"lidar_to_imu_quaternion": pytest.approx(EIGHTH_TURN, abs=1e-4)}, [], []),
    "the identity": (f"wheel.to_imu_transform.rotation = {IDENTITY}\n",
                     {"wheel_to_imu_rotation": (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)}, [], []),
    # An exact half turn stays one (a projection started from the identity would stop there).
    "a half turn": ("imu.from_lidar_transform.rotation = [[1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, -1.0]]\n",
                    {"lidar_to_imu_quaternion": (1.0, 0.0, 0.0, 0.0)}, [], []),
    # A field of view whose ends lie either side of the rear: the removed arc runs clockwise from
    # 170° through 180° to -170°, which is no reversed range.
    "a field of view across the rear": (
        "preprocessing.filter.horizontal_fov {\n  enable = true\n  degrees = 170..-170\n}\n", {},
        directions(*REAR, *AROUND), [False] * len(REAR) + [True] * len(AROUND)),
    # Inverted, only the rear is kept.
    "an inverted field of view across the rear": (
        "preprocessing.filter.horizontal_fov {\n  enable = true\n  invert = true\n  degrees = 170..-170\n}\n", {},
        directions(*REAR, *AROUND), [True] * len(REAR) + [False] * len(AROUND)),
}


@pytest.mark.parametrize("case", AT_THE_EDGE)
def test_values_at_the_edge_of_what_works_load(tmp_path, case):
    text, values, points, kept = AT_THE_EDGE[case]
    path = write_config(tmp_path, text)
    ostrel.Handle(path)
    loaded = probe.configuration(path)
    for key, expected in values.items():
        assert loaded[key] == expected, key
    assert probe.crop_keeps(points, path) == kept
    assert probe.crop_keeps(points) == [True] * len(points)  # the default keeps them all


def test_a_parse_error_names_file_line_column_and_what_was_found(tmp_path):
    path = write_config(tmp_path, "registration {\n  max_iter = \n")
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(path)
    assert str(raised.value).endswith(f"Could not parse vimble code. {path}:2:14: found '\\n' expected something "
                                      "else, '..', or '('")


# Texts written as other formats write them: the message says what the language expected there.
PARSE_MISTAKES = {
    "a unit apart from its number": ("registration.map.resolution = 40 cm\n", "1:34",
                                     ["found 'cm'", "A number and its unit are written together", "40cm, not 40 cm"]),
    "YAML's key: value": ("lidar.vendor: Ouster\n", "1:15",
                          ["This looks like YAML", "`lidar.vendor = Ouster`, not `key: value`"]),
    "a YAML mapping": ("lidar:\n  vendor: Ouster\n", "1:7",
                       ["This looks like YAML", "a block as `lidar {`", "`}` to close it", "`key = value`"]),
}


@pytest.mark.parametrize("case", PARSE_MISTAKES)
def test_a_text_written_as_another_format_is_told_how_to_write_it(tmp_path, case):
    text, place, words = PARSE_MISTAKES[case]
    path = write_config(tmp_path, text)
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(path)
    message = str(raised.value)
    assert f"Could not parse vimble code. {path}:{place}: found " in message, message
    for word in words:
        assert word in message, message


def test_a_number_too_large_to_read_is_quoted(tmp_path):
    path = write_config(tmp_path, "parallelism.num_threads = 123456789012345678901\n")
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(path)
    message = str(raised.value)
    assert f"Could not parse vimble code. {path}:1:27: " in message
    assert "'123456789012345678901'" in message


def included_failure(tmp_path, target):
    path = write_config(tmp_path, f"= {target}\n")
    with pytest.raises(RuntimeError) as raised:
        ostrel.Handle(path)
    return str(raised.value)


def test_a_file_that_cannot_be_read_says_why(tmp_path):
    (tmp_path / "latin1.vimble").write_bytes(b"lidar.topic = \"/points\"\nimu.topic = \"\xe9\"\n")
    assert included_failure(tmp_path, "./latin1.vimble").endswith(
        f"Unexpected error for file: {tmp_path}/./latin1.vimble: not UTF-8 text (an invalid byte on line 2)")

    os.symlink("loop_b", tmp_path / "loop_a")
    os.symlink("loop_a", tmp_path / "loop_b")
    assert included_failure(tmp_path, "./loop_a").endswith(
        f"Unexpected error for file: {tmp_path}/./loop_a: Too many levels of symbolic links")


def test_one_compilation_reads_at_most_16_mib(tmp_path):
    big = tmp_path / "big.vimble"
    with open(big, "wb") as f:
        f.truncate(1 << 30)  # sparse: costs nothing unless read
    message = included_failure(tmp_path, "./big.vimble")
    assert message.endswith(f"File is too large: {tmp_path}/./big.vimble (one compilation reads at most 16 MiB of "
                            "configuration text)")


def test_a_long_offending_line_is_quoted_in_part(tmp_path):
    path = tmp_path / "long.vimble"
    path.write_bytes(b"lidar.topic = " + b"x" * (1 << 20) + b" y\n")
    code = f"import ostrel\ntry:\n    ostrel.Handle({str(path)!r})\nexcept RuntimeError as e:\n    print(len(str(e)))\n"
    completed = run_python(code)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert int(completed.stdout) < 2000
    assert "error[03]" in completed.stderr and len(completed.stderr) < 4000


TYPO = """
import pathlib, tempfile, ostrel
d = pathlib.Path(tempfile.mkdtemp())
p = d / "typo.vimble"
p.write_text({text!r})
print(p)
h = ostrel.Handle(str(p))
del h
"""


@pytest.mark.parametrize("text, line", [
    ("registration.map.resolutoin = 50cm\n", 1),
    ("registration {\n  map {\n    resolutoin = 50cm\n  }\n}\n", 3),
])
def test_the_first_handle_warns_of_a_misspelt_key(text, line):
    completed = run_python(TYPO.format(text=text))
    assert completed.returncode == 0, completed.stderr
    path = completed.stdout.strip()
    assert completed.stderr.count("Variable 'registration.map.resolutoin' was never used.") == 1
    assert f"Set at {path}:{line}." in completed.stderr
    # Nothing the default configuration sets is reported.
    assert completed.stderr.count("was never used") == 1


def test_the_configured_level_decides_about_load_warnings_too():
    completed = run_python(TYPO.format(text="output.terminal.log_level = Error\nregistration.max_itre = 3\n"))
    assert completed.returncode == 0, completed.stderr
    assert "never used" not in completed.stderr


def test_a_failed_load_reports_only_its_error():
    completed = run_python(TYPO.format(text="lidar.vendor = Toaster\nregistration.max_itre = 3\n")
                           .replace("h = ostrel.Handle(str(p))\ndel h",
                                    "try:\n    ostrel.Handle(str(p))\nexcept RuntimeError as e:\n    print(e)"))
    assert completed.returncode == 0, completed.stderr
    assert "Unknown Lidar vendor." in completed.stdout
    assert "never used" not in completed.stderr


# A parse report and a log line, both on standard error.
COLOURED = """
import pathlib, tempfile, ostrel
d = pathlib.Path(tempfile.mkdtemp())
bad = d / "bad.vimble"
bad.write_text("registration.max_iter = \\n")
typo = d / "typo.vimble"
typo.write_text("registration.max_itre = 3\\n")
try:
    ostrel.Handle(str(bad))
except RuntimeError:
    pass
ostrel.Handle(str(typo))
"""


def run_on_terminal(code, env):
    """Runs `code` in a fresh interpreter whose standard error is a terminal; what it wrote there."""
    here = os.path.dirname(os.path.abspath(__file__))
    prelude = f"import sys\nsys.path.insert(0, {os.path.join(BUILD_DIR, 'ostrel_py')!r})\nsys.path.insert(0, {here!r})\n"
    child_env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "OSTREL_LOG")}
    child_env.update(env)
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(["/usr/bin/python3", "-c", prelude + code], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=slave, env=child_env)
        os.close(slave)
        slave = None
        out = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                process.kill()
                pytest.fail("the child hung")
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal closes with the child
                break
            if not chunk:
                break
            out += chunk
        assert process.wait(timeout=60) == 0, out.decode(errors="replace")
        return out.decode(errors="replace")
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)


def test_no_colour_codes_off_a_terminal_or_with_no_color():
    piped = run_python(COLOURED)
    assert piped.returncode == 0, piped.stderr
    assert "error[03]" in piped.stderr and "WARN  vimble" in piped.stderr
    assert "\x1b[" not in piped.stderr

    plain = run_on_terminal(COLOURED, {"NO_COLOR": "1"})
    assert "error[03]" in plain and "WARN" in plain
    assert "\x1b[" not in plain

    # On a terminal without NO_COLOR both are coloured.
    coloured = run_on_terminal(COLOURED, {})
    assert "\x1b[1;31merror[03]" in coloured
    assert "\x1b[33mWARN" in coloured
