"""One drive fed to an ostrel.Handle at the pace of live sensors, with one fault, in a process of
its own (the voxel map belongs to the process). Prints one line of JSON.

    live_run.py SEQUENCE --fault NAME [--at SECONDS] [--no-odometry] [--fast] [--log-level LEVEL]

Each message goes in at the time a live system has it: an IMU or odometry sample at its true
stamp, a cloud 2 ms after its last point. The fault changes the stamps the sensors give, or what
they give at all. A result callback notes when each result comes; the caller's wait in each
add_pointcloud() is timed too. `--no-odometry` leaves the sequence's odometry out; `--fast` feeds
in the same order without waiting (the results depend on the stamps alone, so they are those of
the live feed, without its timings); the engine logs at `--log-level` (Error by default) to
standard error."""

import argparse
import json
import threading
import time

import numpy as np

from ostrel_sim import Sequence, metrics
from ostrel_sim import faults as stretches

S = 1_000_000_000
_IDENTITY = [1.0, 0.0, 0.0, 0.0]
_ZEROS9 = [0.0] * 9
CLOUD_DELAY_S = 0.002


# name: (factor of the gyroscope's readings, factor of the points' coordinates).
DATA_FAULTS = {
    "gyroscope in °/s": (180.0 / np.pi, 1.0),
    "points in centimetres": (1.0, 100.0),
}


def scaled_points(sequence, cloud, factor):
    """The cloud with its points' coordinates multiplied by `factor`."""
    points = np.frombuffer(cloud["data"], dtype=sequence.layout).copy()
    for axis in ("x", "y", "z"):
        points[axis] *= factor
    return dict(cloud, data=points.tobytes())


def faults(at_s):
    """name: (what the fault does, and for how long in seconds: None for good, 0 for a step).
    Each is a function (kind, true_ns, true_s) -> the stamp given, or None for no message
    (ostrel_sim.faults)."""
    table = {"clean": (stretches.clean(), 0.0)}
    for length in (1.0, 2.0, 3.0, 5.0, 8.0, 9.9, 10.5, 12.0):
        table[f"lidar pause {length:g} s"] = (stretches.silence(at_s, length, ("scan",)), length)
    for length in (1.0, 1.5, 1.6, 3.0, 5.0, 9.0, 10.5, 12.0):
        table[f"IMU outage {length:g} s"] = (stretches.silence(at_s, length, ("imu",)), length)
    for count in (40, 100):
        for by in (3.0, -3.0, 0.5):
            table[f"IMU burst of {count} stamped {by:+g} s"] = (stretches.burst(at_s, count, by), 0.0)
    for by in (100.0, 5.0, -5.0):
        table[f"IMU clock alone {by:+g} s"] = (stretches.clock_step(at_s, by, ("imu",)), 0.0)
    table["lidar clock alone +5 s"] = (stretches.clock_step(at_s, 5.0, ("scan",)), 0.0)
    # A lidar pause inside an IMU outage, and one that outlasts it.
    table["lidar pause 2 s inside an IMU outage of 3 s"] = (stretches.together(
        stretches.silence(at_s, 3.0, ("imu",)), stretches.silence(at_s + 0.5, 2.0, ("scan",))), 3.0)
    table["IMU outage 2 s inside a lidar pause of 4 s"] = (stretches.together(
        stretches.silence(at_s, 4.0, ("scan",)), stretches.silence(at_s + 1.0, 2.0, ("imu",))), 4.0)
    # Readings in another unit from the start (the stamps are clean).
    for name in DATA_FAULTS:
        table[name] = (stretches.clean(), None)
    for length in (0.5, 1.0, 1.5, 2.0, 3.0, 5.0, 9.0, 12.0):
        table[f"every sensor silent {length:g} s"] = (stretches.silence(at_s, length), length)
        table[f"lidar and IMU silent {length:g} s, odometry on"] = (
            stretches.silence(at_s, length, ("scan", "imu")), length)
    for by in (100.0, 0.5, 2.0, 5.0, -25.0, -0.5, -2.0, -5.0, -15.0):
        table[f"every clock {by:+g} s"] = (stretches.clock_step(at_s, by), 0.0)
    table["odometry stops"] = (stretches.stops(at_s, "odom"), None)
    table["IMU stops"] = (stretches.stops(at_s, "imu"), None)
    # Every IMU sample arrives 12 s after its stamp, beyond the IMU's lead; the clouds on time.
    table["IMU late by 12 s throughout"] = (lambda kind, ns, t: (ns, 12.0) if kind == "imu" else ns, None)
    # With lidar.as_sync = true: a scan takes the samples at hand and waits for none.
    table["lidar pause 3 s, as_sync"] = (stretches.silence(at_s, 3.0, ("scan",)), 3.0)
    table["IMU outage 3 s, as_sync"] = (stretches.silence(at_s, 3.0, ("imu",)), 3.0)
    return table


def messages(sequence, fault, odometry=True):
    """(live time s, kind, index, stamp given ns) in the order a live system has them."""
    start = sequence.start_ns
    out = []
    for k, ns in enumerate(sequence.imu_stamp_ns):
        out.append(((int(ns) - start) / S, "imu", k, int(ns)))
    for k, ns in enumerate(sequence.odom_stamp_ns if odometry else ()):
        out.append(((int(ns) - start) / S, "odom", k, int(ns)))
    for j in range(sequence.scan_count):
        out.append(((sequence.scan_end_ns(j) - start) / S + CLOUD_DELAY_S, "scan", j, int(sequence.scan_stamp_ns[j])))
    out.sort(key=lambda m: (m[0], m[1] != "odom", m[1] != "imu"))
    given = []
    for live, kind, index, ns in out:
        # The fault's time is the sensor's (the stamp as drawn), not when the message arrives.
        true_s = (ns - start) / S
        stamp = fault(kind, ns, true_s)
        late = 0.0
        if isinstance(stamp, tuple):
            stamp, late = stamp
        if stamp is not None:
            given.append((live + late, kind, index, stamp))
    given.sort(key=lambda m: (m[0], m[1] != "odom", m[1] != "imu"))
    return given


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sequence")
    parser.add_argument("--fault", required=True)
    parser.add_argument("--at", type=float, default=8.0)
    parser.add_argument("--no-odometry", action="store_true")
    parser.add_argument("--fast", action="store_true")
    parser.add_argument("--log-level", default="Error")
    parser.add_argument("--settings", default="", help="configuration lines added to the sequence's own")
    args = parser.parse_args()

    import ostrel

    sequence = Sequence.load(args.sequence)
    fault, length = faults(args.at)[args.fault]
    config = sequence.config_text() + args.settings + f"output.terminal.log_level = {args.log_level}\n"
    if args.fault.endswith("as_sync"):
        config += "lidar.as_sync = true\n"
    import tempfile
    with tempfile.NamedTemporaryFile("w", suffix=".vimble", delete=False) as f:
        f.write(config)
    handle = ostrel.Handle(f.name)

    lock = threading.Lock()
    arrived = {}  # scan number -> (wall s, position, position's standard deviation)

    def take(result):
        now = time.monotonic()
        # The largest standard deviation of the position the result claims.
        position_covariance = np.asarray(result["pose_covariance"], dtype=float).reshape(6, 6)[:3, :3]
        sigma = float(np.sqrt(max(np.linalg.eigvalsh(0.5 * (position_covariance + position_covariance.T)).max(), 0.0)))
        kept = {k: result[k] for k in ("scan_id", "timestamp_sec", "timestamp_nanosec", "position", "orientation")}
        with lock:
            arrived[result["scan_id"]] = (now, [float(x) for x in result["position"]], sigma, kept)

    handle.set_callback(take)
    has_odometry = "odom_stamp_ns" in sequence.arrays
    covariance = np.diag(sequence.odom_variance).ravel().tolist() if has_odometry else None
    gyro_factor, point_factor = DATA_FAULTS.get(args.fault, (1.0, 1.0))
    gyro, accel = (sequence.imu_gyro * gyro_factor).tolist(), sequence.imu_accel.tolist()
    linear, angular = (sequence.odom_linear.tolist(), sequence.odom_angular.tolist()) if has_odometry else ([], [])
    fed = {}    # scan index -> (scan number, wall s when fed)
    waits = []  # wall s each add_pointcloud took
    started = time.monotonic()
    for live, kind, index, stamp in messages(sequence, fault, odometry=has_odometry and not args.no_odometry):
        delay = live - (time.monotonic() - started)
        if delay > 0 and not args.fast:
            time.sleep(delay)
        sec, nanosec = divmod(stamp, S)
        if kind == "imu":
            handle.add_imu(sec, nanosec, _IDENTITY, _ZEROS9, gyro[index], _ZEROS9, accel[index], _ZEROS9)
        elif kind == "odom":
            handle.add_odom(sec, nanosec, linear[index], angular[index], covariance)
        else:
            cloud = stretches.cloud_as_given(sequence, index, stamp)
            if point_factor != 1.0:
                cloud = scaled_points(sequence, cloud, point_factor)
            before = time.monotonic()
            scan_id = handle.add_pointcloud(cloud)
            after = time.monotonic()
            waits.append(after - before)
            fed[index] = (scan_id, before)
    ended = time.monotonic()
    # Whatever is still on its way: until nothing has come for two seconds, at most 15 s.
    quiet_since = time.monotonic()
    count = len(arrived)
    while time.monotonic() - ended < 15.0 and time.monotonic() - quiet_since < 2.0:
        time.sleep(0.05)
        with lock:
            if len(arrived) != count:
                count = len(arrived)
                quiet_since = time.monotonic()
    handle.clear_callback()

    with lock:
        results = dict(arrived)
    at_wall = started + args.at
    fault_end_wall = at_wall + (length or 0.0)
    times = sorted(entry[0] for entry in results.values())
    # The longest the caller went without a result, from the fault on (while it fed).
    marks = [at_wall] + [t for t in times if at_wall <= t <= ended] + [ended]
    blind = max(b - a for a, b in zip(marks, marks[1:]))
    latencies = {j: results[sid][0] - t for j, (sid, t) in fed.items() if sid in results}
    after_fault = [latencies[j] for j in latencies if (int(sequence.scan_stamp_ns[j]) - sequence.start_ns) / S >= args.at]
    # Against the ground truth at each scan's true end (the stamps a fault gave may be others).
    truth = {}
    if results:
        scans = sorted(j for j, (sid, _) in fed.items() if sid in results)
        true_position, _ = sequence.truth_at([sequence.scan_end_ns(j) for j in scans])
        start_position, start_rotation = sequence.truth_at([sequence.start_ns])
        true_position = (true_position - start_position[0]) @ start_rotation[0]
        truth["truth_errors"] = {str(j): float(np.linalg.norm(np.subtract(results[fed[j][0]][1], p)))
                                 for j, p in zip(scans, true_position)}
    if args.fault == "clean" and results:
        errors = metrics.trajectory_errors(sequence, [entry[3] for entry in results.values()],
                                           {j: sid for j, (sid, _) in fed.items()})
        truth |= {"rmse_m": errors.position_rmse(), "max_error_m": float(errors.position_error.max()),
                 "max_attitude_deg": errors.max_attitude_error()}
    print(json.dumps({
        **truth,
        "fault": args.fault,
        "fed": len(fed),
        "results": sum(1 for sid, _ in fed.values() if sid in results),
        "positions": {str(j): results[sid][1] for j, (sid, _) in fed.items() if sid in results},
        "position_sigmas": {str(j): results[sid][2] for j, (sid, _) in fed.items() if sid in results},
        "blind_s": blind,
        "latency_median_s": float(np.median(list(latencies.values()))) if latencies else None,
        "latency_max_after_fault_s": max(after_fault) if after_fault else None,
        "feed_wait_max_s": max(waits) if waits else 0.0,
        "first_result_after_fault_end_s":
            min((t - fault_end_wall for t in times if t >= fault_end_wall), default=None) if length is not None else None,
    }))


if __name__ == "__main__":
    main()
