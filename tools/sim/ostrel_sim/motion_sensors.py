"""IMU and wheel-odometry readings of a trajectory, and the mounting of the sensors on the base.

Frames: W the world (z up, gravity -9.81 m/s² along z), B the base that the trajectory moves,
L the lidar, mounted on the base at `base_to_lidar` (p_B = R p_L + t, the configuration's
output.base_link.from_lidar_transform), and I the IMU, at `lidar_to_imu` from the lidar
(p_I = R p_L + t, the configuration's imu.from_lidar_transform)."""

from dataclasses import dataclass

import numpy as np

from .geometry import Transform, rot_x, rot_y, rot_z

GRAVITY = 9.81


@dataclass(frozen=True)
class Mount:
    base_to_lidar: Transform
    lidar_to_imu: Transform

    @property
    def base_to_imu(self):
        """The IMU's pose in the base frame."""
        return self.base_to_lidar.compose(self.lidar_to_imu.inverse())


MOUNTS = {
    # The lidar is the base; the IMU sits turned half a turn about z, as in the embedded default
    # configuration.
    "default": Mount(Transform(), Transform(np.diag([-1.0, -1.0, 1.0]), [-0.006253, 0.011775, 0.028535])),
    # The lidar rides 45 cm above and 25 cm ahead of the base, pitched 8° down; the IMU lies on
    # its side, turned 30° about its own z. Neither rotation is a half turn, so each differs
    # from its inverse.
    "rotated": Mount(Transform(rot_y(np.radians(8.0)), [0.25, 0.0, 0.45]),
                     Transform(rot_x(np.pi / 2) @ rot_z(np.pi / 6), [0.045, -0.085, -0.06])),
}


@dataclass(frozen=True)
class ImuNoise:
    gyro_noise: float = 0.002   # rad/s, standard deviation of one sample
    accel_noise: float = 0.02   # m/s², standard deviation of one sample
    gyro_bias: float = 0.003    # rad/s, standard deviation of each constant bias component
    accel_bias: float = 0.03    # m/s², standard deviation of each constant bias component


def imu_readings(trajectory, mount, times, noise, rng):
    """Angular velocity and specific force in the IMU frame at `times` (seconds), with white
    noise and constant biases drawn from `rng`. The specific force is a - g: at rest a level
    IMU reads +9.81 along its z."""
    motion = trajectory.evaluate(times)
    base_to_imu = mount.base_to_imu
    imu_from_base = base_to_imu.rotation.T
    gyro = motion.angular_velocity @ imu_from_base.T
    # The IMU's lever arm r on the base: a_I = a_B + R (alpha x r + omega x (omega x r)).
    r = base_to_imu.translation
    omega = motion.angular_velocity
    alpha = trajectory.angular_acceleration(times)
    lever = np.cross(alpha, r) + np.cross(omega, np.cross(omega, r))
    accel_world = motion.acceleration + np.einsum("nij,nj->ni", motion.rotation, lever)
    specific_world = accel_world - np.array([0.0, 0.0, -GRAVITY])
    imu_to_world = np.einsum("nij,jk->nik", motion.rotation, base_to_imu.rotation)
    specific = np.einsum("nji,nj->ni", imu_to_world, specific_world)

    gyro_bias = rng.normal(0.0, noise.gyro_bias, 3)
    accel_bias = rng.normal(0.0, noise.accel_bias, 3)
    gyro = gyro + gyro_bias + rng.normal(0.0, noise.gyro_noise, gyro.shape)
    specific = specific + accel_bias + rng.normal(0.0, noise.accel_noise, specific.shape)
    return gyro, specific


def odometry_readings(trajectory, times, rng, linear_noise=0.02, angular_noise=0.01):
    """Body twist of the base (linear velocity of its origin and angular velocity, both in the
    base frame) with white noise, and the per-axis variances to report with it."""
    motion = trajectory.evaluate(times)
    linear = np.einsum("nji,nj->ni", motion.rotation, motion.velocity)
    linear = linear + rng.normal(0.0, linear_noise, linear.shape)
    angular = motion.angular_velocity + rng.normal(0.0, angular_noise, linear.shape)
    variances = np.array([linear_noise ** 2] * 3 + [angular_noise ** 2] * 3)
    return linear, angular, variances
