"""One replay of a sequence file through an ostrel.Handle, in a process of its own (the worker
pool's size and the voxel map belong to the process). Prints one line of JSON.

    replay_run.py SEQUENCE --mode lockstep|throughput [--threads N]

lockstep: each scan is fed as a PointCloud2 dictionary after its IMU samples, then its result
is awaited; the latency runs from handing over the cloud to the result callback. throughput:
everything is fed as fast as the handle takes it, and a consumer thread digests the results
as they come. Each result is digested and dropped at once, so the peak memory is the engine's
and one result's, not the run's."""

import argparse
import json
import os
import resource
import sys
import tempfile
import threading
import time

from ostrel_sim import Sequence, metrics, replay



def memory_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Outputs:
    """The digest of the results and the poses kept for the trajectory error."""

    def __init__(self):
        self.digest = replay.Digest()
        # Without the insert-only scans: the registered scans' results alone (see
        # replay_bench.py).
        self.registered_digest = replay.Digest()
        self.poses = []
        # CPU seconds spent digesting and keeping results: the replay's own work.
        self.cpu_s = 0.0

    def add(self, result):
        started = time.thread_time()
        self._add(result)
        self.cpu_s += time.thread_time() - started

    def _add(self, result):
        self.digest.add(result)
        if len(self.poses) >= replay.INSERT_ONLY_SCANS:
            self.registered_digest.add(result)
        self.poses.append({k: result[k] for k in ("scan_id", "timestamp_sec", "timestamp_nanosec", "position",
                                                  "orientation")})


def lockstep(handle, sequence, outputs):
    run = replay.Lockstep(handle, sequence)
    for _, result in run:
        outputs.add(result)
    return run.feeder, run.results


def throughput(handle, sequence, outputs):
    results = replay.ResultQueue(handle)
    feeder = replay.Feeder(handle, sequence)

    def consume():
        for _ in range(sequence.scan_count):
            result = results.get(timeout=120.0)
            if result is None:
                return
            outputs.add(result)

    consumer = threading.Thread(target=consume)
    consumer.start()
    feeder.feed_all()
    consumer.join()
    return feeder, results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sequence")
    parser.add_argument("--mode", choices=["lockstep", "throughput"], required=True)
    parser.add_argument("--threads", type=int, help="parallelism.num_threads (default: the embedded default's)")
    args = parser.parse_args()

    import ostrel

    sequence = Sequence.load(args.sequence)
    config = sequence.config_text() + "output.terminal.log_level = Error\n"
    if args.threads is not None:
        config += f"parallelism.num_threads = {args.threads}\n"
    with tempfile.NamedTemporaryFile("w", suffix=".vimble", delete=False) as f:
        f.write(config)
    baseline_kib = memory_kib("VmRSS")
    handle = ostrel.Handle(f.name)
    os.unlink(f.name)

    outputs = Outputs()
    cpu0, wall0 = cpu_seconds(), time.perf_counter()
    feeder, results = (lockstep if args.mode == "lockstep" else throughput)(handle, sequence, outputs)
    cpu = cpu_seconds() - cpu0
    wall = max(results.arrivals.values()) - wall0
    scan_ids = feeder.scan_ids
    latencies = [1e3 * (results.arrivals[scan_ids[j]] - feeder.fed_at[j]) for j in sorted(scan_ids)]
    errors = metrics.trajectory_errors(sequence, outputs.poses, scan_ids)
    print(json.dumps({
        "mode": args.mode,
        "threads": args.threads,
        "scans": sequence.scan_count,
        "points": int(sequence.meta["width"] * sequence.meta["height"]),
        "results": len(outputs.poses),
        # The first scans are only inserted into the map; their results give the run's start.
        "latency_ms": latencies[replay.INSERT_ONLY_SCANS:] if args.mode == "lockstep" else [],
        "wall_s": wall,
        "cpu_s": cpu,
        # What the replay itself spent of it: drawing the clouds into dictionaries and
        # digesting the results.
        "replay_cpu_s": feeder.drawing_cpu_s + outputs.cpu_s,
        "baseline_rss_kib": baseline_kib,
        "peak_rss_kib": memory_kib("VmHWM"),
        "digest": outputs.digest.hexdigest(),
        "registered_digest": outputs.registered_digest.hexdigest(),
        "stamps_digest": outputs.digest.stamps_hexdigest(),
        "rmse_m": errors.position_rmse(),
        "max_attitude_deg": errors.max_attitude_error(),
    }))


if __name__ == "__main__":
    sys.exit(main())
