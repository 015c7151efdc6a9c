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
# A daemon thread that receives for good, and so keeps the handle alive to the very end.
RECEIVE_FOREVER = """
def receive():
    while True:
        h.recv()

threading.Thread(target=receive, daemon=True).start()
"""

EXIT_WHILE_WAITING = {
    # A daemon thread receives results that keep coming while the interpreter finalises.
    "recv": ("", "for _ in range(40):\n    feed.scan()\n" + RECEIVE_FOREVER),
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
    # A callback outlasts the exit's grace and wakes while the interpreter finalises, which ends
    # the processing thread from inside the callback.
    "callback": ("", """
        entered = threading.Event()

        def callback(result):
            entered.set()
            time.sleep(1.0)
            return [0] * 100

        h.set_callback(callback)
        for _ in range(6):
            feed.scan()
        entered.wait()
    """),
    # A daemon thread inside a method when the interpreter finalises: reading the message runs
    # Python code that gives the interpreter lock up and asks for it again.
    "method": ("", """
        from ostrel_testkit import Header, Imu, Quaternion, Vector3

        class SlowImu(Imu):
            header = property(lambda self: time.sleep(0.05) or Header(100, 0, "imu"), lambda self, value: None)

        message = SlowImu(None, Quaternion(), Vector3(), Vector3(0.0, 0.0, 9.81))

        def add():
            while True:
                h.add_imu_ros(message)

        threading.Thread(target=add, daemon=True).start()
        time.sleep(0.2)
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
    # The handle lives to the end: its processing thread still registers queued scans while the
    # process exits, and the voxel map must stay under it.
    code = PRELUDE + "for _ in range(100):\n    feed.scan()\n" + RECEIVE_FOREVER + """
time.sleep(0.05)
print("done")
"""
    completed = run_python(code, timeout=60)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert completed.stdout.rstrip().endswith("done")
    assert "ERROR" not in completed.stderr, completed.stderr[-2000:]


# ---- a callback that never returns -------------------------------------------------------------

BLOCKED_CALLBACK = """
import queue
# The consumer stops reading: the processing thread blocks in put() for good.
results = queue.Queue(maxsize=2)
h.set_callback(results.put)
for _ in range(10):
    feed.scan()
while not results.full():
    time.sleep(0.01)
time.sleep(0.2)
"""


def test_interpreter_exit_with_a_blocked_callback():
    # As Python lets a process end while a daemon thread is blocked in put(), so must the module.
    completed = run_python(PRELUDE + BLOCKED_CALLBACK + "print('done')\n", timeout=60)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert completed.stdout.rstrip().endswith("done")
    assert "Fatal" not in completed.stderr and "terminate" not in completed.stderr


def test_drop_with_a_blocked_callback_returns_and_delivers_nothing_more():
    completed = run_python(PRELUDE + BLOCKED_CALLBACK + """
del feed, h
print("dropped")
# The callback returns once the consumer reads again: the put it was blocked in completes, and
# nothing after it is delivered.
taken = []
deadline = time.monotonic() + 2.0
while time.monotonic() < deadline:
    try:
        taken.append(results.get(timeout=0.1)["scan_id"])
    except queue.Empty:
        pass
print("taken", len(taken))
# Nothing the processing thread still touched was freed under it: the process is healthy.
h2 = ostrel.Handle(str(config))
feed2 = StaticRoomFeed(h2)
ids = [feed2.scan() for _ in range(4)]
print("results", [r["scan_id"] for r in collect(h2, 4)] == ids)
print("done")
""", timeout=60)
    assert completed.returncode == 0, completed.stderr[-2000:]
    words = completed.stdout.split()
    assert words[:1] == ["dropped"] and completed.stdout.rstrip().endswith("done")
    assert words[words.index("taken") + 1] == "3"  # two queued, one blocked in put()
    assert words[words.index("results") + 1] == "True"


def test_recv_on_the_processing_thread_raises_at_once():
    completed = run_python(PRELUDE + """
outcome = []

def callback(result):
    h.clear_callback()
    try:
        outcome.append(h.recv())
    except RuntimeError as e:
        outcome.append(str(e))

h.set_callback(callback)
for _ in range(4):
    feed.scan()
while not outcome:
    time.sleep(0.01)
print("outcome:", outcome[0])
print("done")
""", timeout=60)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert ("outcome: recv() called on the handle's own processing thread (inside its callback) would wait for "
            "itself; use try_recv() there") in completed.stdout
    assert completed.stdout.rstrip().endswith("done")


def test_recv_is_interrupted_by_a_signal_and_loses_nothing():
    completed = run_python(PRELUDE + """
import os, signal
ids = [feed.scan() for _ in range(3)]  # insert-only: answered at once
received = [r["scan_id"] for r in collect(h, 3)]
# A regular scan that waits for an IMU sample beyond its end: no result until it comes.
sec, nanosec = divmod(feed.scan_ns, 1_000_000_000)
ids.append(h.add_pointcloud(feed.cloud, sec, nanosec))
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    h.recv()
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
feed.imu_until(feed.scan_ns + 200_000_000)
time.sleep(0.5)  # its result is queued while nobody receives
received.append(h.recv()["scan_id"])
feed.scan_ns += 100_000_000
ids.append(feed.scan())
received.append(h.recv()["scan_id"])
print("received all", received == ids)
print("done")
""", timeout=60)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert "interrupted\n" in completed.stdout and "not interrupted" not in completed.stdout
    assert "received all True" in completed.stdout


def test_forked_child_drops_and_exits_without_waiting():
    completed = run_python(PRELUDE + """
import os
entered = threading.Event()
release = threading.Event()

def callback(result):
    entered.set()
    release.wait()

h.set_callback(callback)
for _ in range(4):
    feed.scan()
entered.wait()  # the processing thread is inside the callback while the process forks
pid = os.fork()
if pid == 0:
    try:
        h.try_recv()
        print("child: method worked", flush=True)
    except RuntimeError as e:
        print("child:", e, flush=True)
    del feed, h
    print("child: dropped", flush=True)
    sys.exit(0)
deadline = time.monotonic() + 30  # a hung child is ended here, not left behind
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child status", os.waitstatus_to_exitcode(status))
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child hung")
        break
    time.sleep(0.01)
release.set()
h.clear_callback()
print("parent goes on", feed.scan() > 0)
del feed, h
print("done")
""", timeout=60)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert ("child: Handle cannot be used in a forked child process: its threads run only in the process that "
            "created it") in completed.stdout
    assert "child: dropped" in completed.stdout and "child status 0" in completed.stdout
    assert "parent goes on True" in completed.stdout and completed.stdout.rstrip().endswith("done")
