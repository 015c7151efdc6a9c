"""What a refused argument tells the caller: which argument (or which key or attribute inside
it), what was given and what was expected, through the methods users call."""

import numpy as np
import pytest

import ostrel
from ostrel_testkit import (Header, Imu, Odometry, PointCloud2, PointField, Quaternion, Twist, TwistWithCovariance,
                            Vector3, ouster_cloud_dict)

ZEROS9 = [0.0] * 9
RANGE_S = "Expected whole seconds from -2147483648 to 2147483647."
RANGE_NS = "expected nanoseconds from 0 to 999999999"
SPLIT = ("whole seconds belong in the seconds (divmod(stamp_ns, 1_000_000_000) splits a stamp in nanoseconds into "
         "both)")
COVARIANCE_3 = "the 3x3 covariance as 9 values, row by row"
COVARIANCE_6 = "the 6x6 covariance as 36 values, row by row over linear x, y, z and angular x, y, z"
COLUMNS = "Array must have 4 or 5 columns: [x, y, z, t] or [x, y, z, intensity, t]"


def imu(h, sec=0, nanosec=0, **changes):
    args = dict(orientation=[1.0, 0.0, 0.0, 0.0], orientation_covariance=ZEROS9, angular_velocity=[0.0] * 3,
                angular_velocity_covariance=ZEROS9, linear_acceleration=[0.0, 0.0, 9.81],
                linear_acceleration_covariance=ZEROS9)
    args.update(changes)
    h.add_imu(sec, nanosec, **args)


def odom(h, sec=0, nanosec=0, **changes):
    args = dict(twist_linear=[0.0] * 3, twist_angular=[0.0] * 3, twist_covariance=[0.0] * 36)
    args.update(changes)
    h.add_odom(sec, nanosec, **args)


def ros_imu(header=None, **covariances):
    return Imu(header or Header(0, 0, "imu"), Quaternion(), Vector3(), Vector3(0.0, 0.0, 9.81), **covariances)


def ros_odom(angular=None):
    return Odometry(Header(0, 0, "odom"), TwistWithCovariance(Twist(Vector3(), angular or Vector3()), [0.0] * 36))


def ros_cloud(sec):
    cloud = ouster_cloud_dict([(1.0, 2.0, 3.0, 4.0, 5)], 0, 0)
    fields = [PointField(f["name"], f["offset"], f["datatype"]) for f in cloud["fields"]]
    return PointCloud2(Header(sec, 0, "os_lidar"), 1, 1, fields, False, 20, 20, cloud["data"], True)


def cloud_dict(sec=0, nanosec=0):
    return ouster_cloud_dict([(1.0, 2.0, 3.0, 4.0, 5)], sec, nanosec)


POINTS = np.zeros((2, 4), dtype=np.float32)

# The call, the exception it raises and its whole message.
REFUSALS = {
    "seconds in milliseconds": (
        lambda h: imu(h, sec=1_700_000_000_123), OverflowError,
        f"timestamp_sec 1700000000123 is out of range: is it in milliseconds? {RANGE_S}"),
    "seconds in microseconds": (
        lambda h: odom(h, sec=1_700_000_000_123_456), OverflowError,
        f"timestamp_sec 1700000000123456 is out of range: is it in microseconds? {RANGE_S}"),
    "seconds in nanoseconds": (
        lambda h: h.add_pointcloud(POINTS, 1_700_000_000_123_456_789, 0), OverflowError,
        f"timestamp_sec 1700000000123456789 is out of range: is it in nanoseconds? {RANGE_S}"),
    "seconds beyond any unit": (
        lambda h: h.add_pointcloud(POINTS, 10 ** 30, 0), OverflowError,
        "timestamp_sec 100000000000000000000000… (31 digits) is out of range: expected whole seconds from "
        "-2147483648 to 2147483647."),
    "seconds as a float": (
        lambda h: imu(h, sec=1_700_000_000.5), TypeError,
        "argument 'timestamp_sec': 'float' object cannot be converted to 'int'"),
    "negative nanoseconds": (
        lambda h: imu(h, nanosec=-1), OverflowError, f"timestamp_nanosec -1 is out of range: {RANGE_NS}"),
    "nanoseconds of 2^63": (
        lambda h: odom(h, nanosec=2 ** 63), ValueError,
        f"timestamp_nanosec must be below 1000000000 (got 9223372036854775808): {SPLIT}"),
    "nanoseconds far beyond 64 bits": (
        lambda h: h.add_pointcloud(POINTS, 0, -10 ** 400), OverflowError,
        f"timestamp_nanosec -100000000000000000000000… (401 digits) is out of range: {RANGE_NS}"),
    "a whole stamp as nanoseconds": (
        lambda h: imu(h, nanosec=1_700_000_000_123_456_789), ValueError,
        f"timestamp_nanosec must be below 1000000000 (got 1700000000123456789): {SPLIT}"),
    "3x3 covariance": (
        lambda h: imu(h, orientation_covariance=np.eye(3)), ValueError,
        f"expected a sequence of length 9 (got 3) for orientation_covariance: {COVARIANCE_3}"),
    "3x3 covariance as nested lists": (
        lambda h: imu(h, linear_acceleration_covariance=np.eye(3).tolist()), ValueError,
        f"expected a sequence of length 9 (got 3) for linear_acceleration_covariance: {COVARIANCE_3}"),
    "6x6 odometry covariance": (
        lambda h: odom(h, twist_covariance=np.eye(6)), ValueError,
        f"expected a sequence of length 36 (got 6) for twist_covariance: {COVARIANCE_6}"),
    "quaternion of 3": (
        lambda h: imu(h, orientation=[0.0, 0.0, 0.0]), ValueError,
        "expected a sequence of length 4 (got 3) for orientation: the orientation quaternion w, x, y, z"),
    "rate of 2": (
        lambda h: odom(h, twist_angular=[0.0, 0.0]), ValueError,
        "expected a sequence of length 3 (got 2) for twist_angular: x, y, z in rad/s"),
    "dict nanoseconds as a float": (
        lambda h: h.add_pointcloud(cloud_dict(nanosec=0.5)), TypeError,
        "header.stamp.nanosec: 'float' object cannot be converted to 'int'"),
    "dict seconds in milliseconds": (
        lambda h: h.add_pointcloud(cloud_dict(sec=1_700_000_000_123)), OverflowError,
        f"header.stamp.sec 1700000000123 is out of range: is it in milliseconds? {RANGE_S}"),
    "dict negative nanoseconds": (
        lambda h: h.add_pointcloud(cloud_dict(nanosec=-1)), OverflowError,
        f"header.stamp.nanosec -1 is out of range: {RANGE_NS}"),
    "array of 6 columns": (
        lambda h: h.add_pointcloud(np.zeros((10, 6), dtype=np.float32), 0, 0), ValueError,
        f"{COLUMNS} (got 6 columns)"),
    "ROS cloud seconds in milliseconds": (
        lambda h: h.add_pointcloud2_ros(ros_cloud(1_700_000_000_123)), OverflowError,
        f"header.stamp.sec 1700000000123 is out of range: is it in milliseconds? {RANGE_S}"),
    "ROS IMU covariance of 3": (
        lambda h: h.add_imu_ros(ros_imu(angular_velocity_covariance=[0.0] * 3)), ValueError,
        f"angular_velocity_covariance must have 9 elements (got 3): {COVARIANCE_3}"),
    "ROS IMU frame id": (
        lambda h: h.add_imu_ros(ros_imu(Header(0, 0, 7))), TypeError,
        "header.frame_id: 'int' object cannot be converted to 'str'"),
    "ROS odometry rate as text": (
        lambda h: h.add_odom_ros(ros_odom(Vector3("fast", 0.0, 0.0))), TypeError,
        "twist.twist.angular.x: 'str' object cannot be converted to 'float'"),
    "callback that cannot be called": (
        lambda h: h.set_callback(5), ValueError, "callback must be callable or None (got int)"),
}


@pytest.fixture(scope="module")
def handle():
    return ostrel.Handle()


@pytest.mark.parametrize("case", REFUSALS)
def test_a_refused_argument_names_itself_what_was_given_and_what_is_expected(handle, case):
    call, error, message = REFUSALS[case]
    with pytest.raises(error) as raised:
        call(handle)
    assert str(raised.value) == message


# ---- a newcomer's mistakes: the cause and the fix -------------------------------------------

STRUCTURED = np.zeros(3, dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("intensity", "<f4"), ("t", "<u4")])


def without(message, path):
    """`message` with the attribute at `path` ("header.frame_id") removed."""
    *owners, name = path.split(".")
    owner = message
    for part in owners:
        owner = getattr(owner, part)
    delattr(owner, name)
    return message


def without_datatype(cloud):
    del cloud.fields[0].datatype
    return cloud


def with_field(cloud, **changes):
    """The dict (or message) `cloud` with its first field entry changed."""
    if isinstance(cloud, dict):
        cloud["fields"] = [dict(cloud["fields"][0], **changes)] + cloud["fields"][1:]
    else:
        for key, value in changes.items():
            setattr(cloud.fields[0], key, value)
    return cloud


IMU_OBJECT = "add_imu_ros() takes a ROS sensor_msgs/msg/Imu message object and reads it through its attributes"
ODOM_OBJECT = "add_odom_ros() takes a ROS nav_msgs/msg/Odometry message object"
CLOUD_OBJECT = "add_pointcloud2_ros() takes a ROS sensor_msgs/msg/PointCloud2 message object"
DATATYPE_CODE = "give the datatype as its PointCloud2 code, an integer from 1 (INT8) to 8 (FLOAT64)"

# The call, the exception it raises and the words its message must hold: what was wrong, where,
# and what to do instead.
MISTAKES = {
    "a structured array as a cloud": (
        lambda h: h.add_pointcloud(STRUCTURED, 0, 0), ValueError,
        ["a structured numpy array", '"x", "y", "z", "intensity", "t"', ".astype(numpy.float32) cannot convert it",
         "numpy.lib.recfunctions.structured_to_unstructured(", "PointCloud2 dict"]),
    "a datatype by its name in a dict": (
        lambda h: h.add_pointcloud(with_field(cloud_dict(), datatype="FLOAT32")), TypeError,
        ['fields[0].datatype (field "x"): ', DATATYPE_CODE, '7 for "FLOAT32"']),
    "a datatype by its name in a message": (
        lambda h: h.add_pointcloud2_ros(with_field(ros_cloud(0), datatype="float64")), TypeError,
        ['fields[0].datatype (field "x"): ', DATATYPE_CODE, '8 for "float64"']),
    "a datatype as a float": (
        lambda h: h.add_pointcloud(with_field(cloud_dict(), datatype=7.0)), TypeError,
        ['fields[0].datatype (field "x"): ', "'float' object", DATATYPE_CODE, "such as 7 for FLOAT32"]),
    "a datatype beyond a byte": (
        lambda h: h.add_pointcloud(with_field(cloud_dict(), datatype=263)), OverflowError,
        ['fields[0].datatype (field "x"): ', DATATYPE_CODE]),
    "an IMU dict to add_imu_ros": (
        lambda h: h.add_imu_ros({"header": {"stamp": {"sec": 0, "nanosec": 0}}}), AttributeError,
        [IMU_OBJECT, "header.frame_id", "The dict given has no header (", "go to add_imu() as its arguments"]),
    "an IMU message without a frame id": (
        lambda h: h.add_imu_ros(without(ros_imu(), "header.frame_id")), AttributeError,
        [IMU_OBJECT, "The Imu given has no header.frame_id ('Header' object has no attribute 'frame_id')"]),
    "an IMU message without its rate's z": (
        lambda h: h.add_imu_ros(without(ros_imu(), "angular_velocity.z")), AttributeError,
        [IMU_OBJECT, "has no angular_velocity.z"]),
    "an odometry dict to add_odom_ros": (
        lambda h: h.add_odom_ros({}), AttributeError,
        [ODOM_OBJECT, "twist.covariance", "The dict given has no header", "go to add_odom() as its arguments"]),
    "an odometry message without its covariance": (
        lambda h: h.add_odom_ros(without(ros_odom(), "twist.covariance")), AttributeError,
        [ODOM_OBJECT, "The Odometry given has no twist.covariance"]),
    "a cloud dict to add_pointcloud2_ros": (
        lambda h: h.add_pointcloud2_ros(cloud_dict()), AttributeError,
        [CLOUD_OBJECT, "The dict given has no header", "goes to add_pointcloud()"]),
    "a cloud message without fields": (
        lambda h: h.add_pointcloud2_ros(without(ros_cloud(0), "fields")), AttributeError,
        [CLOUD_OBJECT, "The PointCloud2 given has no fields ("]),
    "a cloud message whose field has no datatype": (
        lambda h: h.add_pointcloud2_ros(without_datatype(ros_cloud(0))), AttributeError,
        [CLOUD_OBJECT, "The PointCloud2 given has no fields[0].datatype ('PointField' object has no attribute"]),
}


@pytest.mark.parametrize("case", MISTAKES)
def test_a_mistake_is_told_with_its_cause_and_its_fix(handle, case):
    call, error, words = MISTAKES[case]
    with pytest.raises(error) as raised:
        call(handle)
    for expected in words:
        assert expected in str(raised.value)


def test_the_fixes_the_messages_give_are_taken(handle):
    # The structured array's columns, taken apart as its message says.
    from numpy.lib.recfunctions import structured_to_unstructured
    cloud = STRUCTURED[["x", "y", "z", "intensity", "t"]]
    handle.add_pointcloud(structured_to_unstructured(cloud, dtype=np.float32), 1, 0)
    # The datatype's code for its name.
    handle.add_pointcloud(with_field(cloud_dict(2), datatype=7))
    handle.add_pointcloud2_ros(with_field(ros_cloud(3), datatype=7))
