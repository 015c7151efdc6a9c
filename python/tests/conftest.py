import os
import sys

# The extension module is built into the CMake build tree; make it importable.
_build_dir = os.environ.get("OSTREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
sys.path.insert(0, os.path.join(os.path.abspath(_build_dir), "ostrel_py"))
