"""What a live caller waits for: a robot-like feed (a 10 Hz lidar, a 200 Hz IMU, 50 Hz wheel
odometry) at the pace of its sensors, each run with one fault of the sensors (a lidar pause, an
IMU outage, a step of every clock, a stream that stops), and for each: the longest the caller went
without a result from the fault on, the first result after the fault ended, the longest wait in
add_pointcloud(), the scans without a result, and how far the poses lie from the same build's
clean run.

    live_latency.py [--build-dir BUILD ...] [--faults NAME ...] [--at SECONDS]

Several build folders are measured side by side (their drives run at the same time: the feed is
live, so a run mostly waits for its sensors). The drive is cached in the first build's bench/."""

import argparse
import json
import os
import pathlib
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SIM_DIR = ROOT / "tools" / "sim"
PYTHON = "/usr/bin/python3"
DURATION_S = 25.0
SEED = 0

sys.path.insert(0, str(SIM_DIR))
sys.path.insert(0, str(HERE))
from live_run import faults  # noqa: E402


def ensure_drive(directory):
    path = directory / "live_drive.seq"
    if not path.exists():
        directory.mkdir(parents=True, exist_ok=True)
        subprocess.run([PYTHON, "-m", "ostrel_sim", str(path), "--lidar", "ouster32", "--duration", str(DURATION_S),
                        "--seed", str(SEED), "--odometry", "--workers", "4"], check=True, cwd=SIM_DIR,
                       env=dict(os.environ, PYTHONPATH=str(SIM_DIR)), stdout=subprocess.DEVNULL)
    return path


def run(build_dir, drive, fault, at):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(SIM_DIR), str(build_dir / "ostrel_py")]))
    done = subprocess.run([PYTHON, str(HERE / "live_run.py"), str(drive), "--fault", fault, "--at", str(at)],
                          capture_output=True, text=True, env=env, timeout=120)
    if done.returncode != 0:
        return {"fault": fault, "error": done.stderr.strip().splitlines()[-1:] or ["failed"]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def pose_errors(run_out, clean, at_index):
    """Largest distance from the clean run's pose from the fault on, and at the last scan both have."""
    common = sorted(int(j) for j in run_out["positions"] if j in clean["positions"] and int(j) >= at_index)
    if not common:
        return None, None
    errors = [float(np.linalg.norm(np.subtract(run_out["positions"][str(j)], clean["positions"][str(j)])))
              for j in common]
    return max(errors), errors[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", action="append", default=[])
    parser.add_argument("--faults", nargs="*")
    parser.add_argument("--at", type=float, default=8.0)
    args = parser.parse_args()
    builds = [pathlib.Path(b).resolve() for b in (args.build_dir or [str(ROOT / "build")])]
    drive = ensure_drive(builds[0] / "bench")
    names = args.faults or list(faults(args.at))
    if "clean" not in names:
        names = ["clean", *names]

    def measure(build):
        return {name: run(build, drive, name, args.at) for name in names}

    with ThreadPoolExecutor(len(builds)) as pool:
        measured = list(pool.map(measure, builds))

    scan_period = 0.1
    at_index = int(args.at / scan_period)
    print(f"Live feed: 10 Hz lidar (32 x 512), 200 Hz IMU, 50 Hz odometry, {DURATION_S:g} s, fault at {args.at:g} s.")
    print("blind: the longest the caller went without a result from the fault on; resumed: the first result")
    print("after the fault ended; wait: the longest add_pointcloud(); lost: scans without a result;")
    print("worst / end: distance from the same build's clean run from the fault on, and at the last scan.")
    header = "| fault | " + " | ".join(f"{b.name}: blind s / resumed s / wait ms / lost / worst cm / end cm" for b in builds) + " |"
    print(header)
    print("|" + "---|" * (1 + len(builds)))
    for name in names:
        cells = []
        for results in measured:
            r = results[name]
            if "error" in r:
                cells.append(f"failed: {r['error'][0][:60]}")
                continue
            worst, end = pose_errors(r, results["clean"], at_index)
            resumed = r["first_result_after_fault_end_s"]
            cells.append(" / ".join([
                f"{r['blind_s']:.2f}",
                "-" if resumed is None else f"{resumed:.2f}",
                f"{1000.0 * r['feed_wait_max_s']:.0f}",
                f"{r['fed'] - r['results']}",
                "-" if worst is None else f"{100.0 * worst:.1f}",
                "-" if end is None else f"{100.0 * end:.1f}",
            ]))
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
