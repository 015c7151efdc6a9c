import gc
import os
import sys
import time

import pytest

from ostrel_testkit import BUILD_DIR, SIM_DIR

# The extension module is built into the CMake build tree; make it importable, and the
# synthetic sequence generator with it.
sys.path.insert(0, os.path.join(BUILD_DIR, "ostrel_py"))
sys.path.insert(0, SIM_DIR)


def pytest_configure(config):
    config.addinivalue_line("markers", "accuracy: trajectory accuracy on synthetic sequences (select with -m accuracy)")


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
