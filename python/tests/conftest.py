import gc
import os
import sys
import time

import pytest

from hang_watch import HangWatch
from ostrel_testkit import BUILD_DIR, SIM_DIR

# The extension module is built into the CMake build tree; make it importable, and the
# synthetic sequence generator with it.
sys.path.insert(0, os.path.join(BUILD_DIR, "ostrel_py"))
sys.path.insert(0, SIM_DIR)


# How long past its timeout (pytest.ini, pytest-timeout) a test that still runs counts as hung with
# the interpreter lock held, which the timeout cannot end: time enough for pytest-timeout to end a
# test that hangs without it, and for that test's teardown.
HANG_GRACE = 120.0
_hang_watch = pytest.StashKey()


def pytest_configure(config):
    config.addinivalue_line("markers", "accuracy: trajectory accuracy on synthetic sequences (select with -m accuracy)")
    if config.pluginmanager.hasplugin("timeout") and session_timeout(config) > 0:
        # Started outside the output capture, so that what it says reaches the terminal.
        with config.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
            config.stash[_hang_watch] = HangWatch(HANG_GRACE)


def pytest_unconfigure(config):
    if _hang_watch in config.stash:
        config.stash[_hang_watch].close()


def session_timeout(config):
    return float(config.getoption("timeout") or config.getini("timeout") or 0.0)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    watch = item.config.stash.get(_hang_watch, None)
    marker = item.get_closest_marker("timeout")
    limit = float(marker.args[0]) if marker and marker.args else session_timeout(item.config)
    if watch and limit > 0:
        watch.test_started(item.nodeid, limit)
    yield
    if watch and limit > 0:
        watch.test_ended()


def wait_for_handles_to_go(timeout=10.0):
    import ostrel_probe

    gc.collect()
    deadline = time.monotonic() + timeout
    while ostrel_probe.map_holders() > 0 and time.monotonic() < deadline:
        time.sleep(0.01)


@pytest.fixture(autouse=True)
def no_handle_left_from_an_earlier_test():
    """Handles alive at the same time share one voxel map: a handle that a test left in a
    reference cycle, or whose processing thread still finishes a callback it was released from,
    would lend its map to the next test's handles. Waited for after each test too, so that the
    module-scoped fixtures of the next test module start alone."""
    wait_for_handles_to_go()
    yield
    wait_for_handles_to_go()
