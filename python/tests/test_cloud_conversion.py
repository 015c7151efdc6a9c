"""How clouds given as arrays, lists, PointCloud2 dictionaries and ROS objects become the
message the front end receives (seen through the test probe module)."""

import array
import math

import numpy as np
import pytest

import ostrel_probe as probe
from ostrel_testkit import Header, PointCloud2, PointField, ouster_cloud_dict, unpack_synthetic

FORM_ERROR = "cloud must be a PointCloud2 dict, numpy array (Nx4/Nx5), or list of points"
ARRAY_COLUMNS_ERROR = "Array must have 4 or 5 columns: [x, y, z, t] or [x, y, z, intensity, t]"
LIST_COLUMNS_ERROR = "Each point must have 4 or 5 values: [x, y, z, t] or [x, y, z, intensity, t]"
SYNTHETIC_FIELDS = [("x", 0, 7, 1), ("y", 4, 7, 1), ("z", 8, 7, 1), ("intensity", 12, 7, 1), ("t", 16, 6, 1)]


# ---- array and list input ---------------------------------------------------------------

@pytest.mark.parametrize("rows, intensity, t", [
    ([[1.5, -2.25, 3.0, 40.0], [-0.5, 0.125, 7.75, 0.5]], [0.0, 0.0], [40, 0]),  # column 3 is t
    ([[1.5, -2.25, 3.0, 40.0, 1000.0], [-0.5, 0.125, 7.75, 0.5, 250000.0]], [40.0, 0.5], [1000, 250000]),
], ids=["Nx4", "Nx5"])
@pytest.mark.parametrize("form", ["array", "list"])
def test_synthetic_layout_per_column_count(form, rows, intensity, t):
    cloud = np.array(rows, dtype=np.float32) if form == "array" else rows
    m = probe.cloud_message(cloud, 17, 250)

    assert (m["seq"], m["stamp_sec"], m["stamp_nanosec"], m["frame_id"]) == (0, 17, 250, "")
    assert (m["height"], m["width"], m["point_step"], m["row_step"]) == (1, 2, 20, 40)
    assert (m["big_endian"], m["dense"]) == (False, True)
    assert m["fields"] == SYNTHETIC_FIELDS
    points = unpack_synthetic(m["data"])
    np.testing.assert_array_equal(points["x"], np.float32([1.5, -0.5]))
    np.testing.assert_array_equal(points["y"], np.float32([-2.25, 0.125]))
    np.testing.assert_array_equal(points["z"], np.float32([3.0, 7.75]))
    np.testing.assert_array_equal(points["intensity"], np.float32(intensity))
    assert points["t"].tolist() == t


def test_array_time_column_saturates():
    t = np.float32([-5.0, 1.9, np.nan, 5e9, np.inf, -np.inf, 4294967040.0])
    cloud = np.zeros((len(t), 4), dtype=np.float32)
    cloud[:, 3] = t
    points = unpack_synthetic(probe.cloud_message(cloud, 0, 0)["data"])
    assert points["t"].tolist() == [0, 1, 0, 4294967295, 4294967295, 0, 4294967040]


def test_list_time_column_takes_integers_exactly_and_clamps_the_rest():
    ts = [7, 7.9, -1, 4294967296, 4294967295, float("nan"), True, np.uint32(12), np.float64(3.99)]
    points = unpack_synthetic(probe.cloud_message([[0, 0, 0, t] for t in ts], 0, 0)["data"])
    assert points["t"].tolist() == [7, 7, 0, 4294967295, 4294967295, 0, 1, 12, 3]


@pytest.mark.parametrize("bad_t, error", [("7", TypeError), (None, TypeError), (10 ** 400, OverflowError)])
def test_list_time_value_that_is_no_number_fails(bad_t, error):
    with pytest.raises(error):
        probe.cloud_message([[0, 0, 0, bad_t]], 0, 0)


def test_list_values_round_from_double_to_single_precision():
    points = unpack_synthetic(probe.cloud_message([[0.1, 1e40, -1e-50, 2 ** 24 + 1, 5]], 0, 0)["data"])
    assert points["x"][0] == np.float32(0.1)
    assert points["y"][0] == np.inf
    assert points["z"][0] == 0.0 and math.copysign(1.0, points["z"][0]) == -1.0
    assert points["intensity"][0] == np.float32(2 ** 24)


def strided_views():
    base = np.arange(60, dtype=np.float32).reshape(12, 5) * 0.5
    return {
        "rows_stepped": base[::2],
        "rows_reversed": base[::-1],
        "fortran_order": np.asfortranarray(base),
        "column_slice": base[:, 1:5],
        "transposed": np.ascontiguousarray(base.T).T,
        "big_endian": base.astype(">f4"),
    }


@pytest.mark.parametrize("name", sorted(strided_views()))
def test_array_views_read_as_they_appear(name):
    view = strided_views()[name]
    assert view.dtype.kind == "f" and view.dtype.itemsize == 4
    expected = probe.cloud_message(np.ascontiguousarray(view, dtype=np.float32), 3, 4)
    actual = probe.cloud_message(view, 3, 4)
    assert actual == expected
    assert actual["width"] == view.shape[0]


def test_unaligned_array_is_read():
    raw = np.zeros(2 * 4 * 4 + 1, dtype=np.uint8)
    view = raw[1:].view(np.float32).reshape(2, 4)
    assert not view.flags.aligned
    view[:] = [[1, 2, 3, 7], [4, 5, 6, 8]]
    points = unpack_synthetic(probe.cloud_message(view, 0, 0)["data"])
    assert points["z"].tolist() == [3.0, 6.0]
    assert points["t"].tolist() == [7, 8]


@pytest.mark.parametrize("columns", [3, 4, 5])
def test_empty_array_is_refused(columns):
    # It could give no result, as an empty list could not.
    with pytest.raises(ValueError) as raised:
        probe.cloud_message(np.zeros((0, columns), dtype=np.float32), 1, 2)
    assert str(raised.value) == "Point array cannot be empty"


@pytest.mark.parametrize("cloud, opening", [
    (np.zeros((5, 3), dtype=np.float32), "An Nx3 array [x, y, z] carries no point times"),
    ([[1.0, 2.0, 3.0]] * 5, "Points of 3 values [x, y, z] carry no point times"),
    ([[1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 4.0]], "Points of 3 values [x, y, z] carry no point times"),
], ids=["array", "list", "list_of_mixed_rows"])
def test_points_without_times_are_refused(cloud, opening):
    # Every point would have the time 0: a cloud without a time span, which is always dropped.
    with pytest.raises(ValueError) as raised:
        probe.cloud_message(cloud, 1, 2)
    message = str(raised.value)
    assert message.startswith(opening)
    # How to give them: the forms with a time and its unit.
    for part in ["[x, y, z, t]", "[x, y, z, intensity, t]", "nanoseconds after timestamp_sec/timestamp_nanosec"]:
        assert part in message


@pytest.mark.parametrize("cloud, says", [
    (np.zeros((4, 5), dtype=np.float64), ["dtype float32, not float64", ".astype(numpy.float32)"]),
    (np.zeros((4,), dtype=np.float32), ["two dimensions, not 1"]),
    (np.zeros((2, 4, 3), dtype=np.float32), ["two dimensions, not 3"]),
    (np.zeros((4, 3), dtype=np.int32), ["dtype float32, not int32"]),
    (np.zeros((4,), dtype=np.float64), ["two dimensions, not 1", "dtype float32, not float64"]),
    (((1.0, 2.0, 3.0),), ["not tuple"]),
    ("points", ["not str"]),
    (None, ["not NoneType"]),
    (5, ["not int"]),
    ({1, 2}, ["not set"]),
], ids=["float64", "1d", "3d", "int32", "1d_float64", "tuple", "str", "None", "int", "set"])
def test_unknown_forms_are_refused(cloud, says):
    with pytest.raises(ValueError) as raised:
        probe.cloud_message(cloud, 0, 0)
    message = str(raised.value)
    assert message.startswith(FORM_ERROR)
    for part in says:
        assert part in message


@pytest.mark.parametrize("columns", [0, 1, 2, 6])
def test_array_column_count(columns):
    with pytest.raises(ValueError) as raised:
        probe.cloud_message(np.zeros((3, columns), dtype=np.float32), 0, 0)
    assert str(raised.value) == f"{ARRAY_COLUMNS_ERROR} (got {columns} columns)"


@pytest.mark.parametrize("first_row", [[1.0, 2.0], [1.0] * 6, []])
def test_list_first_row_length(first_row):
    with pytest.raises(ValueError) as raised:
        probe.cloud_message([first_row, [1.0, 2.0, 3.0]], 0, 0)
    assert str(raised.value) == f"{LIST_COLUMNS_ERROR} (the first point has {len(first_row)})"


@pytest.mark.parametrize("rows, point, values", [([[1, 2, 3, 4], [1, 2, 3]], 1, 3),
                                                 ([[1, 2, 3, 4, 5], [1, 2, 3, 4, 5], [1, 2, 3, 4]], 2, 4)])
def test_list_rows_must_agree(rows, point, values):
    with pytest.raises(ValueError) as raised:
        probe.cloud_message(rows, 0, 0)
    first = len(rows[0])
    assert str(raised.value) == (f"All points must have the same number of fields (point {point} has {values}, "
                                 f"the first {first})")


@pytest.mark.parametrize("rows", [[(1, 2, 3, 4)], [[1, 2, 3, 4], (1, 2, 3, 4)], [np.float32([1, 2, 3, 4])]])
def test_list_rows_must_be_lists(rows):
    with pytest.raises(TypeError):
        probe.cloud_message(rows, 0, 0)


def test_list_and_row_subclasses_are_lists():
    class Rows(list):
        pass

    m = probe.cloud_message(Rows([Rows([1, 2, 3, 4])]), 0, 0)
    assert m["width"] == 1


def test_empty_list_is_refused():
    with pytest.raises(ValueError) as raised:
        probe.cloud_message([], 0, 0)
    assert str(raised.value) == "Point list cannot be empty"


@pytest.mark.parametrize("form, cloud", [
    ("numpy array", np.zeros((1, 3), dtype=np.float32)),
    ("list", [[0.0, 0.0, 0.0]]),
])
@pytest.mark.parametrize("sec, nanosec, missing", [
    (None, None, "timestamp_sec"),
    (None, 5, "timestamp_sec"),
    (5, None, "timestamp_nanosec"),
])
def test_array_and_list_need_both_timestamps(form, cloud, sec, nanosec, missing):
    with pytest.raises(ValueError) as raised:
        probe.cloud_message(cloud, sec, nanosec)
    assert str(raised.value) == f"{missing} required for {form} input"


def test_timestamps_by_keyword_and_absent():
    m = probe.cloud_message(cloud=[[0, 0, 0, 0]], timestamp_nanosec=9, timestamp_sec=-3)
    assert (m["stamp_sec"], m["stamp_nanosec"]) == (-3, 9)
    with pytest.raises(ValueError, match="timestamp_sec required"):
        probe.cloud_message([[0, 0, 0]])


@pytest.mark.parametrize("kwargs, error, text", [
    ({"timestamp_sec": 1.5}, TypeError, "argument 'timestamp_sec': "),
    ({"timestamp_nanosec": "3"}, TypeError, "argument 'timestamp_nanosec': "),
    ({"timestamp_sec": 2 ** 31}, OverflowError, ""),
    ({"timestamp_nanosec": -1}, OverflowError, ""),
    ({"timestamp_nanosec": 10 ** 9}, ValueError, "timestamp_nanosec must be below 1000000000"),
    ({"timestamp_nanosec": 2 ** 32}, ValueError, "timestamp_nanosec must be below 1000000000"),
])
def test_timestamps_convert_before_the_form_is_examined(kwargs, error, text):
    # A dictionary carries its own stamp; a bad argument fails the call for what it is.
    with pytest.raises(error) as raised:
        probe.cloud_message(ouster_cloud_dict([], 0, 0), **kwargs)
    assert str(raised.value).startswith(text)


@pytest.mark.parametrize("kwargs", [{"timestamp_sec": 1_700_000_000}, {"timestamp_nanosec": 0},
                                    {"timestamp_sec": 5, "timestamp_nanosec": 7}])
def test_a_dict_with_stamp_arguments_is_refused_naming_the_stamp_that_counts(kwargs):
    # Ignored, the arguments would let a header stamp left unset pass for the one meant.
    for header, unset in ((0, ", which looks unset"), (12, "")):
        with pytest.raises(ValueError) as raised:
            probe.cloud_message(ouster_cloud_dict([], header, 0), **kwargs)
        assert str(raised.value) == (
            "timestamp_sec and timestamp_nanosec are for arrays and lists: a PointCloud2 dict carries its own stamp, "
            f"and its header.stamp ({header} s 0 ns{unset}) is the one that counts. Set header.stamp to the time of "
            "the scan's start and leave the arguments out")
    # None is no argument.
    assert probe.cloud_message(ouster_cloud_dict([], 3, 4), None, None)["stamp_sec"] == 3


def test_largest_stamps_pass_unchanged():
    m = probe.cloud_message([[0, 0, 0, 0]], 2 ** 31 - 1, 999_999_999)
    assert (m["stamp_sec"], m["stamp_nanosec"]) == (2 ** 31 - 1, 999_999_999)
    m = probe.cloud_message(ouster_cloud_dict([], 2 ** 31 - 1, 999_999_999))
    assert (m["stamp_sec"], m["stamp_nanosec"]) == (2 ** 31 - 1, 999_999_999)


# ---- PointCloud2 dictionaries -------------------------------------------------------------

def test_dict_fields_as_given():
    cloud = ouster_cloud_dict([(1.0, 2.0, 3.0, 4.0, 5)], 11, 22, frame_id="os_lidar")
    cloud["fields"][4]["count"] = 3  # passed on, for the decoder to judge
    del cloud["fields"][3]["count"]  # one value when not given
    cloud["fields"][1]["datatype"] = 200  # any u8 passes through
    cloud["height"], cloud["width"], cloud["point_step"], cloud["row_step"] = 7, 9, 33, 44  # not checked
    m = probe.cloud_message(cloud)
    assert (m["stamp_sec"], m["stamp_nanosec"]) == (11, 22)
    assert m["frame_id"] == ""  # the header's frame_id is not read
    assert (m["height"], m["width"], m["point_step"], m["row_step"]) == (7, 9, 33, 44)
    assert m["fields"] == [("x", 0, 7, 1), ("y", 4, 200, 1), ("z", 8, 7, 1), ("intensity", 12, 7, 1),
                           ("t", 16, 6, 3)]
    assert m["data"] == cloud["data"]
    assert (m["big_endian"], m["dense"]) == (False, True)


@pytest.mark.parametrize("is_bigendian, is_dense", [
    (True, False), (np.bool_(True), np.bool_(False)), (False, np.bool_(True)),
])
def test_dict_flags(is_bigendian, is_dense):
    cloud = ouster_cloud_dict([], 0, 0)
    cloud["is_bigendian"] = is_bigendian
    cloud["is_dense"] = is_dense
    m = probe.cloud_message(cloud)
    assert (m["big_endian"], m["dense"]) == (bool(is_bigendian), bool(is_dense))


@pytest.mark.parametrize("key", ["is_bigendian", "is_dense"])
@pytest.mark.parametrize("value", [0, 1, "true", None])
def test_dict_flags_accept_only_booleans(key, value):
    cloud = ouster_cloud_dict([], 0, 0)
    cloud[key] = value
    with pytest.raises(TypeError):
        probe.cloud_message(cloud)


DATA = bytes([0, 1, 127, 128, 255])


@pytest.mark.parametrize("data", [
    DATA, bytearray(DATA), list(DATA), np.array(list(DATA), dtype=np.uint8), array.array("B", DATA),
    memoryview(DATA), tuple(DATA),
], ids=["bytes", "bytearray", "list", "uint8_array", "array_B", "memoryview", "tuple"])
def test_dict_data_forms_give_the_same_bytes(data):
    cloud = ouster_cloud_dict([], 0, 0)
    cloud["data"] = data
    assert probe.cloud_message(cloud)["data"] == DATA


def test_dict_data_strided_byte_array():
    source = np.arange(20, dtype=np.uint8)
    cloud = ouster_cloud_dict([], 0, 0)
    cloud["data"] = source[::3]
    assert probe.cloud_message(cloud)["data"] == bytes(source[::3])


@pytest.mark.parametrize("data, error", [
    ("abc", TypeError),
    ([1, 256], OverflowError),
    ([1, -1], OverflowError),
    ([1.0, 2.0], TypeError),
    (np.array([1, -1], dtype=np.int8), OverflowError),
    (5, TypeError),
])
def test_dict_data_refusals(data, error):
    cloud = ouster_cloud_dict([], 0, 0)
    cloud["data"] = data
    with pytest.raises(error):
        probe.cloud_message(cloud)


TOP_LEVEL_KEYS = ["header", "height", "width", "is_bigendian", "point_step", "row_step", "is_dense", "fields", "data"]


@pytest.mark.parametrize("key", TOP_LEVEL_KEYS)
def test_dict_missing_key(key):
    cloud = ouster_cloud_dict([], 0, 0)
    del cloud[key]
    with pytest.raises(ValueError) as raised:
        probe.cloud_message(cloud)
    assert str(raised.value) == f"Missing '{key}' field"


def test_dict_missing_keys_are_reported_in_reading_order():
    cloud = ouster_cloud_dict([], 0, 0)
    del cloud["data"], cloud["height"]
    with pytest.raises(ValueError, match="Missing 'height' field"):
        probe.cloud_message(cloud)
    # The header is read through first: its own errors come before any later key.
    with pytest.raises(KeyError):
        probe.cloud_message({"header": {"frame_id": "x"}})


@pytest.mark.parametrize("mutate, error", [
    (lambda c: c["header"]["stamp"].pop("sec"), KeyError),
    (lambda c: c["header"]["stamp"].pop("nanosec"), KeyError),
    (lambda c: c["header"].__setitem__("stamp", 5), TypeError),
    (lambda c: c["header"]["stamp"].__setitem__("sec", 2 ** 40), OverflowError),
    (lambda c: c["header"]["stamp"].__setitem__("nanosec", 10 ** 9), ValueError),
    (lambda c: c["header"]["stamp"].__setitem__("nanosec", -1), OverflowError),
    (lambda c: c.__setitem__("height", -1), OverflowError),
    (lambda c: c.__setitem__("width", 2.0), TypeError),
    (lambda c: c.__setitem__("fields", tuple(c["fields"])), TypeError),
    (lambda c: c["fields"][0].pop("offset"), KeyError),
    (lambda c: c["fields"][0].__setitem__("name", b"x"), TypeError),
    (lambda c: c["fields"][0].__setitem__("datatype", 256), OverflowError),
])
def test_dict_nested_errors_pass_through(mutate, error):
    cloud = ouster_cloud_dict([(1, 2, 3, 4, 5)], 0, 0)
    mutate(cloud)
    with pytest.raises(error):
        probe.cloud_message(cloud)


def test_dict_subclass_and_header_mapping():
    class Cloud(dict):
        pass

    class Stamp:
        def __getitem__(self, key):
            return {"sec": 5, "nanosec": 6}[key]

    cloud = Cloud(ouster_cloud_dict([], 0, 0))
    cloud["header"] = {"stamp": Stamp()}
    m = probe.cloud_message(cloud)
    assert (m["stamp_sec"], m["stamp_nanosec"]) == (5, 6)


# ---- ROS PointCloud2 objects ----------------------------------------------------------------

def ros_cloud(**changes):
    fields = [PointField("x", 0, 7, 1), PointField("y", 4, 7, 1), PointField("z", 8, 7, 1),
              PointField("intensity", 12, 7, 3), PointField("t", 16, 6, 1)]
    args = dict(header=Header(12, 34, "os_lidar"), height=1, width=2, fields=fields, is_bigendian=False,
                point_step=20, row_step=40, data=array.array("B", range(40)), is_dense=True)
    args.update(changes)
    return PointCloud2(**args)


def test_ros_cloud_keeps_its_frame_id():
    m = probe.ros_cloud_message(ros_cloud())
    assert (m["stamp_sec"], m["stamp_nanosec"], m["frame_id"]) == (12, 34, "os_lidar")
    assert (m["height"], m["width"], m["point_step"], m["row_step"]) == (1, 2, 20, 40)
    # The counts as given: the intensity's 3.
    assert m["fields"] == [field if field[0] != "intensity" else field[:3] + (3,) for field in SYNTHETIC_FIELDS]
    assert m["data"] == bytes(range(40))
    assert (m["big_endian"], m["dense"]) == (False, True)


@pytest.mark.parametrize("remove", ["header", "height", "width", "fields", "is_bigendian", "point_step",
                                    "row_step", "data", "is_dense"])
def test_ros_cloud_missing_attribute(remove):
    cloud = ros_cloud()
    delattr(cloud, remove)
    with pytest.raises(AttributeError):
        probe.ros_cloud_message(cloud)


@pytest.mark.parametrize("changes, error", [
    ({"header": Header(0, 0, 5)}, TypeError),
    ({"fields": (PointField("x", 0, 7),)}, TypeError),
    ({"is_dense": 1}, TypeError),
    ({"data": "abc"}, TypeError),
    ({"header": Header(2 ** 31, 0, "")}, OverflowError),
])
def test_ros_cloud_refusals(changes, error):
    with pytest.raises(error):
        probe.ros_cloud_message(ros_cloud(**changes))


def test_ros_cloud_field_without_count_has_one_value():
    field = PointField("x", 0, 7, 2)
    del field.count
    assert probe.ros_cloud_message(ros_cloud(fields=[field]))["fields"] == [("x", 0, 7, 1)]


def test_ros_cloud_field_without_datatype():
    field = PointField("x", 0, 7)
    del field.datatype
    with pytest.raises(AttributeError):
        probe.ros_cloud_message(ros_cloud(fields=[field]))


# ---- the wording of number conversions --------------------------------------------------

def dict_with(**changes):
    cloud = ouster_cloud_dict([(1, 2, 3, 4, 5)], 0, 0)
    cloud.update(changes)
    return cloud


@pytest.mark.parametrize("convert, message", [
    (lambda: probe.cloud_message(dict_with(width=2.0)), "'float' object cannot be converted to 'int'"),
    (lambda: probe.cloud_message(dict_with(fields=[{"name": "x", "offset": "0", "datatype": 7}])),
     "fields[0].offset (field \"x\"): 'str' object cannot be converted to 'int'"),
    (lambda: probe.ros_cloud_message(ros_cloud(header=Header(1.5, 0, ""))),
     "header.stamp.sec: 'float' object cannot be converted to 'int'"),
    (lambda: probe.cloud_message([[0, 0, "a", 0]], 0, 0), "'str' object cannot be converted to 'float'"),
    (lambda: probe.cloud_message([[0, 0, 0, None]], 0, 0), "'NoneType' object cannot be converted to 'float'"),
    (lambda: probe.cloud_message([[0, 0, 0]], 1.5, 0),
     "argument 'timestamp_sec': 'float' object cannot be converted to 'int'"),
    (lambda: probe.imu_message(0, 0, [1, 0, 0, "w"], [0] * 9, [0] * 3, [0] * 9, [0] * 3, [0] * 9),
     "argument 'orientation': 'str' object cannot be converted to 'float'"),
], ids=["dict_width", "dict_field_offset", "ros_stamp", "list_value", "list_time", "timestamp_argument",
        "imu_sequence_item"])
def test_number_conversions_name_both_types(convert, message):
    with pytest.raises(TypeError) as raised:
        convert()
    assert str(raised.value) == message
