import os
import sys

# The extension module is built into the CMake build tree; make it importable, and the
# synthetic sequence generator with it.
_build_dir = os.environ.get("OSTREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
sys.path.insert(0, os.path.join(os.path.abspath(_build_dir), "ostrel_py"))
SIM_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools", "sim"))
sys.path.insert(0, SIM_DIR)


def pytest_configure(config):
    config.addinivalue_line("markers", "accuracy: trajectory accuracy on synthetic sequences (select with -m accuracy)")
