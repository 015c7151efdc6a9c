"""End-to-end benchmark: replays pre-generated synthetic sequences through ostrel and prints
the time per scan in lockstep, the throughput, the CPU and memory used, the stage breakdown
of the section timer, the memory of a long stream fed faster than the engine works next to
lockstep, the kernel and decoding benchmarks, one summary table and a digest of every run's
output (equal digests: bit-identical poses, covariances and points).

    replay_bench.py [--build-dir BUILD] [--repeats N]

Every replay runs in a fresh process (replay_run.py). The sequences are cached in
BUILD/bench/ and drawn again only when the generator or their settings change."""

import argparse
import hashlib
import json
import os
import pathlib
import platform
import re
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SIM_DIR = ROOT / "tools" / "sim"
PYTHON = "/usr/bin/python3"

sys.path.insert(0, str(SIM_DIR))
from ostrel_sim import Sequence  # noqa: E402

# name: (lidar, seconds); both with the default mount, each lidar in its own vendor layout.
SEQUENCES = {"ouster64": ("ouster64", 20.0), "mid360": ("mid360", 20.0)}
SEED = 0


def log(text):
    print(f"bench: {text}", flush=True)


# The stage breakdown and the kernel benchmarks colour their numbers; a log file or a pipe gets
# them plain.
COLOUR = sys.stdout.isatty() and "NO_COLOR" not in os.environ
_ANSI_SEQUENCE = re.compile(r"\x1b\[[0-9;]*m")


def shown(text):
    return text if COLOUR else _ANSI_SEQUENCE.sub("", text)


def generator_version():
    sha = hashlib.sha256()
    for source in sorted((SIM_DIR / "ostrel_sim").glob("*.py")):
        sha.update(source.name.encode())
        sha.update(source.read_bytes())
    return sha.hexdigest()


def ensure_sequence(directory, name, lidar, duration):
    path = directory / f"{name}.seq"
    stamp = directory / f"{name}.seq.stamp"
    wanted = json.dumps({"lidar": lidar, "duration": duration, "seed": SEED, "generator": generator_version()})
    if path.exists() and stamp.exists() and stamp.read_text() == wanted:
        return path
    log(f"drawing {path} ({lidar}, {duration:g} s)")
    subprocess.run([PYTHON, "-m", "ostrel_sim", str(path), "--lidar", lidar, "--duration", str(duration),
                    "--seed", str(SEED), "--workers", "4"], check=True, cwd=SIM_DIR,
                   env=dict(os.environ, PYTHONPATH=str(SIM_DIR)))
    stamp.write_text(wanted)
    return path


def replay(build_dir, sequence, mode, threads):
    command = [PYTHON, str(HERE / "replay_run.py"), str(sequence), "--mode", mode]
    if threads is not None:
        command += ["--threads", str(threads)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(SIM_DIR), str(build_dir / "ostrel_py")]))
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"bench: replay of {sequence.name} ({mode}, threads {threads}) failed")
    return json.loads(done.stdout.strip().splitlines()[-1])


def memory_run(build_dir, mode, scans, every):
    command = [PYTHON, str(HERE / "memory_run.py"), "--mode", mode, "--scans", str(scans), "--every", str(every)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(SIM_DIR), str(build_dir / "ostrel_py")]))
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=1200)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"bench: memory run ({mode}, {scans} scans) failed")
    return json.loads(done.stdout.strip().splitlines()[-1])


# (mode, scans, every): the recording of 1800 scans in lockstep and as fast as it can be read,
# and a long one as fast, whose peak must stay where the short one's is.
MEMORY_RUNS = (("lockstep", 1800, 300), ("fast", 1800, 300), ("fast", 10000, 2000))


def memory_table(runs):
    lines = ["\nMemory of a stream fed faster than the engine works (32 x 512 points standing still at 10 Hz,"
             " IMU at 200 Hz; a fresh process each, sizes above its size before the handle):",
             "| run | scans | fed in s | done in s | peak RSS MiB | peak after each part of the stream, MiB |"
             " RSS once the last result is in, MiB |",
             "|---|---|---|---|---|---|---|"]
    for run in runs:
        base = run["baseline_mib"]
        parts = " / ".join(f"{sample['peak_mib'] - base:.0f}" for sample in run["samples"])
        lines.append(f"| {run['mode']} | {run['scans']} | {run['fed_s']:.1f} | {run['done_s']:.1f} |"
                     f" {run['peak_mib'] - base:.0f} | {parts} | {run['drained_rss_mib'] - base:.0f} |")
    return "\n".join(lines)


def p95(values):
    return statistics.quantiles(values, n=20, method="inclusive")[-1]


def stage_breakdown(build_dir, sequence):
    driver = build_dir / "bench" / "stages" / "ostrel_stage_breakdown"
    config = sequence.with_suffix(".vimble")
    config.write_text(Sequence.load(sequence).config_text() + "output.terminal.log_level = Error\n")
    done = subprocess.run([str(driver), str(sequence), str(config)], capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"bench: stage breakdown of {sequence.name} failed")
    return done.stdout


def google_benchmarks(build_dir):
    """Runs the kernel and decoding benchmarks; their output and their median rows."""
    medians = []
    for binary in ("bench/metal/ostrel_metal_bench", "bench/tovara/tovara_bench"):
        log(f"running {binary}")
        done = subprocess.run([str(build_dir / binary), f"--benchmark_color={str(COLOUR).lower()}"],
                              capture_output=True, text=True, timeout=1800)
        print(shown(done.stdout), flush=True)
        if done.returncode != 0:
            sys.stderr.write(done.stderr)
            raise SystemExit(f"bench: {binary} failed")
        for line in _ANSI_SEQUENCE.sub("", done.stdout).splitlines():
            if "_median" in line:
                fields = line.split()
                medians.append((fields[0].replace("/real_time_median", "").replace("_median", ""),
                                f"{fields[1]} {fields[2]}"))
    return medians


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(ROOT / "build"))
    parser.add_argument("--repeats", type=int, default=3,
                        help="lockstep runs at 8 threads (digest stability) and throughput runs per setting")
    args = parser.parse_args()
    build_dir = pathlib.Path(args.build_dir).resolve()
    cache = build_dir / "bench"
    cache.mkdir(parents=True, exist_ok=True)

    with open("/proc/loadavg") as f:
        load_before = f.read().split()[:3]
    log(f"{time.strftime('%Y-%m-%d %H:%M')} on {platform.node()}, {os.cpu_count()} cores, "
        f"load average {' '.join(load_before)}")

    rows, digests, stages = [], [], {}
    for name, (lidar, duration) in SEQUENCES.items():
        sequence = ensure_sequence(cache, name, lidar, duration)
        runs = {}
        for threads, repeats in ((8, args.repeats), (None, 2), (1, 1)):
            for i in range(repeats):
                log(f"{name}: lockstep, num_threads {threads or 'default'}, run {i + 1}/{repeats}")
                runs.setdefault(("lockstep", threads), []).append(replay(build_dir, sequence, "lockstep", threads))
        # A throughput run lasts about a second: its median over several runs is steadier.
        for threads in (8, None):
            for i in range(args.repeats):
                log(f"{name}: throughput, num_threads {threads or 'default'}, run {i + 1}/{args.repeats}")
                runs.setdefault(("throughput", threads), []).append(replay(build_dir, sequence, "throughput", threads))
        log(f"{name}: stage breakdown")
        stages[name] = stage_breakdown(build_dir, sequence)
        native = dict(word.split("=") for word in stages[name].strip().splitlines()[-1].split()[1:])

        fast = runs[("lockstep", 8)]
        default = runs[("lockstep", None)]
        fast_latency = [ms for run in fast for ms in run["latency_ms"]]
        default_latency = [ms for run in default for ms in run["latency_ms"]]
        flood8, flood_default = runs[("throughput", 8)], runs[("throughput", None)]
        first = fast[0]

        def rate(group):
            return statistics.median(run["scans"] / run["wall_s"] for run in group)

        def cores(group):
            return statistics.median(run["cpu_s"] / run["wall_s"] for run in group)
        rows.append({
            "sequence": f"{name} ({first['points']} pts)",
            "scans": first["scans"],
            "lock8": f"{statistics.median(fast_latency):.1f} / {p95(fast_latency):.1f}",
            "lockd": f"{statistics.median(default_latency):.1f} / {p95(default_latency):.1f}",
            "flood": f"{rate(flood8):.0f} / {rate(flood_default):.0f}",
            "native": f"{float(native['median_ms']):.1f} / {float(native['p95_ms']):.1f}",
            "cpu": f"{statistics.median(1e3 * run['cpu_s'] / run['scans'] for run in fast):.1f} / "
                   f"{statistics.median(1e3 * (run['cpu_s'] - run['replay_cpu_s']) / run['scans'] for run in fast):.1f}",
            "cores": f"{cores(fast):.1f} / {cores(flood8):.1f}",
            "rss": f"{max(r['peak_rss_kib'] for r in fast) / 1024:.0f} / "
                   f"{max(r['peak_rss_kib'] for r in flood8) / 1024:.0f}",
            "error": f"{100 * first['rmse_m']:.1f} cm / {first['max_attitude_deg']:.2f}°",
        })
        for (mode, threads), group in sorted(runs.items(), key=lambda item: (item[0][0], item[0][1] or 0)):
            for run in group:
                digests.append((name, mode, threads or "default", run["digest"], run["registered_digest"],
                                run["stamps_digest"]))

    for name, text in stages.items():
        print(f"\nStage breakdown, {name}, lockstep (C++ driver through the front end and registration, embedded default threads):")
        print(shown(text), flush=True)

    memory = []
    for mode, scans, every in MEMORY_RUNS:
        log(f"memory: {mode}, {scans} scans")
        memory.append(memory_run(build_dir, mode, scans, every))
    print(memory_table(memory), flush=True)

    medians = google_benchmarks(build_dir)

    with open("/proc/loadavg") as f:
        load_after = f.read().split()[:3]
    print("\nSummary (lockstep: feed a scan as a PointCloud2 dictionary with its IMU samples, wait for its result;"
          " throughput: fed as fast as the handle takes it)")
    print(f"  {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, load average before {' '.join(load_before)},"
          f" after {' '.join(load_after)}")
    headers = [("sequence", "sequence"), ("scans", "scans"), ("lock8", "lockstep ms, 8 thr (median / p95)"),
               ("lockd", "lockstep ms, default 3 thr (median / p95)"),
               ("native", "C++ lockstep ms, 3 thr (median / p95)"), ("flood", "throughput scans/s (8 / 3 thr)"),
               ("cpu", "CPU ms/scan, 8 thr (process / engine)"), ("cores", "cores (lockstep / throughput)"),
               ("rss", "peak RSS MiB (lockstep / throughput)"), ("error", "RMSE / max attitude")]
    print("| " + " | ".join(title for _, title in headers) + " |")
    print("|" + "|".join("---" for _ in headers) + "|")
    for row in rows:
        print("| " + " | ".join(str(row[key]) for key, _ in headers) + " |")
    print(memory_table(memory))
    print("\nKernel and decoding benchmarks (median wall time per iteration):")
    for name, value in medians:
        print(f"  {name:<45} {value}")
    print("\nOutput digests (SHA-256 over every result's pose, velocities, covariances and points; then over the"
          " stamps):")
    for name, mode, threads, digest, _, stamps in digests:
        print(f"  {name:<9} {mode:<10} num_threads {str(threads):<8} {digest}  stamps {stamps[:16]}")
    for name in SEQUENCES:
        print(f"  {name}: " + digest_verdict([d for d in digests if d[0] == name]))


def digest_verdict(digests):
    """Whether the runs of one sequence gave the same output. Lockstep is the reference, and a
    throughput run must give the same; where one does not, the registered scans' digest tells
    whether the difference lies in the insert-only scans' results alone."""
    lockstep = {full for _, mode, _, full, _, _ in digests if mode == "lockstep"}
    registered = {part for _, mode, _, _, part, _ in digests if mode == "lockstep"}
    flood = [(full, part) for _, mode, _, full, part, _ in digests if mode == "throughput"]
    runs = len(digests) - len(flood)
    if len(lockstep) != 1:
        return f"lockstep NOT identical: {len(lockstep)} different digests over {runs} runs"
    text = f"lockstep identical over {runs} runs at 1, 3 and 8 threads; "
    if all(full in lockstep for full, _ in flood):
        return text + "throughput runs the same"
    if all(part in registered for _, part in flood):
        moved = sum(1 for full, _ in flood if full not in lockstep)
        return text + f"{moved} of {len(flood)} throughput runs differ only in the results of the insert-only scans"
    return text + "throughput runs differ in registered scans' results"


if __name__ == "__main__":
    main()
