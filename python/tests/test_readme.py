"""The README's Python snippets run as written, one after the other, as a reader runs them."""

import pathlib
import re

from ostrel_testkit import run_python

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_snippets_run_in_order_and_print_a_pose_per_scan():
    snippets = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    assert len(snippets) == 3
    done = run_python("\n".join(snippets), timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    assert " WARN " not in done.stderr and " ERROR " not in done.stderr, done.stderr[-3000:]
    lines = done.stdout.splitlines()

    # The first drive, read with recv(): one line per scan of the 4 s drive. The first scans are
    # inserted at the start, and stamped at their end like every result (the drive starts at
    # 1.7e9 s, its first scan 0.6 s later); the last has moved on with the vehicle.
    first = [re.fullmatch(r"(\d+\.\d{3}) (\[.*\]) \((\d+), 4\)", line) for line in lines[:33]]
    assert all(first), lines[:33]
    assert re.fullmatch(r"1700000000\.\d{3}", first[0][1]) and first[0][2] == "[0. 0. 0.]" and first[0][3] == "0"
    assert first[-1][3] == "16384"

    # The same drive on a new handle, read with try_recv() at a live sensor's pace: each result
    # as it is ready and the last ones after the loop, each the same as in the first drive, scan
    # numbers going on from there.
    second = [re.fullmatch(r"(\d+) (\[.*\])", line) for line in lines[33:66]]
    assert all(second), lines[33:66]
    assert [int(m[1]) for m in second] == list(range(34, 67))
    assert [m[2] for m in second] == [m[2] for m in first]

    # Once more with one thread per sensor and a callback: every result, the same again.
    third = [re.fullmatch(r"result (\d+) (\[.*\])", line) for line in lines[66:99]]
    assert all(third), lines[66:]
    assert [int(m[1]) for m in third] == list(range(67, 100))
    assert [m[2] for m in third] == [m[2] for m in first]
    assert lines[99:] == ["33 results"]
