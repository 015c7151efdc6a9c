import os
import sys

from ostrel_testkit import BUILD_DIR, SIM_DIR

# The extension module is built into the CMake build tree; make it importable, and the
# synthetic sequence generator with it.
sys.path.insert(0, os.path.join(BUILD_DIR, "ostrel_py"))
sys.path.insert(0, SIM_DIR)


def pytest_configure(config):
    config.addinivalue_line("markers", "accuracy: trajectory accuracy on synthetic sequences (select with -m accuracy)")
