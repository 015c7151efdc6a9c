"""The replay tooling that `make bench` relies on: lockstep output is bit-identical from run
to run and across worker counts (the digest proves optimisations change no output), and the
C++ stage driver reads the generator's sequence files."""

import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import pytest

from ostrel_sim import Sequence, SequenceSpec, generate
from ostrel_sim.replay import INSERT_ONLY_SCANS
import ostrel_testkit
from ostrel_testkit import run_python

BUILD_DIR = pathlib.Path(ostrel_testkit.BUILD_DIR)
ROOT = pathlib.Path(__file__).resolve().parents[2]

LOCKSTEP = """
import json, tempfile
import ostrel
from ostrel_sim import Sequence, replay

sequence = Sequence.load({path!r})
with tempfile.NamedTemporaryFile("w", suffix=".vimble", delete=False) as f:
    f.write(sequence.config_text() + "parallelism.num_threads = {threads}\\n")
run = replay.Lockstep(ostrel.Handle(f.name), sequence)
digest = replay.Digest()
count = 0
for _, result in run:
    digest.add(result)
    count += 1
print(json.dumps({{"results": count, "digest": digest.hexdigest()}}))
"""


@pytest.fixture(scope="module")
def short_sequence(tmp_path_factory):
    path = tmp_path_factory.mktemp("replay") / "short.seq"
    generate(SequenceSpec(lidar="mid360", duration=3.5, seed=2)).save(path)
    return path


def lockstep_digest(path, threads):
    done = run_python(LOCKSTEP.format(path=str(path), threads=threads), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_lockstep_output_is_identical_across_runs_and_worker_counts(short_sequence):
    runs = [lockstep_digest(short_sequence, threads) for threads in (1, 8, 8)]
    assert runs[0]["results"] == 28
    assert runs[1] == runs[0]
    assert runs[2] == runs[0]


def test_stage_driver_registers_every_scan_of_a_sequence_file(short_sequence, tmp_path):
    driver = BUILD_DIR / "bench" / "stages" / "ostrel_stage_breakdown"
    if not driver.exists():
        pytest.skip("the benchmarks are not built (no Google Benchmark)")
    config = tmp_path / "mid360.vimble"
    config.write_text(Sequence.load(short_sequence).config_text())
    # A native program: what is preloaded into this interpreter (the sanitizer runtime of an
    # instrumented build) is not for it, which carries its own.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    done = subprocess.run([str(driver), str(short_sequence), str(config)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    report = done.stdout
    for section in ("ekf_correct", "map_update", "filter_downsample", "deskew", "imu_pre"):
        assert section in report
    assert f"lockstep scans={28 - INSERT_ONLY_SCANS} " in report
    # The report colours its numbers; `make bench` prints it plain where its output is no
    # terminal (here, pytest's capture), so that a log file reads as text.
    assert "\x1b[" in report
    spec = importlib.util.spec_from_file_location("replay_bench", ROOT / "bench" / "replay" / "replay_bench.py")
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    assert bench.COLOUR == (sys.stdout.isatty() and "NO_COLOR" not in os.environ)
    if not bench.COLOUR:
        plain = bench.shown(report)
        assert "\x1b[" not in plain and "filter_downsample" in plain


def test_memory_run_feeds_a_long_still_stream_and_reports_its_peak():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ostrel_testkit.SIM_DIR, str(BUILD_DIR / "ostrel_py")]))
    done = subprocess.run([sys.executable, str(pathlib.Path(__file__).resolve().parents[2] / "bench" / "replay" /
                                               "memory_run.py"), "--mode", "fast", "--scans", "120", "--every", "40"],
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    # The stream loops the still start: every scan has its result, the last one included.
    assert [sample["scans"] for sample in report["samples"]] == [40, 80, 120]
    # The stream's peak lies above where the process started. Once drained, the process may give
    # back more than the handle keeps (an allocator returning pages freed before the baseline was
    # read, as the sanitizers' does): only the peak is compared with the baseline.
    assert report["peak_mib"] >= report["drained_rss_mib"]
    assert report["peak_mib"] > report["baseline_mib"]
