"""How IMU and odometry samples, as plain arguments or ROS objects, become the records the
front end receives (seen through the test probe module)."""

import numpy as np
import pytest

import ostrel_probe as probe
from ostrel_testkit import Header, Imu, Odometry, Quaternion, Twist, TwistWithCovariance, Vector3

IMU_ARGS = dict(
    timestamp_sec=10, timestamp_nanosec=500,
    orientation=[0.5, 0.1, 0.2, 0.3],
    orientation_covariance=[float(i) for i in range(9)],
    angular_velocity=[0.01, 0.02, 0.03],
    angular_velocity_covariance=[float(i) for i in range(10, 19)],
    linear_acceleration=[0.1, -0.2, 9.81],
    linear_acceleration_covariance=[float(i) for i in range(20, 29)],
)
ODOM_ARGS = dict(timestamp_sec=3, timestamp_nanosec=4, twist_linear=[1.0, 2.0, 3.0],
                 twist_angular=[0.1, 0.2, 0.3], twist_covariance=[float(i) for i in range(36)])


def test_imu_arguments_keep_their_order():
    m = probe.imu_message(*IMU_ARGS.values())
    assert m == probe.imu_message(**IMU_ARGS)
    assert (m["stamp_sec"], m["stamp_nanosec"], m["frame_id"]) == (10, 500, "")
    assert m["orientation"] == (0.5, 0.1, 0.2, 0.3)  # w, x, y, z as given
    assert m["orientation_covariance"] == tuple(range(9))
    assert m["angular_velocity"] == (0.01, 0.02, 0.03)
    assert m["angular_velocity_covariance"] == tuple(range(10, 19))
    assert m["linear_acceleration"] == (0.1, -0.2, 9.81)
    assert m["linear_acceleration_covariance"] == tuple(range(20, 29))


@pytest.mark.parametrize("make", [tuple, np.array, lambda v: np.array(v, dtype=np.float32).astype(np.float64),
                                  lambda v: [np.float64(x) for x in v], lambda v: [int(x) for x in v]],
                         ids=["tuple", "ndarray", "float32_values", "numpy_scalars", "ints"])
def test_imu_sequences_of_any_kind(make):
    args = {k: (make(v) if isinstance(v, list) else v) for k, v in IMU_ARGS.items()}
    m = probe.imu_message(**args)
    assert m["orientation"] == tuple(float(x) for x in args["orientation"])


@pytest.mark.parametrize("name, value, expected, got", [
    ("orientation", [1.0, 0.0, 0.0], 4, 3),
    ("orientation_covariance", [0.0] * 10, 9, 10),
    ("angular_velocity", [], 3, 0),
    ("angular_velocity_covariance", [0.0] * 8, 9, 8),
    ("linear_acceleration", [0.0] * 4, 3, 4),
    ("linear_acceleration_covariance", [0.0], 9, 1),
])
def test_imu_sequence_lengths(name, value, expected, got):
    with pytest.raises(ValueError) as raised:
        probe.imu_message(**{**IMU_ARGS, name: value})
    assert str(raised.value).startswith(f"expected a sequence of length {expected} (got {got}) for {name}: ")


@pytest.mark.parametrize("name, value, error", [
    ("timestamp_sec", 1.5, TypeError),
    ("timestamp_nanosec", "5", TypeError),
    ("orientation", 5, TypeError),
    ("orientation", {"w": 1}, TypeError),
    ("orientation_covariance", ["a"] * 9, TypeError),
    ("linear_acceleration", [None, 0, 0], TypeError),
])
def test_imu_type_errors_name_the_argument(name, value, error):
    with pytest.raises(error) as raised:
        probe.imu_message(**{**IMU_ARGS, name: value})
    assert str(raised.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("name, value, error", [
    ("timestamp_sec", -2 ** 31 - 1, OverflowError),
    ("timestamp_nanosec", -1, OverflowError),
    # A second or more in the nanoseconds would move the stamp by whole seconds, and one such
    # sample would cost the scans of every span up to its stamp: it is refused at the call.
    ("timestamp_nanosec", 1_000_000_000, ValueError),
    ("timestamp_nanosec", 2 ** 32, ValueError),
])
def test_imu_stamp_range(name, value, error):
    with pytest.raises(error):
        probe.imu_message(**{**IMU_ARGS, name: value})


def test_imu_conversion_stops_at_the_first_bad_parameter():
    with pytest.raises(TypeError, match="^argument 'timestamp_nanosec': "):
        probe.imu_message(**{**IMU_ARGS, "timestamp_nanosec": 0.5, "orientation": [1.0]})


def test_imu_last_nanosecond_and_negative_seconds_pass():
    m = probe.imu_message(**{**IMU_ARGS, "timestamp_sec": -5, "timestamp_nanosec": 999_999_999})
    assert (m["stamp_sec"], m["stamp_nanosec"]) == (-5, 999_999_999)


@pytest.mark.parametrize("convert, name", [
    (lambda ns: probe.imu_message(**{**IMU_ARGS, "timestamp_nanosec": ns}), "timestamp_nanosec"),
    (lambda ns: probe.odom_message(**{**ODOM_ARGS, "timestamp_nanosec": ns}), "timestamp_nanosec"),
    (lambda ns: probe.imu_ros_message(ros_imu(header=Header(7, ns, "imu"))), "header.stamp.nanosec"),
    (lambda ns: probe.odom_ros_message(ros_odom(header=Header(7, ns, "odom"))), "header.stamp.nanosec"),
])
def test_a_second_in_the_nanoseconds_is_refused_naming_the_field(convert, name):
    with pytest.raises(ValueError, match=f"^{name} must be below 1000000000 \\(got 4000000000\\)"):
        convert(4_000_000_000)


def test_imu_missing_argument_is_the_hosts_error():
    args = dict(IMU_ARGS)
    del args["linear_acceleration"]
    with pytest.raises(TypeError, match="linear_acceleration"):
        probe.imu_message(**args)


# ---- ROS Imu ---------------------------------------------------------------------------

def ros_imu(**changes):
    args = dict(header=Header(7, 8, "imu_link"), orientation=Quaternion(0.1, 0.2, 0.3, 0.9),
                angular_velocity=Vector3(1.0, 2.0, 3.0), linear_acceleration=Vector3(4.0, 5.0, 6.0),
                orientation_covariance=np.arange(9, dtype=np.float64),
                angular_velocity_covariance=list(range(9, 18)),
                linear_acceleration_covariance=tuple(range(18, 27)))
    args.update(changes)
    return Imu(**args)


def test_ros_imu_reads_every_part():
    m = probe.imu_ros_message(ros_imu())
    assert (m["stamp_sec"], m["stamp_nanosec"], m["frame_id"]) == (7, 8, "")
    assert m["orientation"] == (0.9, 0.1, 0.2, 0.3)
    assert m["angular_velocity"] == (1.0, 2.0, 3.0)
    assert m["linear_acceleration"] == (4.0, 5.0, 6.0)
    assert m["orientation_covariance"] == tuple(range(9))
    assert m["angular_velocity_covariance"] == tuple(range(9, 18))
    assert m["linear_acceleration_covariance"] == tuple(range(18, 27))


@pytest.mark.parametrize("changes, message", [
    ({"orientation_covariance": [0.0] * 8, "linear_acceleration_covariance": [0.0] * 10},
     "orientation_covariance must have 9 elements"),
    ({"angular_velocity_covariance": [], "linear_acceleration_covariance": [0.0] * 10},
     "angular_velocity_covariance must have 9 elements"),
    ({"linear_acceleration_covariance": [0.0] * 36}, "linear_acceleration_covariance must have 9 elements"),
])
def test_ros_imu_covariance_lengths(changes, message):
    with pytest.raises(ValueError) as raised:
        probe.imu_ros_message(ros_imu(**changes))
    assert str(raised.value).startswith(message + " (got ")


def test_ros_imu_reads_all_covariances_before_judging_lengths():
    # A short first covariance does not hide a malformed later one.
    with pytest.raises(TypeError):
        probe.imu_ros_message(ros_imu(orientation_covariance=[0.0] * 8, linear_acceleration_covariance="abcdefghi"))


@pytest.mark.parametrize("changes, error", [
    ({"header": Header(0, 0, None)}, TypeError),  # the frame id is unused but must be a str
    ({"orientation_covariance": "123456789"}, TypeError),
    ({"orientation": Vector3()}, AttributeError),  # no w
    ({"angular_velocity": object()}, AttributeError),
    ({"linear_acceleration": Vector3("x", 0, 0)}, TypeError),
    ({"header": Header(0, -1, "")}, OverflowError),
])
def test_ros_imu_refusals(changes, error):
    with pytest.raises(error):
        probe.imu_ros_message(ros_imu(**changes))


# ---- odometry ----------------------------------------------------------------------------

def test_odom_arguments():
    m = probe.odom_message(*ODOM_ARGS.values())
    assert m == probe.odom_message(**ODOM_ARGS)
    assert (m["stamp_sec"], m["stamp_nanosec"]) == (3, 4)
    assert m["linear_velocity"] == (1.0, 2.0, 3.0)
    assert m["angular_velocity"] == (0.1, 0.2, 0.3)
    assert m["twist_covariance"] == tuple(range(36))


@pytest.mark.parametrize("name, value, error, text", [
    ("twist_covariance", [0.0] * 35, ValueError, "expected a sequence of length 36 (got 35)"),
    ("twist_linear", [0.0] * 2, ValueError, "expected a sequence of length 3 (got 2)"),
    ("twist_angular", 1.0, TypeError, "argument 'twist_angular': "),
    ("timestamp_sec", "1", TypeError, "argument 'timestamp_sec': "),
])
def test_odom_argument_errors(name, value, error, text):
    with pytest.raises(error) as raised:
        probe.odom_message(**{**ODOM_ARGS, name: value})
    assert str(raised.value).startswith(text)


def ros_odom(covariance=None, header=None):
    twist = TwistWithCovariance(Twist(Vector3(1.0, 2.0, 3.0), Vector3(0.1, 0.2, 0.3)),
                                list(range(36)) if covariance is None else covariance)
    return Odometry(Header(5, 6, "odom") if header is None else header, twist)


def test_ros_odom_reads_stamp_and_twist_only():
    m = probe.odom_ros_message(ros_odom())  # no pose, no child frame on the object
    assert (m["stamp_sec"], m["stamp_nanosec"]) == (5, 6)
    assert m["linear_velocity"] == (1.0, 2.0, 3.0)
    assert m["angular_velocity"] == (0.1, 0.2, 0.3)
    assert m["twist_covariance"] == tuple(range(36))


@pytest.mark.parametrize("covariance", [[0.0] * 35, [0.0] * 37, []])
def test_ros_odom_covariance_length(covariance):
    with pytest.raises(ValueError) as raised:
        probe.odom_ros_message(ros_odom(covariance))
    assert str(raised.value).startswith(f"twist.covariance must have 36 elements (got {len(covariance)}): ")


def test_ros_odom_refusals():
    with pytest.raises(TypeError):
        probe.odom_ros_message(ros_odom(header=Header(0, 0, 3)))
    odom = ros_odom()
    del odom.twist.twist.angular
    with pytest.raises(AttributeError):
        probe.odom_ros_message(odom)
