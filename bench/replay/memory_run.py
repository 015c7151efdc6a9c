"""The memory of one handle fed a long stream, in a process of its own. Prints one line of JSON.

    memory_run.py --mode lockstep|fast --scans N [--every K]

The stream: a 32 × 512 lidar (16,384 points, 0.5 MB a cloud) at 10 Hz with its IMU at 200 Hz,
standing still: the still start of a synthetic drive, repeated with later stamps, so that a
stream of any length costs nothing to draw and the map stays the same size. What grows with the
stream is what the handle holds of it.

lockstep: each scan goes in after its IMU samples, and its result is awaited before the next.
fast: everything goes in as fast as the handle takes it, as a reader of a recording does; a
callback takes the results. Every K scans fed, the process's resident size is noted; at the end,
its peak, and its size once every result is in and the backlog has drained."""

import argparse
import json
import os
import queue
import sys
import tempfile
import time

from ostrel_sim import SequenceSpec, generate

# Scans of the still start that the stream repeats, and its period.
LOOP_SCANS = 8
LOOP_NS = 800_000_000
_ZEROS9 = [0.0] * 9
_IDENTITY = [1.0, 0.0, 0.0, 0.0]


def memory_mib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class StillStream:
    """Scan i of the stream is scan i mod LOOP_SCANS of the still start, its stamps and those of
    its IMU samples moved on by whole loops."""

    def __init__(self):
        self.sequence = generate(SequenceSpec(lidar="ouster32", duration=1.6, seed=0))
        seq = self.sequence
        self.first_ns = int(seq.scan_stamp_ns[0])
        loop_end = self.first_ns + LOOP_NS
        # The samples before the first scan once (the filter starts from them), then those of the
        # loop.
        before = seq.imu_stamp_ns < self.first_ns
        loop = (seq.imu_stamp_ns >= self.first_ns) & (seq.imu_stamp_ns < loop_end)
        self.before_ns = [int(ns) for ns in seq.imu_stamp_ns[before]]
        self.loop_ns = [int(ns) for ns in seq.imu_stamp_ns[loop]]
        self.gyro = seq.imu_gyro[before].tolist() + seq.imu_gyro[loop].tolist()
        self.accel = seq.imu_accel[before].tolist() + seq.imu_accel[loop].tolist()
        self.clouds = [seq.cloud_dict(j) for j in range(LOOP_SCANS)]
        self.scan_end_ns = [int(seq.scan_stamp_ns[j] + seq.scan_last_ns[j]) for j in range(LOOP_SCANS)]
        self.next_imu = 0

    def imu_sample(self, k):
        """Sample k of the stream: its stamp (ns) and its index in the readings."""
        if k < len(self.before_ns):
            return self.before_ns[k], k
        k -= len(self.before_ns)
        loop, m = divmod(k, len(self.loop_ns))
        return self.loop_ns[m] + loop * LOOP_NS, len(self.before_ns) + m

    def feed_scan(self, handle, i):
        """Feeds the IMU samples up to the first beyond scan i's end, then scan i."""
        j, loop = i % LOOP_SCANS, i // LOOP_SCANS
        end_ns = self.scan_end_ns[j] + loop * LOOP_NS
        while self.next_imu == 0 or self.imu_sample(self.next_imu - 1)[0] <= end_ns:
            stamp_ns, m = self.imu_sample(self.next_imu)
            sec, nanosec = divmod(stamp_ns, 1_000_000_000)
            handle.add_imu(sec, nanosec, _IDENTITY, _ZEROS9, self.gyro[m], _ZEROS9, self.accel[m], _ZEROS9)
            self.next_imu += 1
        cloud = dict(self.clouds[j])
        sec, nanosec = divmod(int(self.sequence.scan_stamp_ns[j]) + loop * LOOP_NS, 1_000_000_000)
        cloud["header"] = {"stamp": {"sec": sec, "nanosec": nanosec}, "frame_id": "lidar"}
        return handle.add_pointcloud(cloud)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["lockstep", "fast"], required=True)
    parser.add_argument("--scans", type=int, required=True)
    parser.add_argument("--every", type=int, default=1000)
    args = parser.parse_args()

    import ostrel

    stream = StillStream()
    config = stream.sequence.config_text() + "output.terminal.log_level = Error\n"
    with tempfile.NamedTemporaryFile("w", suffix=".vimble", delete=False) as f:
        f.write(config)
    baseline = memory_mib("VmRSS")
    handle = ostrel.Handle(f.name)
    os.unlink(f.name)

    results = queue.Queue()
    handle.set_callback(lambda result: results.put(result["scan_id"]))
    started = time.perf_counter()
    samples = []
    last = None
    for i in range(args.scans):
        last = stream.feed_scan(handle, i)
        if args.mode == "lockstep":
            if results.get(timeout=60) != last:
                raise SystemExit(f"scan {i}: the result of another scan came")
        if (i + 1) % args.every == 0:
            samples.append({"scans": i + 1, "rss_mib": memory_mib("VmRSS"), "peak_mib": memory_mib("VmHWM")})
    fed_s = time.perf_counter() - started
    while args.mode == "fast" and results.get(timeout=120) != last:
        pass
    done_s = time.perf_counter() - started
    print(json.dumps({
        "mode": args.mode,
        "scans": args.scans,
        "fed_s": fed_s,
        "done_s": done_s,
        "baseline_mib": baseline,
        "peak_mib": memory_mib("VmHWM"),
        "samples": samples,
        # Once the last result is in: what the process keeps of the stream's peak.
        "drained_rss_mib": memory_mib("VmRSS"),
    }))


if __name__ == "__main__":
    sys.exit(main())
