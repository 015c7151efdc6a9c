"""Dropping a handle ends its processing thread, whatever the pipeline is doing, and never
hangs; nor does leaving the interpreter with handles still running. Each case runs in its own
interpreter, so that a hang fails the test instead of stopping the run."""

import textwrap

import pytest

from ostrel_testkit import run_python

PRELUDE = """
import gc, threading, time, tempfile, pathlib
import ostrel
from ostrel_testkit import ROOM_CONFIG, StaticRoomFeed, collect
config = pathlib.Path(tempfile.mkdtemp()) / "room.vimble"
config.write_text(ROOM_CONFIG)
h = ostrel.Handle(str(config))
feed = StaticRoomFeed(h)
"""

SCENARIOS = {
    "idle": "",
    "queued_input": """
        for _ in range(30):
            feed.scan()
    """,
    "queued_results": """
        for _ in range(6):
            feed.scan()
        time.sleep(1.0)
    """,
    "scan_waiting_for_imu": """
        for _ in range(6):
            feed.scan()
        # A regular scan whose span never sees an IMU sample beyond its end.
        feed.handle.add_pointcloud(feed.cloud, 200, 0)
        time.sleep(0.5)
    """,
    "busy_callback": """
        calls = []
        h.set_callback(lambda result: (calls.append(result["scan_id"]), time.sleep(0.05)))
        for _ in range(20):
            feed.scan()
        while not calls:
            time.sleep(0.01)
    """,
    "raising_callback": """
        def fail(result):
            raise KeyError("nope")
        h.set_callback(fail)
        for _ in range(10):
            feed.scan()
        time.sleep(0.5)
    """,
}


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_drop_completes(scenario):
    code = PRELUDE + textwrap.dedent(SCENARIOS[scenario]) + """
start = time.monotonic()
del feed, h
gc.collect()
print("dropped after", time.monotonic() - start)
print("done")
"""
    completed = run_python(code, timeout=60)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.rstrip().endswith("done")


@pytest.mark.parametrize("scenario", ["queued_input", "busy_callback", "raising_callback"])
def test_interpreter_exit_with_a_running_handle(scenario):
    # The handle is never dropped by the program: the interpreter ends with its threads running
    # and results (or callbacks) still coming.
    completed = run_python(PRELUDE + textwrap.dedent(SCENARIOS[scenario]) + "\nprint('done')\n", timeout=60)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.rstrip().endswith("done")
    assert "terminate" not in completed.stderr and "Fatal" not in completed.stderr


def test_last_reference_dropped_inside_the_callback():
    completed = run_python(PRELUDE + """
holder = [h]
del h
called = []
fed = threading.Event()
dropped = threading.Event()

def callback(result):
    called.append(result["scan_id"])
    if holder:
        fed.wait(30)
        holder.clear()  # the last reference: the handle shuts down on this very thread
        dropped.set()

holder[0].set_callback(callback)
for _ in range(10):
    feed.scan()
feed.handle = None
fed.set()
assert dropped.wait(60), "callback never ran"
time.sleep(0.5)
# Once the handle is gone no result is delivered any more.
print("calls", len(called))
# The process is healthy: a new handle works.
h2 = ostrel.Handle(str(config))
feed2 = StaticRoomFeed(h2)
ids = [feed2.scan() for _ in range(4)]
print("results", [r["scan_id"] for r in collect(h2, 4)] == ids)
del feed2, h2
print("done")
""", timeout=60)
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.split()
    assert completed.stdout.rstrip().endswith("done")
    assert lines[lines.index("calls") + 1] == "1"
    assert lines[lines.index("results") + 1] == "True"


def test_handle_in_a_cycle_with_its_callback_is_collected():
    completed = run_python(PRELUDE + """
released = threading.Event()

class Callback:
    def __init__(self, handle):
        self.handle = handle  # the cycle: handle -> callback -> handle
    def __call__(self, result):
        pass
    def __del__(self):
        released.set()

h.set_callback(Callback(h))
for _ in range(4):
    feed.scan()
del feed, h
gc.collect()
print("released", released.wait(10))
print("done")
""", timeout=60)
    assert completed.returncode == 0, completed.stderr
    assert "released True" in completed.stdout



# Threads that wait without the interpreter lock while the interpreter ends: once it finalises, a
# thread that takes the lock back is ended from inside by the interpreter, which must not happen
# inside the module's frames (the process would abort). Each case: code before the prelude, code
# after it.
EXIT_WHILE_WAITING = {
    # A daemon thread receives results that keep coming while the interpreter finalises.
    "recv": ("", """
        for _ in range(40):
            feed.scan()

        def receive():
            while True:
                h.recv()

        threading.Thread(target=receive, daemon=True).start()
    """),
    # A daemon thread drops the last reference while later exit functions run; its shutdown
    # outlasts them.
    "drop": ("""
        import atexit, threading, time
        go = threading.Event()

        def let_the_thread_drop():
            go.set()
            time.sleep(0.001)

        atexit.register(let_the_thread_drop)  # registered before the module's exit hook: runs after it
    """, """
        for _ in range(30):
            feed.scan()
        holder = [h]
        del feed, h

        def drop():
            go.wait()
            holder.clear()

        threading.Thread(target=drop, daemon=True).start()
    """),
}


@pytest.mark.parametrize("scenario", sorted(EXIT_WHILE_WAITING))
def test_interpreter_exit_while_a_thread_waits_unlocked(scenario):
    before, after = EXIT_WHILE_WAITING[scenario]
    code = textwrap.dedent(before) + PRELUDE + textwrap.dedent(after) + """
class SlowTeardown:
    def __del__(self, sleep=time.sleep):
        sleep(1.0)

# Garbage that only the finalising interpreter's last collection takes: it keeps the interpreter
# busy, and the interpreter lock free, while results and shutdowns go on.
gc.disable()
slow = SlowTeardown()
slow.cycle = slow
del slow
print("done")
"""
    completed = run_python(code, timeout=60)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert completed.stdout.rstrip().endswith("done")
    assert "terminate" not in completed.stderr


def test_interpreter_exit_while_a_live_handle_registers_logs_no_error():
    # A thread that receives keeps the handle alive to the end: its processing thread still
    # registers queued scans while the process exits, and the voxel map must stay under it.
    code = PRELUDE + """
for _ in range(100):
    feed.scan()

def receive():
    while True:
        h.recv()

threading.Thread(target=receive, daemon=True).start()
time.sleep(0.05)
print("done")
"""
    completed = run_python(code, timeout=60)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert completed.stdout.rstrip().endswith("done")
    assert "ERROR" not in completed.stderr, completed.stderr[-2000:]
