"""Synthetic lidar, IMU and wheel-odometry sequences of a vehicle driving through an indoor
scene, with ground truth: the one source of synthetic data for the tests, the demo and the
benchmark."""

from .lidars import LIDARS
from .motion_sensors import MOUNTS, ImuNoise
from .sequence import Sequence, SequenceSpec, generate, write
