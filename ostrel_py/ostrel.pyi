"""Type stub of the extension module `ostrel` (ostrel.abi3.so), for editors and type checkers.

Units and frames are those of the docstrings (help(ostrel.Handle)).
"""

import os
from collections.abc import Callable, Sequence
from typing import Any, Final, SupportsFloat, SupportsIndex, TypedDict, type_check_only

import numpy as np
import numpy.typing as npt

__version__: Final[str]

# An integer (NumPy integers too) and a number read as a float (ints and NumPy scalars too).
_Int = SupportsIndex
_Float = SupportsFloat | SupportsIndex

# A point cloud for add_pointcloud: a PointCloud2-shaped dict, an N x 3/4/5 float32 array, or
# a list of N lists of 3, 4 or 5 numbers.
_Cloud = dict[str, Any] | npt.NDArray[np.float32] | list[list[_Float]]

@type_check_only
class Odometry(TypedDict):
    """The result of one scan, as recv(), try_recv() and the callback give it."""

    timestamp_sec: int
    timestamp_nanosec: int
    timestamp: float
    frame_id: str
    position: list[float]
    # A quaternion in the order w, x, y, z (ROS messages and SciPy write x, y, z, w).
    orientation: list[float]
    pose_covariance: list[float]
    linear_velocity: list[float]
    angular_velocity: list[float]
    twist_covariance: list[float]
    points: npt.NDArray[np.float64]
    scan_id: int

class Handle:
    """Python wrapper for Ostrel handle"""

    def __init__(
        self,
        config_path: str | os.PathLike[str] | None = None,
        device_specific_pointcloud2: bool | np.bool_ = True,
    ) -> None: ...
    def set_callback(self, callback: Callable[[Odometry], object] | None) -> None: ...
    def clear_callback(self) -> None: ...
    def add_imu(
        self,
        timestamp_sec: _Int,
        timestamp_nanosec: _Int,
        orientation: Sequence[_Float],  # w, x, y, z
        orientation_covariance: Sequence[_Float],
        angular_velocity: Sequence[_Float],
        angular_velocity_covariance: Sequence[_Float],
        linear_acceleration: Sequence[_Float],
        linear_acceleration_covariance: Sequence[_Float],
    ) -> None: ...
    def add_imu_ros(self, imu: Any) -> None: ...
    def add_odom(
        self,
        timestamp_sec: _Int,
        timestamp_nanosec: _Int,
        twist_linear: Sequence[_Float],
        twist_angular: Sequence[_Float],
        twist_covariance: Sequence[_Float],
    ) -> None: ...
    def add_odom_ros(self, odom: Any) -> None: ...
    def add_pointcloud(
        self,
        cloud: _Cloud,
        timestamp_sec: _Int | None = None,
        timestamp_nanosec: _Int | None = None,
    ) -> int: ...
    def add_pointcloud2_ros(self, cloud: Any) -> int: ...
    def try_recv(self) -> Odometry | None: ...
    def recv(self) -> Odometry: ...
    @staticmethod
    def version() -> str: ...
