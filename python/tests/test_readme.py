"""The README's Python example runs as written."""

import pathlib
import re

from ostrel_testkit import run_python

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_example_runs_and_prints_a_pose_per_scan():
    example = re.search(r"## Use from Python.*?```python\n(.*?)```", README.read_text(), re.S).group(1)
    done = run_python(example, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert len(lines) == 33  # one per scan of the 4 s drive
    # The first scans are inserted at the start, and stamped at their end like every result (the
    # drive starts at 1.7e9 s, its first scan 0.6 s later); the last has moved on with the
    # vehicle.
    assert re.fullmatch(r"1700000000\.\d{3} \[0\. 0\. 0\.\] \(0, 4\)", lines[0]), lines[0]
    assert lines[-1].endswith("(16384, 4)")
