"""Whether the track is found again after a stretch without scans: drives fed at the pace of live
sensors (live_run.py), each with one stretch (every sensor silent, the lidar and the IMU silent
while the wheel odometry goes on, a lidar pause while the IMU goes on, every clock stepping
forward), each compared scan by scan with the same build's clean run of the same drive.

    gap_recovery.py [--build-dir BUILD ...] [--drives NAME ...] [--cases NAME ...] [--at SECONDS]
                    [--fast] [--jobs N] [--json OUT] [--cache FOLDER]

Per case and build: the distance from the clean run at the last scan ("end"), the largest from
1 s after the stretch on ("worst"), the scans after the stretch until the distance is within
10 cm for good ("back": "never" when it is not at the end), the largest distance over the claimed
standard deviation of the position from the stretch on, where it is more than 10 cm off
("err/sigma": above 3, the covariance does not cover the error), and the warnings the engine
gave (their first words). Several builds are measured side by side. The drives are cached in
FOLDER (build/bench of this tree). `--fast` feeds in the same order without waiting for the
sensors' times (same results, quicker)."""

import argparse
import functools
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
SEED = 0
BACK_WITHIN = 0.10  # metres from the clean run

sys.path.insert(0, str(SIM_DIR))
from live_run import faults  # noqa: E402
from ostrel_sim import Sequence  # noqa: E402

# name: the sequence's options for `python3 -m ostrel_sim`. The loop drives at about 1.7 m/s with
# turns up to 1.2 rad/s; the tour at about 1 m/s through a room, a corridor and a hall; the oval
# laps a block of racks in 39.4 s at 1 to 2 m/s, its yaw weaving at up to 1.2 rad/s; the street
# goes from a standstill to 15 m/s (at 8 s) and on for 330 m; the gate drives out of a hall at
# 2.5 m/s (through the gate at 8.5 s) into a yard; the door at 1 m/s from a room into a hall it
# never saw (in the doorway at 9.8 s); front90 sees only the 90° ahead.
DRIVES = {
    "room": ["--lidar", "ouster32", "--route", "loop", "--scene", "room", "--duration", "40"],
    "yard": ["--lidar", "ouster32", "--route", "loop", "--scene", "yard", "--duration", "40"],
    "room mid360": ["--lidar", "mid360", "--route", "loop", "--scene", "room", "--duration", "40"],
    "tour": ["--lidar", "ouster32", "--route", "tour", "--scene", "indoor", "--duration", "40"],
    "warehouse": ["--lidar", "ouster32", "--route", "oval", "--scene", "warehouse", "--duration", "60"],
    "street": ["--lidar", "ouster32", "--route", "street", "--scene", "street", "--duration", "26.8"],
    "gate": ["--lidar", "ouster32", "--route", "gate", "--scene", "gate", "--duration", "32"],
    "door": ["--lidar", "ouster32", "--route", "door", "--scene", "door", "--duration", "32"],
    "room front90": ["--lidar", "front90", "--route", "loop", "--scene", "room", "--duration", "40"],
    "warehouse front90": ["--lidar", "front90", "--route", "oval", "--scene", "warehouse", "--duration", "60"],
}

# Settings a drive needs beyond its sequence's own: a lidar that sees only 90° ahead finds too
# few planes in map cells of 50 cm to hold a turn (every build loses such a drive clean), and
# tracks in cells of 25 cm.
DRIVE_SETTINGS = {
    "room front90": "registration.map.resolution = 25cm\n",
    "warehouse front90": "registration.map.resolution = 25cm\n",
}

# (fault of live_run.py, whether the odometry is fed). The clean runs are added as needed.
CASES = (
    [(f"every sensor silent {s:g} s", False) for s in (0.5, 1.0, 1.5, 2.0, 3.0, 5.0, 9.0)]
    + [(f"lidar and IMU silent {s:g} s, odometry on", True) for s in (1.5, 2.0, 3.0, 5.0, 9.0)]
    + [(f"lidar pause {s:g} s", False) for s in (5.0, 9.9, 10.5, 12.0)]
    + [(f"every clock {s:+g} s", False) for s in (0.5, 2.0, 5.0)]
)


def case_name(fault, odometry):
    return f"{fault} [odometry]" if odometry and "odometry on" not in fault else fault


def drive_file(name):
    """The file name the drive `name` is cached under."""
    return f"gap_{name.replace(' ', '_')}.seq"


def ensure_drive(directory, name):
    path = directory / drive_file(name)
    stamp = directory / f"{drive_file(name)}.stamp"
    options = DRIVES[name] + ["--seed", str(SEED), "--odometry"]
    wanted = json.dumps(options)
    if path.exists() and stamp.exists() and stamp.read_text() == wanted:
        return path
    directory.mkdir(parents=True, exist_ok=True)
    print(f"drawing {path}", file=sys.stderr, flush=True)
    subprocess.run([PYTHON, "-m", "ostrel_sim", str(path), *options, "--workers", "4"], check=True, cwd=SIM_DIR,
                   env=dict(os.environ, PYTHONPATH=str(SIM_DIR)), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stamp.write_text(wanted)
    return path


def settings_of(drive_path):
    """The extra settings of the drive cached at `drive_path`."""
    for name, text in DRIVE_SETTINGS.items():
        if drive_path.name == drive_file(name):
            return text
    return ""


def run(build_dir, drive, fault, odometry, at, fast):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(SIM_DIR), str(build_dir / "ostrel_py")]))
    env.pop("OSTREL_LOG", None)
    env["NO_COLOR"] = "1"
    command = [PYTHON, str(HERE / "live_run.py"), str(drive), "--fault", fault, "--at", str(at), "--log-level", "Warn"]
    if not odometry:
        command.append("--no-odometry")
    if fast:
        command.append("--fast")
    settings = settings_of(drive)
    if settings:
        command += ["--settings", settings]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["failed"])[-1]}
    out = json.loads(done.stdout.strip().splitlines()[-1])
    out["warnings"] = [line for line in done.stderr.splitlines() if " WARN " in line]
    return out


# Built once per moment: the audits look up each fault of each drive and build.
@functools.lru_cache(maxsize=None)
def faults_at(at):
    return faults(at)


def stretch(fault, at):
    """(start, end) of the fault of live_run.py in the sensors' time, seconds after the drive's
    start: (0, 0) for one that lasts throughout, from `at` on for a step."""
    length = faults_at(at)[fault][1]
    return (0.0, 0.0) if length is None else (at, at + length)


def measure(sequence, result, clean, at, fault):
    start_s, end_s = stretch(fault, at)
    return measure_window(sequence, result, clean, start_s, end_s)


def measure_window(sequence, result, clean, start_s, end_s):
    """A run against the clean run of its drive, for a fault from `start_s` to `end_s` (seconds
    after the drive's start)."""
    times = (sequence.scan_stamp_ns - sequence.start_ns) / 1e9
    common = sorted(int(j) for j in result["positions"] if j in clean["positions"])
    after = [j for j in common if times[j] >= end_s]
    if not after:
        return None
    distance = {j: float(np.linalg.norm(np.subtract(result["positions"][str(j)], clean["positions"][str(j)])))
                for j in common}
    late = [j for j in after if times[j] >= end_s + 1.0]
    # The first scan after the stretch from which every later one lies within BACK_WITHIN.
    back = None
    for k in range(len(after) - 1, -1, -1):
        if distance[after[k]] > BACK_WITHIN:
            break
        back = k
    first_after = int(np.searchsorted(times, end_s))
    # Only where the pose is off: within a few centimetres of the clean run, the difference says
    # nothing of the truth the covariance speaks of.
    sigmas = [distance[j] / max(result["position_sigmas"][str(j)], 1e-9) for j in common
              if times[j] >= start_s and distance[j] > BACK_WITHIN]
    return {
        "end": distance[common[-1]],
        "worst": max(distance[j] for j in late) if late else None,
        "back": None if back is None else after[back] - first_after,
        "back_s": None if back is None else float(times[after[back]] - end_s),
        "err_over_sigma": max(sigmas) if sigmas else None,
        "lost": sum(1 for j in range(first_after, sequence.scan_count) if str(j) not in result["positions"]),
        # The longest a result took from its cloud's feed, from the stretch on (live feed only).
        "slowest": result.get("latency_max_after_fault_s"),
    }


def told(warnings):
    """The distinct warnings, each by its first words, with a count."""
    counts = {}
    for line in warnings:
        message = line.split("] ", 1)[-1]
        key = " ".join(message.split()[:9])
        counts[key] = counts.get(key, 0) + 1
    return [f"{n}× {key}…" if n > 1 else f"{key}…" for key, n in counts.items()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", action="append", default=[])
    parser.add_argument("--drives", nargs="*", default=["room"])
    parser.add_argument("--cases", nargs="*", help="faults of live_run.py (with the odometry where the table has it)")
    parser.add_argument("--at", type=float, default=8.0)
    parser.add_argument("--fast", action="store_true")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--json", help="also write every run's measures to this file")
    parser.add_argument("--cache", default=str(ROOT / "build" / "bench"))
    args = parser.parse_args()
    builds = [pathlib.Path(b).resolve() for b in (args.build_dir or [str(ROOT / "build")])]
    cases = [c for c in CASES if args.cases is None or c[0] in args.cases]
    drives = {name: ensure_drive(pathlib.Path(args.cache), name) for name in args.drives}
    runs = [(build, drive, fault, odometry) for build in builds for drive in drives
            for fault, odometry in sorted({("clean", o) for _, o in cases}) + cases]
    with ThreadPoolExecutor(args.jobs) as pool:
        outcomes = list(pool.map(lambda r: run(r[0], drives[r[1]], r[2], r[3], args.at, args.fast), runs))
    by_run = {(str(b), d, f, o): out for (b, d, f, o), out in zip(runs, outcomes)}

    report = {}
    for drive, path in drives.items():
        sequence = Sequence.load(path)
        print(f"\n### {drive}: {DRIVES[drive][1]}, {DRIVES[drive][3]} through the {DRIVES[drive][5]}, "
              f"stretch from {args.at:g} s")
        print("end / worst: cm from the clean run at the last scan / from 1 s after the stretch on; back: scans "
              "after the stretch until within 10 cm for good; err/σ: largest distance over the claimed σ of the "
              "position from the stretch on, where more than 10 cm off; lost: scans after the stretch without a "
              "result; slowest: the longest a result took after its cloud, from the stretch on (ms, live feed)")
        print("| case | " + " | ".join(f"{b.parent.name}/{b.name}: end / worst / back / err/σ / lost / slowest"
                                      for b in builds) + " |")
        print("|" + "---|" * (1 + len(builds)))
        for fault, odometry in cases:
            cells = []
            for build in builds:
                result = by_run[(str(build), drive, fault, odometry)]
                clean = by_run[(str(build), drive, "clean", odometry)]
                if "error" in result or "error" in clean:
                    cells.append("failed: " + result.get("error", clean.get("error", ""))[:60])
                    continue
                m = measure(sequence, result, clean, args.at, fault)
                report.setdefault(drive, {}).setdefault(case_name(fault, odometry), {})[str(build)] = dict(
                    m or {}, told=told(result["warnings"]))
                if m is None:
                    cells.append("no result after the stretch")
                    continue
                cells.append(" / ".join([
                    f"{100 * m['end']:.1f}",
                    "-" if m["worst"] is None else f"{100 * m['worst']:.1f}",
                    "never" if m["back"] is None else str(m["back"]),
                    "-" if m["err_over_sigma"] is None else f"{m['err_over_sigma']:.1f}",
                    str(m["lost"]),
                    "-" if args.fast or m["slowest"] is None else f"{1000 * m['slowest']:.0f}",
                ]))
            print(f"| {case_name(fault, odometry)} | " + " | ".join(cells) + " |")
        print("\nWhat was told (warnings, by their first words):")
        for fault, odometry in cases:
            for build in builds:
                result = by_run[(str(build), drive, fault, odometry)]
                if "error" in result:
                    continue
                lines = told(result["warnings"])
                print(f"- {case_name(fault, odometry)}, {build.parent.name}/{build.name}: "
                      + ("; ".join(lines) if lines else "nothing"))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
