"""Synthetic lidar, IMU and wheel-odometry sequences of a vehicle driving along a route through
a scene (an indoor tour of a room, a corridor and a hall; laps of a room, of an open yard or
around racks in a warehouse; down a street; out of a hall through its gate; through a door into
a hall), with ground truth: the one source of synthetic data for the tests, the demo and the benchmark."""

from .lidars import LIDARS
from .motion_sensors import MOUNTS, ImuNoise
from .sequence import Sequence, SequenceSpec, generate, write
