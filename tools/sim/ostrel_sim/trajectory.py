"""A smooth ground-vehicle-like motion with closed-form derivatives.

The base stands still until `still` seconds, then its speed ramps up (raised cosine) to about
`speed` m/s. It drives along its heading; the heading follows turn segments whose yaw rate
is a raised-cosine bump, with an optional weave of the yaw on top. Roll, pitch, height and the
weave sway by small sums of sines that fade in with the speed ramp, so the start is truly still. Every quantity the IMU needs comes from
derivatives, not from differences of sampled poses; only the horizontal position is
integrated (Gauss-Legendre, exact to rounding for this smooth integrand)."""

from dataclasses import dataclass, field

import numpy as np

from . import geometry

_GL_NODES, _GL_WEIGHTS = np.polynomial.legendre.leggauss(6)
_GRID = 0.01  # seconds between the stored integration nodes of the horizontal position


@dataclass(frozen=True)
class Turn:
    start: float     # seconds after the start of the sequence
    duration: float  # seconds; the peak yaw rate is 2 * angle / duration
    angle: float     # radians, positive to the left


@dataclass(frozen=True)
class Sway:
    """amplitude * sin(2 pi frequency t + phase), summed over the terms."""
    terms: tuple = ()

    def value(self, t):
        out = np.zeros_like(t)
        for amplitude, frequency, phase in self.terms:
            out += amplitude * np.sin(2 * np.pi * frequency * t + phase)
        return out

    def rate(self, t):
        out = np.zeros_like(t)
        for amplitude, frequency, phase in self.terms:
            w = 2 * np.pi * frequency
            out += amplitude * w * np.cos(w * t + phase)
        return out

    def accel(self, t):
        out = np.zeros_like(t)
        for amplitude, frequency, phase in self.terms:
            w = 2 * np.pi * frequency
            out -= amplitude * w * w * np.sin(w * t + phase)
        return out


@dataclass(frozen=True)
class MotionSpec:
    start_position: tuple = (0.0, 0.0, 1.0)
    start_heading: float = 0.0
    still: float = 1.5          # seconds at rest at the start
    ramp: float = 1.5           # seconds of the speed ramp
    speed: float = 1.0          # m/s after the ramp
    speed_sway: Sway = Sway()   # relative speed variation
    turns: tuple = ()
    roll: Sway = Sway()
    pitch: Sway = Sway()
    height: Sway = Sway()
    yaw: Sway = Sway()          # a weave of the heading on top of the turns
    duration: float = 10.0


@dataclass
class MotionSample:
    position: np.ndarray          # (N, 3) base origin in the world
    rotation: np.ndarray          # (N, 3, 3) base to world
    velocity: np.ndarray          # (N, 3) world frame
    acceleration: np.ndarray      # (N, 3) world frame
    angular_velocity: np.ndarray  # (N, 3) base frame


class Trajectory:
    def __init__(self, spec: MotionSpec):
        self.spec = spec
        self._nodes = np.arange(0.0, spec.duration + 1.0 + _GRID, _GRID)
        steps = self._integrate_xy(self._nodes[:-1], self._nodes[1:])
        self._node_xy = np.concatenate([np.zeros((1, 2)), np.cumsum(steps, axis=0)]) + np.array(spec.start_position[:2])

    # --- scalar profiles: (value, first derivative, second derivative) -------------------------

    def _envelope(self, t):
        s = self.spec
        u = np.clip((t - s.still) / s.ramp, 0.0, 1.0)
        inside = (t > s.still) & (t < s.still + s.ramp)
        k = np.pi / s.ramp
        e = 0.5 - 0.5 * np.cos(np.pi * u)
        de = np.where(inside, 0.5 * k * np.sin(np.pi * u), 0.0)
        dde = np.where(inside, 0.5 * k * k * np.cos(np.pi * u), 0.0)
        return e, de, dde

    def _faded(self, sway, t):
        """sway(t) faded in by the envelope, with its two derivatives."""
        e, de, dde = self._envelope(t)
        v, dv, ddv = sway.value(t), sway.rate(t), sway.accel(t)
        return e * v, de * v + e * dv, dde * v + 2 * de * dv + e * ddv

    def _speed(self, t):
        e, de, _ = self._envelope(t)
        m = 1.0 + self.spec.speed_sway.value(t)
        dm = self.spec.speed_sway.rate(t)
        return self.spec.speed * e * m, self.spec.speed * (de * m + e * dm)

    def _heading(self, t):
        psi = np.full_like(t, self.spec.start_heading)
        rate = np.zeros_like(t)
        for turn in self.spec.turns:
            u = np.clip((t - turn.start) / turn.duration, 0.0, 1.0)
            psi += turn.angle * (u - np.sin(2 * np.pi * u) / (2 * np.pi))
            rate += turn.angle / turn.duration * (1.0 - np.cos(2 * np.pi * u))
        if self.spec.yaw.terms:
            weave, weave_rate, _ = self._faded(self.spec.yaw, t)
            psi += weave
            rate += weave_rate
        return psi, rate

    def _horizontal_velocity(self, t):
        v, _ = self._speed(t)
        psi, _ = self._heading(t)
        return np.stack([v * np.cos(psi), v * np.sin(psi)], axis=-1)

    def _integrate_xy(self, a, b):
        """Integral of the horizontal velocity from a to b (arrays of equal shape)."""
        half = 0.5 * (b - a)
        mid = 0.5 * (b + a)
        times = mid[..., None] + half[..., None] * _GL_NODES
        v = self._horizontal_velocity(times)
        return np.einsum("...kd,k->...d", v, _GL_WEIGHTS) * half[..., None]

    # --- the motion ------------------------------------------------------------------------

    def evaluate(self, t) -> MotionSample:
        t = np.asarray(t, dtype=float)
        if np.any(t < 0.0) or np.any(t > self._nodes[-1]):
            raise ValueError("time outside the trajectory")
        k = np.minimum((t / _GRID).astype(np.int64), len(self._nodes) - 2)
        xy = self._node_xy[k] + self._integrate_xy(self._nodes[k], t)

        v, dv = self._speed(t)
        psi, dpsi = self._heading(t)
        c, s = np.cos(psi), np.sin(psi)
        z, dz, ddz = self._faded(self.spec.height, t)
        roll, droll, _ = self._faded(self.spec.roll, t)
        pitch, dpitch, _ = self._faded(self.spec.pitch, t)

        position = np.column_stack([xy, self.spec.start_position[2] + z])
        velocity = np.column_stack([v * c, v * s, dz])
        acceleration = np.column_stack([dv * c - v * dpsi * s, dv * s + v * dpsi * c, ddz])
        rotation = geometry.euler_zyx_matrices(roll, pitch, psi)
        omega = geometry.euler_zyx_body_rates(roll, pitch, droll, dpitch, dpsi)
        return MotionSample(position, rotation, velocity, acceleration, omega)

    def angular_acceleration(self, t, h=1e-5):
        """Body-frame angular acceleration, by a central difference of the closed-form rate."""
        t = np.asarray(t, dtype=float)
        lo = np.maximum(t - h, 0.0)
        hi = t + h
        return (self.evaluate(hi).angular_velocity - self.evaluate(lo).angular_velocity) / (hi - lo)[:, None]
