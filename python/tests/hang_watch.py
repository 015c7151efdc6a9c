"""A watch over the test run for a hang that keeps the interpreter lock.

pytest-timeout stops a test that runs past its limit from inside the interpreter: a signal
handler, or a timer thread. Neither can run while a thread hangs holding the interpreter lock (a
call into the module that waits without giving it up), and the run would hang until CI's own
limit with no test named. This watch runs in a process of its own: told the test that starts and
when it ends, it names a test that is still running a while after pytest-timeout's limit, and
aborts the run; pytest's fault handler then writes the stacks of its threads.

Run as a script, it is the watching process: `hang_watch.py <grace>` reads from its standard
input one line per test, "<limit> <test id>" when it starts and an empty line when it ends, and
ends when its input closes. A test counts as hung `grace` seconds after its limit.
"""

import os
import select
import signal
import subprocess
import sys
import time


class HangWatch:
    """The test run's side: starts the watching process, and tells it each test's start and
    end."""

    def __init__(self, grace):
        self.process = subprocess.Popen([sys.executable, __file__, str(grace)], stdin=subprocess.PIPE)

    def test_started(self, nodeid, limit):
        self._tell(f"{limit:g} {nodeid}")

    def test_ended(self):
        self._tell("")

    def close(self):
        self.process.stdin.close()
        self.process.wait()

    def _tell(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()


def watch(grace, parent):
    running = None
    limit = 0.0
    since = 0.0
    pending = b""
    while True:
        patience = None if running is None else max(0.0, since + limit + grace - time.monotonic())
        readable, _, _ = select.select([sys.stdin.fileno()], [], [], patience)
        if not readable:
            sys.stderr.write(f"\n{running} has run for more than {limit + grace:g} s, past its timeout of {limit:g} s, "
                             "which could not end it: a thread holds the interpreter lock. The test run is aborted; "
                             "the stacks of its threads follow.\n")
            sys.stderr.flush()
            os.kill(parent, signal.SIGABRT)
            return
        data = os.read(sys.stdin.fileno(), 4096)
        if not data:
            return
        *lines, pending = (pending + data).split(b"\n")
        for line in lines:
            running = None
            if line:
                text, running = line.decode().split(" ", 1)
                limit = float(text)
            since = time.monotonic()


if __name__ == "__main__":
    watch(float(sys.argv[1]), os.getppid())
