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

# A point cloud for add_pointcloud: a PointCloud2-shaped dict, an N x 4/5 float32 array (N > 0),
# or a list of N lists of 4 or 5 numbers; the last column is each point's time.
_Cloud = dict[str, Any] | npt.NDArray[np.float32] | list[list[_Float]]

@type_check_only
class Odometry(TypedDict):
    """The result of one scan, as recv(), try_recv() and the callback give it.

    The world frame is the base frame at initialisation; the base frame is the lidar's frame
    moved by output.base_link.from_lidar_transform; the IMU frame that of the IMU's readings.
    """

    # The time of the pose: the end of the scan's span.
    timestamp_sec: int
    timestamp_nanosec: int
    timestamp: float
    frame_id: str
    # The pose of the base frame in the world frame: metres; quaternion w, x, y, z.
    position: list[float]
    # A unit quaternion in the order w, x, y, z (ROS messages and SciPy write x, y, z, w). q and
    # -q are the same rotation; the sign is not kept continuous from one result to the next.
    orientation: list[float]
    # 6x6 row by row over position x, y, z then rotation x, y, z: the uncertainty of the IMU's
    # pose (not the base's), both blocks in world axes: the IMU origin's position (m^2) and the
    # attitude error as a small rotation about the world axes (rad^2), with their cross terms.
    pose_covariance: list[float]
    # The velocity of the base frame's origin, in the base frame, m/s.
    linear_velocity: list[float]
    # The scan's last IMU rate, in the base frame, rad/s.
    angular_velocity: list[float]
    # 6x6 row by row over linear x, y, z then angular x, y, z. Linear block: the uncertainty of
    # the IMU's velocity (m^2/s^2), in IMU axes (in base axes: R C R^T, R = R_bl R_il^T, the
    # rotations of output.base_link.from_lidar_transform and imu.from_lidar_transform). Angular
    # block: imu.covariance_gyroscope plus imu.covariance_gyroscope_bias on its diagonal, a
    # constant. The blocks between them are zero.
    twist_covariance: list[float]
    # N x 4: x, y, z (metres, lidar frame at the end of the scan) and intensity; none for the
    # scans that only build the map, whose results give the start of the run.
    points: npt.NDArray[np.float64]
    scan_id: int

class Handle:
    """Python wrapper for Ostrel handle

    One odometry pipeline. Handles alive at the same time in one process share one voxel map,
    so their results depend on each other; drop one before creating the next for independent
    runs. A handle whose thread ended on an error raises RuntimeError "Handle stopped: ..." at
    every later add_*(), recv() and try_recv(). Any number of threads may feed a handle and poll
    it with try_recv(): these calls wait for one another, each stream in the order of its calls.
    recv() waits for the next result (whichever scan's) without holding the handle, so other
    threads feed meanwhile; set_callback() and clear_callback() raise RuntimeError while a
    feeding call is inside.
    """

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
