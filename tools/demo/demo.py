"""make demo: ostrel doing its job on a synthetic drive.

Draws a drive through a room, a corridor and a hall (about 50 m in 56 s, yaw rates up to
1 rad/s) seen by a 64 × 1024 spinning lidar with its IMU, feeds it to an ostrel.Handle scan by
scan (each scan is drawn just before it is fed; the time per scan counts from handing the
cloud over to receiving its result), then prints the trajectory error and the time per scan
and writes BUILD/demo/trajectory.png and BUILD/demo/poses.csv."""

import argparse
import csv
import os
import pathlib
import statistics
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "sim"))

from ostrel_sim import SequenceSpec, metrics, replay  # noqa: E402
from ostrel_sim.routes import TOUR_DURATION  # noqa: E402
from ostrel_sim.scene import indoor_scene  # noqa: E402
from ostrel_sim.sequence import Generator, Sequence  # noqa: E402

class Progress:
    def __init__(self, total, stream=sys.stderr):
        self.total = total
        self.stream = stream
        self.tty = stream.isatty()
        self.shown = -1

    def update(self, done, text):
        if self.tty:
            filled = int(30 * done / self.total)
            self.stream.write(f"\r[{'#' * filled}{'.' * (30 - filled)}] {done}/{self.total} scans  {text}  ")
            if done == self.total:
                self.stream.write("\n")
        elif 10 * done // self.total != self.shown:
            self.shown = 10 * done // self.total
            self.stream.write(f"{done}/{self.total} scans  {text}\n")
        self.stream.flush()


def write_csv(path, errors, results_by_scan):
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["scan", "time_s", "stamp_sec", "stamp_nanosec", "x", "y", "z", "qw", "qx", "qy", "qz",
                      "true_x", "true_y", "true_z", "position_error_m", "attitude_error_deg"])
        for k, j in enumerate(errors.scan_index):
            r = results_by_scan[j]
            out.writerow([int(j), f"{errors.time[k]:.6f}", r["timestamp_sec"], r["timestamp_nanosec"],
                          *(f"{v:.6f}" for v in r["position"]), *(f"{v:.8f}" for v in r["orientation"]),
                          *(f"{v:.6f}" for v in errors.true[k]), f"{errors.position_error[k]:.6f}",
                          f"{errors.attitude_error[k]:.4f}"])


def write_plot(path, sequence, errors):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Polygon

    position0, rotation0 = sequence.truth_at([sequence.start_ns])
    to_start = rotation0[0].T  # the scene in the frame the estimates are given in

    def outline(box):
        corners = np.array([[box.lo[0], box.lo[1], 0], [box.hi[0], box.lo[1], 0], [box.hi[0], box.hi[1], 0],
                            [box.lo[0], box.hi[1], 0]])
        return ((corners - position0[0]) @ to_start.T)[:, :2]

    figure, (top, error) = plt.subplots(2, 1, figsize=(12, 7), gridspec_kw={"height_ratios": [3, 2]},
                                        constrained_layout=True)
    scene = indoor_scene()
    for room in scene.rooms:
        top.add_patch(Polygon(outline(room), closed=True, fill=True, facecolor="#f4f4f4", edgecolor="#999999"))
    for block in scene.blocks:
        top.add_patch(Polygon(outline(block), closed=True, fill=True, facecolor="#c8c8c8", edgecolor="#777777"))
    top.plot(errors.true[:, 0], errors.true[:, 1], color="black", linewidth=2.5, label="true path")
    top.plot(errors.estimated[:, 0], errors.estimated[:, 1], color="tab:red", linewidth=1.2, label="ostrel")
    top.plot(*errors.true[0, :2], marker="o", linestyle="", color="black", label="start")
    top.set_aspect("equal")
    top.set_xlabel("x (m)")
    top.set_ylabel("y (m)")
    top.set_title("Top view, in the frame of the base at the start")
    top.legend(loc="upper left")
    error.plot(errors.time, 100 * errors.position_error, color="tab:red", label="position error (cm)")
    error.set_xlabel("time (s)")
    error.set_ylabel("position error (cm)", color="tab:red")
    attitude = error.twinx()
    attitude.plot(errors.time, errors.attitude_error, color="tab:blue", linewidth=0.8)
    attitude.set_ylabel("attitude error (°)", color="tab:blue")
    error.set_title("Error over time")
    figure.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(ROOT / "build"))
    parser.add_argument("--duration", type=float, default=TOUR_DURATION, help="seconds of the drive")
    args = parser.parse_args()
    build_dir = pathlib.Path(args.build_dir).resolve()
    out_dir = build_dir / "demo"
    out_dir.mkdir(parents=True, exist_ok=True)
    sys.path.insert(0, str(build_dir / "ostrel_py"))
    import ostrel

    generator = Generator(SequenceSpec(lidar="ouster64", mount="default", duration=args.duration, seed=0))
    sequence = Sequence(generator.meta(), generator.small_arrays())
    print(f"ostrel {ostrel.__version__}: a {args.duration:g} s drive, {generator.scan_count()} scans of "
          f"{generator.lidar.points_per_scan} points (64 × 1024 lidar) and {len(sequence.imu_stamp_ns)} IMU samples")

    # The embedded default configuration, at its log level: a clean drive prints no warning.
    handle = ostrel.Handle()
    # Each scan is drawn just before it goes in, so the sequence never sits in memory whole.
    run = replay.Lockstep(handle, sequence, cloud_data=lambda index: generator.scan(index).tobytes())
    progress = Progress(generator.scan_count())
    results_by_scan, latencies = {}, []
    started = time.perf_counter()
    for index, result in run:
        results_by_scan[index] = {k: result[k] for k in ("scan_id", "timestamp_sec", "timestamp_nanosec",
                                                          "position", "orientation")}
        if index >= replay.INSERT_ONLY_SCANS:
            latencies.append(1e3 * (run.results.arrivals[result["scan_id"]] - run.feeder.fed_at[index]))
        progress.update(index + 1, f"{statistics.median(latencies):.1f} ms/scan" if latencies else "")
    elapsed = time.perf_counter() - started

    scan_ids = run.feeder.scan_ids
    errors = metrics.trajectory_errors(sequence, list(results_by_scan.values()), scan_ids)
    travelled = float(np.sum(np.linalg.norm(np.diff(errors.true, axis=0), axis=1)))
    csv_path, png_path = out_dir / "poses.csv", out_dir / "trajectory.png"
    write_csv(csv_path, errors, results_by_scan)
    write_plot(png_path, sequence, errors)

    print(f"\nTrajectory error over {travelled:.1f} m of driving ({len(errors.time)} scans after the still start):")
    print(f"  position RMSE {100 * errors.position_rmse():.1f} cm, largest {100 * errors.position_error.max():.1f} cm,"
          f" at the end {100 * errors.position_error[-1]:.1f} cm")
    print(f"  attitude error: largest {errors.max_attitude_error():.2f}°,"
          f" mean {float(np.mean(errors.attitude_error)):.2f}°")
    print(f"Time per scan (cloud in to result out): median {statistics.median(latencies):.1f} ms,"
          f" 95th percentile {float(np.percentile(latencies, 95)):.1f} ms,"
          f" {os.cpu_count()} cores; whole run {elapsed:.1f} s including drawing the scans")
    print(f"Wrote {png_path.relative_to(ROOT) if png_path.is_relative_to(ROOT) else png_path}"
          f" and {csv_path.relative_to(ROOT) if csv_path.is_relative_to(ROOT) else csv_path}")


if __name__ == "__main__":
    main()
