import gc
import os
import sys

import pytest

from ostrel_testkit import BUILD_DIR, SIM_DIR

# The extension module is built into the CMake build tree; make it importable, and the
# synthetic sequence generator with it.
sys.path.insert(0, os.path.join(BUILD_DIR, "ostrel_py"))
sys.path.insert(0, SIM_DIR)


def pytest_configure(config):
    config.addinivalue_line("markers", "accuracy: trajectory accuracy on synthetic sequences (select with -m accuracy)")


@pytest.fixture(autouse=True)
def no_handle_left_from_an_earlier_test():
    """Handles alive at the same time share one voxel map: a handle that an earlier test left in a
    reference cycle would lend its map to this test's handles."""
    gc.collect()
