"""Every fault kind of live_run.py on several drives and at several moments, each run compared
scan by scan with the same build's clean run of the same drive, several builds side by side.

    fault_audit.py [--build-dir BUILD ...] [--drives NAME ...] [--faults NAME ...] [--at SECONDS ...]
                   [--fast] [--jobs N] [--json OUT] [--cache FOLDER]

Per case and build: the distance from the clean run at the last scan ("end"), the largest from
1 s after the fault ended on ("worst"), how long after the fault ended the poses came within
10 cm of the clean run for good ("back", seconds of scans; "never" when not at the end), the
scans after the fault without a result ("lost"), and whether the engine's last word on the track
is that it is lost ("lost at end"). Then, per fault kind over every drive and moment, each
build's median end and how many runs ended within 10 cm and within 1 m of the clean run: one
fault at one moment can end centimetres or tens of centimetres off as the moment moves by a
few tenths of a second (the map the scans after it find differs), so builds are compared by
kind. The drives are those of gap_recovery.py, cached in FOLDER.
`--fast` feeds in the same order without waiting for the sensors' times (the results depend on
the stamps alone, so they are those of the live feed, without its timings); without it every run
goes at the sensors' pace."""

import argparse
import json
import pathlib
import statistics
import sys
from concurrent.futures import ThreadPoolExecutor

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))
from gap_recovery import SIM_DIR, ensure_drive, measure_window, run, stretch, told  # noqa: E402

sys.path.insert(0, str(SIM_DIR))
from live_run import faults  # noqa: E402
from ostrel_sim import Sequence  # noqa: E402

def lost_at_end(warnings):
    """Whether the last word on the track is that it is lost."""
    state = False
    for line in warnings:
        if "The track is lost" in line:
            state = True
        elif "is found again" in line or "The track is taken on" in line:
            state = False
    return state


def fed_odometry(args, name):
    """Whether the run of fault `name` is fed the wheel odometry."""
    return args.odometry or "odometry on" in name


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", action="append", default=[])
    parser.add_argument("--drives", nargs="*", default=["room"])
    parser.add_argument("--faults", nargs="*")
    parser.add_argument("--at", nargs="*", type=float, default=[8.0])
    parser.add_argument("--odometry", action="store_true", help="feed the wheel odometry in every run")
    parser.add_argument("--fast", action="store_true")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--json")
    parser.add_argument("--cache", default=str(ROOT / "build" / "bench"))
    args = parser.parse_args()
    builds = [pathlib.Path(b).resolve() for b in (args.build_dir or [str(ROOT / "build")])]
    names = args.faults or [name for name in faults(8.0) if name != "clean"]
    drives = {name: ensure_drive(pathlib.Path(args.cache), name) for name in args.drives}
    runs = set()
    for build in builds:
        for drive in drives:
            for at in args.at:
                for name in names:
                    odometry = fed_odometry(args, name)
                    runs.add((build, drive, at, name, odometry))
                    runs.add((build, drive, 0.0, "clean", odometry))
    runs = sorted(runs, key=lambda r: (r[3] != "clean", str(r)))
    with ThreadPoolExecutor(args.jobs) as pool:
        outcomes = list(pool.map(lambda r: run(r[0], drives[r[1]], r[3], r[4], r[2] or 8.0, args.fast), runs))
    by_run = dict(zip(runs, outcomes))

    report = []
    for drive, path in drives.items():
        sequence = Sequence.load(path)
        cleans = []
        for build in builds:
            for odometry in sorted({fed_odometry(args, name) for name in names}):
                clean = by_run[(build, drive, 0.0, "clean", odometry)]
                if "rmse_m" in clean:
                    cleans.append(f"{build.parent.name}/{build.name}{' [odometry]' if odometry else ''}: RMSE "
                                  f"{100 * clean['rmse_m']:.1f} cm, largest {100 * clean['max_error_m']:.1f} cm")
        print(f"\n## {drive}, clean against the truth: " + "; ".join(cleans))
        for at in args.at:
            print(f"\n### {drive}, fault at {at:g} s")
            print("end / worst: cm from the clean run at the last scan / from 1 s after the fault on; back: s of "
                  "scans after the fault until within 10 cm for good; lost: scans after it without a result; "
                  "L: the track is told lost at the end")
            print("| fault | " + " | ".join(f"{b.parent.name}/{b.name}" for b in builds) + " |")
            print("|" + "---|" * (1 + len(builds)))
            for name in names:
                odometry = fed_odometry(args, name)
                start_s, end_s = stretch(name, at)
                cells = []
                for build in builds:
                    result = by_run[(build, drive, at, name, odometry)]
                    clean = by_run[(build, drive, 0.0, "clean", odometry)]
                    if "error" in result or "error" in clean:
                        cells.append("failed: " + result.get("error", clean.get("error", ""))[:50])
                        continue
                    m = measure_window(sequence, result, clean, start_s, end_s)
                    lost = lost_at_end(result["warnings"])
                    report.append(dict(drive=drive, at=at, fault=name, build=str(build), lost_at_end=lost,
                                       told=told(result["warnings"]), **(m or {})))
                    if m is None:
                        cells.append("no result after the fault")
                        continue
                    cells.append(" / ".join([
                        f"{100 * m['end']:.1f}",
                        "-" if m["worst"] is None else f"{100 * m['worst']:.1f}",
                        "never" if m["back_s"] is None else f"{m['back_s']:.1f}",
                        str(m["lost"]),
                    ]) + (" L" if lost else ""))
                print(f"| {name} | " + " | ".join(cells) + " |")
    print_by_kind(report, names, builds)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(report, indent=1))


def print_by_kind(report, names, builds):
    """Per fault kind and build, over every drive and moment: the median end, and the runs that
    ended within 10 cm and within 1 m of the clean run (of those with a result after the
    fault), and those told lost at the end."""
    print("\n## Every fault kind over the drives and moments")
    print("median end, cm; runs within 10 cm / within 1 m / of; L: told lost at the end")
    print("| fault | " + " | ".join(f"{b.parent.name}/{b.name}" for b in builds) + " |")
    print("|" + "---|" * (1 + len(builds)))
    for name in names:
        cells = []
        for build in builds:
            rows = [r for r in report if r["fault"] == name and r["build"] == str(build)]
            ends = [100 * r["end"] for r in rows if "end" in r]
            if not ends:
                cells.append("no result")
                continue
            lost = sum(r["lost_at_end"] for r in rows)
            cells.append(f"{statistics.median(ends):.1f}: {sum(e <= 10 for e in ends)} / {sum(e <= 100 for e in ends)} "
                         f"/ {len(ends)}" + (f", {lost} L" if lost else ""))
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
