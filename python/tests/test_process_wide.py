"""What handles of one process share: the scan counter, the worker pool, the logger and, while
they live at the same time, the voxel map."""

import json

import numpy as np
import pytest

import ostrel
from ostrel_testkit import ROOM_CONFIG, StaticRoomFeed, collect, run_python, write_config


def test_scan_numbers_are_shared_by_all_handles():
    a = ostrel.Handle()
    b = ostrel.Handle()
    point = np.zeros((1, 4), dtype=np.float32)
    first = a.add_pointcloud(point, 1, 0)
    assert b.add_pointcloud(point, 1, 0) == first + 1
    assert a.add_pointcloud([[0.0, 0.0, 0.0, 0.0]], 1, 0) == first + 2


def test_failed_calls_consume_no_scan_number():
    h = ostrel.Handle()
    point = np.zeros((1, 4), dtype=np.float32)
    first = h.add_pointcloud(point, 1, 0)
    for bad in [[], np.zeros((0, 4), dtype=np.float32), np.zeros((2, 3), dtype=np.float32), [[0.0, 0.0, 0.0]],
                np.zeros((2, 7), dtype=np.float32), {"height": 1}]:
        with pytest.raises(ValueError):
            h.add_pointcloud(bad, 1, 0)
    assert h.add_pointcloud(point, 1, 0) == first + 1


POOL = """
import tempfile, pathlib, ostrel
d = pathlib.Path(tempfile.mkdtemp())
def handle(threads):
    p = d / f"c{threads}.vimble"
    p.write_text(f"parallelism.num_threads = {threads}\\n")
    return ostrel.Handle(str(p))
"""


def test_first_handle_sizes_the_worker_pool():
    completed = run_python(POOL + "a = handle(4)\nb = handle(8)\nprint('done')\n")
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr.count("worker pool failed to be configured to 8 threads") == 1
    assert "WARN  ostrel_py" in completed.stderr
    # A later handle asking for the size the pool has is no conflict.
    completed = run_python(POOL + "a = handle(4)\nb = handle(4)\nprint('done')\n")
    assert completed.returncode == 0, completed.stderr
    assert "worker pool" not in completed.stderr


def test_all_threads_never_warns():
    completed = run_python(POOL + "a = handle('all')\nb = handle('all')\nprint('done')\n")
    assert completed.returncode == 0, completed.stderr
    assert "worker pool" not in completed.stderr
    # A count after the pool has started warns, with the pool's own reason.
    completed = run_python(POOL + "a = handle('all')\nb = handle(2)\nprint('done')\n")
    assert completed.stderr.count("worker pool failed to be configured to 2 threads: ") == 1


LOG_LEVELS = """
import tempfile, pathlib, ostrel
d = pathlib.Path(tempfile.mkdtemp())
def handle(level):
    p = d / f"{level}.vimble"
    p.write_text(f"output.terminal.log_level = {level}\\nparallelism.num_threads = all\\n")
    return ostrel.Handle(str(p))
first = handle("{first}")
second = handle("{second}")
del second  # its processing thread says goodbye at info level
del first
print("done")
"""


@pytest.mark.parametrize("first, second, shown", [("Info", "Error", 2), ("Error", "Info", 0)])
def test_first_handle_fixes_the_log_level(first, second, shown):
    completed = run_python(LOG_LEVELS.replace("{first}", first).replace("{second}", second))
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr.count("processing thread exiting (tovara channel disconnected)") == shown


def test_forced_ouster_layout(tmp_path):
    # A Velodyne configuration cannot read Ouster-layout clouds, unless the layout is forced.
    config = write_config(tmp_path, ROOM_CONFIG + "lidar.vendor = Velodyne\n")
    with pytest.raises(ValueError, match="as Velodyne points"):
        StaticRoomFeed(ostrel.Handle(config, True)).scan("dict")
    h = ostrel.Handle(config, False)
    feed = StaticRoomFeed(h)
    ids = [feed.scan("dict") for _ in range(4)]
    got = collect(h, 4)
    assert [r["scan_id"] for r in got] == ids
    assert got[-1]["points"].shape[0] > 0


SHARED_MAP = """
import ostrel
first = ostrel.Handle()
second = ostrel.Handle()  # while the first is alive
del first, second
alone = ostrel.Handle()
print("done")
"""


def test_a_handle_made_while_another_is_alive_says_that_they_share_the_map():
    completed = run_python(SHARED_MAP)
    assert completed.returncode == 0, completed.stderr
    warnings = [line for line in completed.stderr.splitlines() if " WARN " in line]
    assert len(warnings) == 1, completed.stderr
    assert "another Handle of this process is alive: the handles share one voxel map" in warnings[0]


SCENES = """
import json, pathlib, tempfile
import numpy as np
import ostrel
from ostrel_testkit import ROOM_CONFIG, StaticRoomFeed, collect
config = pathlib.Path(tempfile.mkdtemp()) / "room.vimble"
config.write_text(ROOM_CONFIG)

def run(shift):
    # The lidar at rest in the room, the room moved by `shift`: another scene for each shift.
    h = ostrel.Handle(str(config))
    feed = StaticRoomFeed(h)
    feed.cloud = feed.cloud.copy()
    feed.cloud[:, :3] += np.float32(shift)
    ids = [feed.scan() for _ in range(10)]
    results = collect(h, 10)
    assert [r["scan_id"] for r in results] == ids
    return [r["position"] + r["orientation"] for r in results]
"""


def test_a_handle_made_after_another_was_dropped_starts_on_a_fresh_map():
    # The same sequence alone in its process, and after a handle on another scene was dropped:
    # the old scene's voxels must not pull the second run (the run is deterministic).
    second = "print(json.dumps(run((0.35, -0.2, 0.1))))\n"
    fresh = run_python(SCENES + second)
    after_another = run_python(SCENES + "run((0.0, 0.0, 0.0))\n" + second)
    assert fresh.returncode == 0, fresh.stderr
    assert after_another.returncode == 0, after_another.stderr
    assert json.loads(after_another.stdout) == json.loads(fresh.stdout)
