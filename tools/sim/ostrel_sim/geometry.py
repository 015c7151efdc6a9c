"""Rotations and rigid transforms on NumPy arrays, vectorised over leading dimensions.

Quaternions are (w, x, y, z) here, as the result dictionaries give them. A rigid transform
(R, t) maps coordinates of its child frame into its parent frame: p_parent = R p_child + t."""

import numpy as np


def rot_x(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])


def rot_y(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]])


def rot_z(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def euler_zyx_matrices(roll, pitch, yaw):
    """R = Rz(yaw) Ry(pitch) Rx(roll) for arrays of angles; shape (..., 3, 3)."""
    cr, sr = np.cos(roll), np.sin(roll)
    cp, sp = np.cos(pitch), np.sin(pitch)
    cy, sy = np.cos(yaw), np.sin(yaw)
    r = np.empty(np.shape(roll) + (3, 3))
    r[..., 0, 0] = cy * cp
    r[..., 0, 1] = cy * sp * sr - sy * cr
    r[..., 0, 2] = cy * sp * cr + sy * sr
    r[..., 1, 0] = sy * cp
    r[..., 1, 1] = sy * sp * sr + cy * cr
    r[..., 1, 2] = sy * sp * cr - cy * sr
    r[..., 2, 0] = -sp
    r[..., 2, 1] = cp * sr
    r[..., 2, 2] = cp * cr
    return r


def euler_zyx_body_rates(roll, pitch, roll_rate, pitch_rate, yaw_rate):
    """Angular velocity in the body frame of R = Rz(yaw) Ry(pitch) Rx(roll) (R^T dR/dt = [w]x)."""
    cr, sr = np.cos(roll), np.sin(roll)
    cp, sp = np.cos(pitch), np.sin(pitch)
    return np.stack([roll_rate - yaw_rate * sp,
                     pitch_rate * cr + yaw_rate * sr * cp,
                     -pitch_rate * sr + yaw_rate * cr * cp], axis=-1)


def quat_from_matrix(r):
    """Unit quaternions (w, x, y, z) with w >= 0 of rotation matrices (..., 3, 3)."""
    r = np.asarray(r, dtype=float)
    m00, m11, m22 = r[..., 0, 0], r[..., 1, 1], r[..., 2, 2]
    # Four candidate magnitudes; the largest gives a well-conditioned division.
    q2 = np.stack([1.0 + m00 + m11 + m22, 1.0 + m00 - m11 - m22, 1.0 - m00 + m11 - m22, 1.0 - m00 - m11 + m22],
                  axis=-1)
    best = np.argmax(q2, axis=-1)
    s = np.sqrt(np.maximum(np.take_along_axis(q2, best[..., None], -1)[..., 0], 1e-300)) * 2.0
    d21, d12 = r[..., 2, 1], r[..., 1, 2]
    d02, d20 = r[..., 0, 2], r[..., 2, 0]
    d10, d01 = r[..., 1, 0], r[..., 0, 1]
    candidates = np.stack([
        np.stack([0.25 * s, (d21 - d12) / s, (d02 - d20) / s, (d10 - d01) / s], -1),
        np.stack([(d21 - d12) / s, 0.25 * s, (d01 + d10) / s, (d02 + d20) / s], -1),
        np.stack([(d02 - d20) / s, (d01 + d10) / s, 0.25 * s, (d12 + d21) / s], -1),
        np.stack([(d10 - d01) / s, (d02 + d20) / s, (d12 + d21) / s, 0.25 * s], -1),
    ], axis=-2)
    q = np.take_along_axis(candidates, best[..., None, None], -2)[..., 0, :]
    q /= np.linalg.norm(q, axis=-1, keepdims=True)
    return np.where(q[..., :1] < 0.0, -q, q)


def matrix_from_quat(q):
    """Rotation matrices of quaternions (w, x, y, z), normalised first; shape (..., 3, 3)."""
    q = np.asarray(q, dtype=float)
    q = q / np.linalg.norm(q, axis=-1, keepdims=True)
    w, x, y, z = q[..., 0], q[..., 1], q[..., 2], q[..., 3]
    r = np.empty(q.shape[:-1] + (3, 3))
    r[..., 0, 0] = 1 - 2 * (y * y + z * z)
    r[..., 0, 1] = 2 * (x * y - w * z)
    r[..., 0, 2] = 2 * (x * z + w * y)
    r[..., 1, 0] = 2 * (x * y + w * z)
    r[..., 1, 1] = 1 - 2 * (x * x + z * z)
    r[..., 1, 2] = 2 * (y * z - w * x)
    r[..., 2, 0] = 2 * (x * z - w * y)
    r[..., 2, 1] = 2 * (y * z + w * x)
    r[..., 2, 2] = 1 - 2 * (x * x + y * y)
    return r


def rotation_angle(r):
    """Angle in radians of rotation matrices (..., 3, 3), robust near 0 and pi."""
    r = np.asarray(r, dtype=float)
    skew = np.stack([r[..., 2, 1] - r[..., 1, 2], r[..., 0, 2] - r[..., 2, 0], r[..., 1, 0] - r[..., 0, 1]], -1)
    trace = r[..., 0, 0] + r[..., 1, 1] + r[..., 2, 2]
    return np.arctan2(0.5 * np.linalg.norm(skew, axis=-1), 0.5 * (trace - 1.0))


def rotation_log(r):
    """Rotation vectors of rotation matrices (..., 3, 3) with angles below pi."""
    angle = rotation_angle(r)
    skew = np.stack([r[..., 2, 1] - r[..., 1, 2], r[..., 0, 2] - r[..., 2, 0], r[..., 1, 0] - r[..., 0, 1]], -1)
    sin = np.sin(angle)
    scale = np.where(sin > 1e-12, angle / np.where(sin > 1e-12, 2.0 * sin, 1.0), 0.5)
    return skew * scale[..., None]


def rotation_exp(v):
    """Rotation matrices of rotation vectors (..., 3) (Rodrigues)."""
    v = np.asarray(v, dtype=float)
    angle = np.linalg.norm(v, axis=-1)
    small = angle < 1e-12
    safe = np.where(small, 1.0, angle)
    k = v / safe[..., None]
    kx = np.zeros(v.shape[:-1] + (3, 3))
    kx[..., 0, 1], kx[..., 0, 2] = -k[..., 2], k[..., 1]
    kx[..., 1, 0], kx[..., 1, 2] = k[..., 2], -k[..., 0]
    kx[..., 2, 0], kx[..., 2, 1] = -k[..., 1], k[..., 0]
    s = np.where(small, 0.0, np.sin(angle))[..., None, None]
    c = np.where(small, 0.0, 1.0 - np.cos(angle))[..., None, None]
    return np.eye(3) + s * kx + c * (kx @ kx)


class Transform:
    """A rigid transform (R, t); `compose` and `inverse` follow p_parent = R p_child + t."""

    def __init__(self, rotation=None, translation=None):
        self.rotation = np.eye(3) if rotation is None else np.asarray(rotation, dtype=float)
        self.translation = np.zeros(3) if translation is None else np.asarray(translation, dtype=float)

    def inverse(self):
        rt = self.rotation.T
        return Transform(rt, -rt @ self.translation)

    def compose(self, child):
        """self ∘ child: the transform of child's frame in self's parent frame."""
        return Transform(self.rotation @ child.rotation, self.rotation @ child.translation + self.translation)

    def to_dict(self):
        return {"rotation": self.rotation.tolist(), "translation": self.translation.tolist()}

    @classmethod
    def from_dict(cls, value):
        return cls(np.array(value["rotation"]), np.array(value["translation"]))
