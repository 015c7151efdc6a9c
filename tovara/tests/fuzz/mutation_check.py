#!/usr/bin/env python3
"""Whether the synchroniser's oracle fuzz catches faults put into the synchroniser.

Each mutant below is a fault a real change could bring: a text substitution located by its
original text, which must occur exactly once under tovara/src/sync/ and tovara/include/tovara/
(in whichever file it lies: the files may be split or renamed). The check works on a copy of
the tree (the working tree is never written) with a build folder of its own, kept between runs
so that each mutant rebuilds one file: it builds the fuzz unchanged and runs it for a bounded
number of cases (its failing seeds, if any, are known and not counted), then, mutant by mutant,
applies the substitution, builds the fuzz, runs it until the first failing case, and restores the
original. It prints a table: mutant, what it breaks, and killed (by which seed, after how many
cases), survived, or not applied (the text not found once, or the build failed).

    tovara/tests/fuzz/mutation_check.py [--cases 20000] [--seed 1] [--jobs 3] [--only NAME ...]

Exits 1 when a mutant survives or is not applied.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Mutant:
    name: str
    breaks: str
    original: str
    mutated: str


MUTANTS = [
    Mutant("imu-never-in-again",
           "the IMU's silence never ends: after the first outage every scan that waits for samples in flight "
           "holds no intake place",
           "if (imu_known) imu_watch_.in_again();", ""),
    Mutant("anchoring-2.5-periods",
           "a step in stream of 2 to 2.5 periods leaves no anchor: the stream's coming back is no Return",
           "kAnchoringPeriods = 2.0;", "kAnchoringPeriods = 2.5;"),
    Mutant("detour-never-old",
           "a detour never grows old: a clock stepping back after more than 10 s is taken for a Return",
           "if (anchor_) ++anchor_->since;", ""),
    Mutant("odometry-with-imu-step",
           "odometry's step is judged with the IMU's bound (0.25 s) before its period is known",
           "s.unknown_period_step = kOdometryStepUnknownPeriod;", "s.unknown_period_step = kImuStepUnknownPeriod;"),
    Mutant("witnesses-one-short",
           "a run is taken one witness short: a burst of exactly the witnesses moves the stream",
           "if (run.entries.size() <= settings_.witnesses) return false;",
           "if (run.entries.size() < settings_.witnesses) return false;"),
    Mutant("burst-not-widened",
           "the way back after a burst is not widened by the samples it replaced: a long burst becomes a move",
           "static_cast<double>(run.entries.size()) * period_.value_or(0.0);", "0.0;"),
    Mutant("step-back-bound-excluded",
           "a clock stepping back by exactly 0.2 s leaves its time base",
           "std::llround(verdict.move * 1e9) <= std::llround(kLargestStepBackInBase * 1e9)",
           "std::llround(verdict.move * 1e9) < std::llround(kLargestStepBackInBase * 1e9)"),
    Mutant("long-outage-dropped",
           "an IMU outage longer than its lead drops the scans although the IMU met the clouds on their base",
           "(met(base) || span_end - *latest <= kImuLead || imu_lags)", "(span_end - *latest <= kImuLead || imu_lags)"),
    Mutant("sample-on-end-to-next-span",
           "an IMU or odometry sample stamped exactly on a span's end goes to the span after it",
           "if (held.stamp > span.end) {", "if (held.stamp >= span.end) {"),
    Mutant("lag-from-the-delivery-alone",
           "an IMU lagging beyond its lead lags no more at a scan for which it delivered nothing new: that scan is "
           "dropped instead of registered from the lidar alone",
           "lags_ = (lags(base) && silence.latest) || silence.delivered;", "lags_ = silence.delivered;"),
    Mutant("silence-told-after-2s",
           "a silence of one to two seconds is no silence: the scans released after it hold intake places",
           "kSilenceTold = 1.0;", "kSilenceTold = 2.0;"),
]

MUTATED_ROOTS = ["tovara/src/sync", "tovara/include/tovara"]
SKIPPED = {".git", "__pycache__", ".pytest_cache"}


def copy_tree(repo: Path, copy: Path) -> None:
    """Makes `copy` hold the files of `repo` (build folders aside). Files that differ are written
    anew, with the time of writing, so that the build sees them changed; the others are left
    alone, so that it need not rebuild them."""
    wanted = set()
    for root, dirs, files in os.walk(repo):
        rel_root = Path(root).relative_to(repo)
        dirs[:] = [d for d in dirs if d not in SKIPPED and not (rel_root == Path(".") and (d == "build" or d.startswith("build-")))]
        for f in files:
            rel = rel_root / f
            wanted.add(rel)
            source, target = repo / rel, copy / rel
            data = source.read_bytes()
            if target.is_file() and target.read_bytes() == data:
                continue
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
            shutil.copymode(source, target)
    for root, _, files in os.walk(copy):
        for f in files:
            rel = Path(root).relative_to(copy) / f
            if rel not in wanted:
                (copy / rel).unlink()


def locate(copy: Path, text: str) -> list:
    """The files under the mutated roots that hold `text`, once per occurrence."""
    found = []
    for root in MUTATED_ROOTS:
        for path in sorted((copy / root).rglob("*")):
            if path.is_file() and path.suffix in {".cpp", ".hpp", ".h"}:
                found += [path] * path.read_text().count(text)
    return found


def build(build_dir: Path, jobs: int) -> tuple:
    result = subprocess.run(["cmake", "--build", str(build_dir), "--target", "sync_fuzz", "-j", str(jobs)],
                            capture_output=True, text=True)
    return result.returncode == 0, result.stdout + result.stderr


@dataclass
class FuzzRun:
    failing: list  # (seed, the failure's first lines)
    cases: int


def run_fuzz(build_dir: Path, seed: int, cases: int, jobs: int, stop: bool, known: Path = None) -> FuzzRun:
    command = [str(build_dir / "tovara" / "sync_fuzz"), "--seed", str(seed), "--cases", str(cases), "--jobs", str(jobs)]
    if stop:
        command += ["--stop", "1"]
    if known is not None:
        command += ["--known", str(known)]
    out = subprocess.run(command, capture_output=True, text=True).stdout
    failing = []
    lines = out.splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"FAIL seed (\d+):", line)
        if m:
            why = next((l.strip() for l in lines[i + 1:i + 12] if not l.strip().startswith("schedule:")), "")
            failing.append((int(m.group(1)), why))
    m = re.search(r"^(\d+) cases from seed", out, re.M)
    return FuzzRun(sorted(failing), int(m.group(1)) if m else 0)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=1, help="first seed (default 1)")
    parser.add_argument("--cases", type=int, default=20000, help="cases run at most per mutant (default 20000)")
    parser.add_argument("--jobs", type=int, default=3, help="build and fuzz threads (default 3)")
    parser.add_argument("--work", type=Path, help="folder of the copy and its build (default: build-mutation/ in the tree)")
    parser.add_argument("--only", nargs="*", help="names of the mutants to run (default: all)")
    args = parser.parse_args()

    repo = Path(__file__).resolve().parents[3]
    work = (args.work or repo / "build-mutation").resolve()
    copy, build_dir = work / "tree", work / "build"
    mutants = [m for m in MUTANTS if not args.only or m.name in args.only]

    print(f"copying {repo} to {copy}", flush=True)
    copy_tree(repo, copy)
    if not (build_dir / "build.ninja").exists():
        subprocess.run(["cmake", "-S", str(copy), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, capture_output=True)
    ok, log = build(build_dir, args.jobs)
    if not ok:
        print(log)
        print("the unchanged tree does not build")
        return 2
    baseline = run_fuzz(build_dir, args.seed, args.cases, args.jobs, stop=False)
    known = work / "known_seeds.txt"
    known.write_text("".join(f"{s}\n" for s, _ in baseline.failing))
    print(f"unchanged: {baseline.cases} cases from seed {args.seed}, {len(baseline.failing)} failing "
          f"(known, not counted){': ' + ' '.join(str(s) for s, _ in baseline.failing) if baseline.failing else ''}",
          flush=True)

    rows = []
    for mutant in mutants:
        where = locate(copy, mutant.original)
        if len(where) != 1:
            rows.append((mutant, f"not applied: its text found {len(where)} times"))
            print(f"{mutant.name}: {rows[-1][1]}", flush=True)
            continue
        path = where[0]
        original = path.read_text()
        try:
            path.write_text(original.replace(mutant.original, mutant.mutated, 1))
            ok, log = build(build_dir, args.jobs)
            if not ok:
                verdict = "not applied: the build failed"
                print(log[-3000:])
            else:
                run = run_fuzz(build_dir, args.seed, args.cases, args.jobs, stop=True, known=known)
                if run.failing:
                    seed, why = run.failing[0]
                    verdict = f"killed by seed {seed} (case {seed - args.seed + 1}): {why}"
                else:
                    verdict = f"SURVIVED {run.cases} cases"
        finally:
            path.write_text(original)
        rows.append((mutant, verdict))
        print(f"{mutant.name} ({path.relative_to(copy)}): {verdict}", flush=True)

    # The copy is built unchanged again, so that the next run starts from the tree as it is.
    build(build_dir, args.jobs)
    print()
    width = max(len(m.name) for m, _ in rows) if rows else 0
    for mutant, verdict in rows:
        print(f"{mutant.name:<{width}}  {mutant.breaks}\n{'':<{width}}  -> {verdict[:220]}")
    survived = [m.name for m, v in rows if not v.startswith("killed")]
    print(f"\n{len(rows) - len(survived)} of {len(rows)} mutants killed" + (f"; not killed: {', '.join(survived)}" if survived else ""))
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
