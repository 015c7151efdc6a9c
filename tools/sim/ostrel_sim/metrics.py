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
    """Errors of the results of scans that end after `after` seconds (by default the end of the
    still start), when the base moves.

    A result's pose is the state at the end of its scan (the last point's capture time: the
    deskew carries the state there), so the truth is taken at that time. The engine's world
    frame is the base frame at its initialisation, during the still start; the truth is
    expressed in that same frame: T_world_base(t) = T_base0⁻¹ · T_true(t), with T_base0 the
    true base pose at the start."""
    if after is None:
        after = sequence.meta["still"]
    index_of = {scan_id: j for j, scan_id in scan_ids.items()}
    pairs = [(index_of[r["scan_id"]], r) for r in results if r["scan_id"] in index_of]
    pairs = [(j, r) for j, r in pairs if (sequence.scan_end_ns(j) - sequence.start_ns) / 1e9 > after]
    pairs.sort(key=lambda pair: pair[0])
    scans = np.array([j for j, _ in pairs], dtype=np.int64)
    ends = np.array([sequence.scan_end_ns(j) for j in scans], dtype=np.int64)
    true_position, true_rotation = sequence.truth_at(ends)
    start_position, start_rotation = sequence.truth_at([sequence.start_ns])
    r0t = start_rotation[0].T
    true_position = (true_position - start_position[0]) @ r0t.T
    true_rotation = np.einsum("ij,njk->nik", r0t, true_rotation)

    estimated = np.array([r["position"] for _, r in pairs]).reshape(-1, 3)
    estimated_rotation = geometry.matrix_from_quat(np.array([r["orientation"] for _, r in pairs]).reshape(-1, 4))
    relative = np.einsum("nji,njk->nik", estimated_rotation, true_rotation)
    return TrajectoryErrors(
        scan_index=scans,
        time=(ends - sequence.start_ns) / 1e9,
        estimated=estimated,
        true=true_position,
        position_error=np.linalg.norm(estimated - true_position, axis=1),
        attitude_error=np.degrees(geometry.rotation_angle(relative)),
    )


def all_finite(result):
    """Whether every number of a result dictionary is finite."""
    arrays = [result["position"], result["orientation"], result["pose_covariance"], result["linear_velocity"],
              result["angular_velocity"], result["twist_covariance"], result["points"]]
    return all(np.all(np.isfinite(np.asarray(a, dtype=float))) for a in arrays) and np.isfinite(result["timestamp"])
