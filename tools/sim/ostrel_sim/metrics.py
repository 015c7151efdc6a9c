"""Trajectory error of results against a sequence's ground truth."""

from dataclasses import dataclass

import numpy as np

from . import geometry


@dataclass
class TrajectoryErrors:
    scan_index: np.ndarray       # scan of each compared result
    time: np.ndarray             # seconds since the start of the sequence
    estimated: np.ndarray        # (N, 3) base positions from the results
    true: np.ndarray             # (N, 3) true base positions, same frame
    position_error: np.ndarray   # metres
    attitude_error: np.ndarray   # degrees

    def position_rmse(self):
        return float(np.sqrt(np.mean(self.position_error ** 2)))

    def max_attitude_error(self):
        return float(self.attitude_error.max())


def trajectory_errors(sequence, results, scan_ids, after=None):
    """Errors of the results stamped after `after` seconds (by default the end of the still
    start), when the base moves; `scan_ids` maps scan indices to the handle's scan numbers.

    The truth is taken at each result's own stamp, the end of its scan's span, which is the
    time of the state the result reports. The engine's world frame is the base frame at its initialisation, during the still start; the
    truth is expressed in that same frame: T_world_base(t) = T_base0⁻¹ · T_true(t), with
    T_base0 the true base pose at the start."""
    if after is None:
        after = sequence.meta["still"]
    index_of = {scan_id: j for j, scan_id in scan_ids.items()}
    first_ns = sequence.start_ns + int(after * 1e9)
    kept = sorted(((r["timestamp_sec"] * 1_000_000_000 + r["timestamp_nanosec"], r) for r in results
                   if r["timestamp_sec"] * 1_000_000_000 + r["timestamp_nanosec"] > first_ns), key=lambda p: p[0])
    stamps = np.array([stamp for stamp, _ in kept], dtype=np.int64)
    true_position, true_rotation = sequence.truth_at(stamps)
    start_position, start_rotation = sequence.truth_at([sequence.start_ns])
    r0t = start_rotation[0].T
    true_position = (true_position - start_position[0]) @ r0t.T
    true_rotation = np.einsum("ij,njk->nik", r0t, true_rotation)

    estimated = np.array([r["position"] for _, r in kept]).reshape(-1, 3)
    estimated_rotation = geometry.matrix_from_quat(np.array([r["orientation"] for _, r in kept]).reshape(-1, 4))
    relative = np.einsum("nji,njk->nik", estimated_rotation, true_rotation)
    return TrajectoryErrors(
        scan_index=np.array([index_of[r["scan_id"]] for _, r in kept], dtype=np.int64),
        time=(stamps - sequence.start_ns) / 1e9,
        estimated=estimated,
        true=true_position,
        position_error=np.linalg.norm(estimated - true_position, axis=1),
        attitude_error=np.degrees(geometry.rotation_angle(relative)),
    )


def angular_rate_error(sequence, results, after=None, step_ns=1_000_000):
    """Mean of |reported − true| over the results stamped after `after` seconds (by default the
    end of the still start), and the mean true rate, in rad/s: the base's own rate, in the base
    frame, from the truth around each result's stamp. The reported rate is a measured IMU
    sample with its noise and bias, not an estimate, so it is compared on average."""
    if after is None:
        after = sequence.meta["still"]
    first_ns = sequence.start_ns + int(after * 1e9)
    kept = [r for r in results if r["timestamp_sec"] * 1_000_000_000 + r["timestamp_nanosec"] > first_ns]
    stamps = np.array([r["timestamp_sec"] * 1_000_000_000 + r["timestamp_nanosec"] for r in kept], dtype=np.int64)
    _, before = sequence.truth_at(stamps - step_ns)
    _, later = sequence.truth_at(stamps + step_ns)
    true_rate = geometry.rotation_log(np.einsum("nji,njk->nik", before, later)) / (2 * step_ns * 1e-9)
    reported = np.array([r["angular_velocity"] for r in kept]).reshape(-1, 3)
    return (float(np.mean(np.linalg.norm(reported - true_rate, axis=1))),
            float(np.mean(np.linalg.norm(true_rate, axis=1))))


def all_finite(result):
    """Whether every number of a result dictionary is finite."""
    arrays = [result["position"], result["orientation"], result["pose_covariance"], result["linear_velocity"],
              result["angular_velocity"], result["twist_covariance"], result["points"]]
    return all(np.all(np.isfinite(np.asarray(a, dtype=float))) for a in arrays) and np.isfinite(result["timestamp"])


def linear_velocity_errors(sequence, results, frame=None, after=None, step_ns=1_000_000):
    """|reported − true| of `linear_velocity`, m/s, for each result stamped after `after` seconds
    (by default the end of the still start). The truth is the velocity of the origin of the
    results' base frame, in that frame, by central differences of the ground truth around each
    result's stamp. `frame` is that base frame as a Transform in the sequence's own base frame
    (by default the sequence's base itself): a configuration may put the base anywhere on the
    vehicle."""
    if after is None:
        after = sequence.meta["still"]
    if frame is None:
        frame = geometry.Transform()
    first_ns = sequence.start_ns + int(after * 1e9)
    kept = [r for r in results if r["timestamp_sec"] * 1_000_000_000 + r["timestamp_nanosec"] > first_ns]
    stamps = np.array([r["timestamp_sec"] * 1_000_000_000 + r["timestamp_nanosec"] for r in kept], dtype=np.int64)
    origins = []
    for shifted in (stamps - step_ns, stamps + step_ns):
        position, rotation = sequence.truth_at(shifted)
        origins.append(position + rotation @ frame.translation)
    world_velocity = (origins[1] - origins[0]) / (2 * step_ns * 1e-9)
    _, rotation = sequence.truth_at(stamps)
    frame_rotation = rotation @ frame.rotation
    true_velocity = np.einsum("nji,nj->ni", frame_rotation, world_velocity)
    reported = np.array([r["linear_velocity"] for r in kept]).reshape(-1, 3)
    return np.linalg.norm(reported - true_velocity, axis=1)
