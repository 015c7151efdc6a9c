"""A synthetic drive fed in time order with one bad message in the middle, or with a real change
of its time base: the results resume within a few scans and the later poses are those of the
clean run. Every result is stamped at the time of its pose, the end of its scan."""

import time

import numpy as np
import pytest

import ostrel
from ostrel_sim import SequenceSpec, generate, replay
from ostrel_testkit import structured_cloud_dict, write_config

BAD_AT = 40          # the scan before which the bad message goes in
RESUME_WITHIN = 3    # scans after it that may go without a result
POSE_TOLERANCE = 0.05  # metres from the clean run, from then on

_IDENTITY = [1.0, 0.0, 0.0, 0.0]
_ZEROS9 = [0.0] * 9


@pytest.fixture(scope="module")
def sequence():
    return generate(SequenceSpec(lidar="ouster32", duration=16.0, seed=0))


class Stream:
    """Feeds a sequence in the order a live system sees it (tools/sim's replay order); `before_bad`
    runs right before scan BAD_AT goes in; `imu` may drop or change a sample (index, sample) ->
    sample or None; `cloud` may replace a scan's data. `shift` = (ns, scan, IMU stamp) moves the
    clock of every scan from that index on and of every IMU sample from that (original) stamp on
    by ns: a new time base, which reaches the scans and the IMU samples at the same moment or one
    before the other."""

    def __init__(self, handle, sequence, before_bad=None, imu=None, cloud=None, shift=(0, 0, 0)):
        self.handle = handle
        self.sequence = sequence
        self.before_bad = before_bad
        self.imu = imu
        self.cloud = cloud
        self.shift_ns, self.shift_scan, self.shift_imu_ns = shift
        self.scan_ids = {}
        self.last_imu_ns = None

    def add_imu(self, stamp_ns, gyro, accel):
        sec, nanosec = divmod(stamp_ns, 1_000_000_000)
        self.handle.add_imu(sec, nanosec, _IDENTITY, _ZEROS9, gyro, _ZEROS9, accel, _ZEROS9)

    def run(self):
        seq = self.sequence
        for kind, index in replay.events(seq):
            if kind == "imu":
                stamp = int(seq.imu_stamp_ns[index])
                shift = self.shift_ns if self.shift_ns and stamp >= self.shift_imu_ns else 0
                sample = (stamp + shift, seq.imu_gyro[index].tolist(), seq.imu_accel[index].tolist())
                if self.imu is not None:
                    sample = self.imu(index, sample)
                if sample is not None:
                    self.add_imu(*sample)
                    self.last_imu_ns = sample[0]
                continue
            if index == BAD_AT and self.before_bad is not None:
                self.before_bad(self)
            shift = self.shift_ns if self.shift_ns and index >= self.shift_scan else 0
            cloud = seq.cloud_dict(index, None if self.cloud is None else self.cloud(index))
            sec, nanosec = divmod(seq.scan_stamp_ns[index].item() + shift, 1_000_000_000)
            cloud["header"]["stamp"] = {"sec": sec, "nanosec": nanosec}
            self.scan_ids[index] = self.handle.add_pointcloud(cloud)
        return self


def results_by_scan(handle, sequence, config=None, timeout=60.0, **stream_options):
    """{scan index: result} of one handle fed the sequence."""
    results = replay.ResultQueue(handle)
    stream = Stream(handle, sequence, **stream_options).run()
    by_id = {}
    wanted = set(stream.scan_ids.values())
    # Every scan from the resumption on answers; waiting for the last one is enough.
    last = stream.scan_ids[max(stream.scan_ids)]
    while last not in by_id:
        result = results.get(timeout)
        assert result is not None, f"no result for scan number {last} within {timeout} s"
        by_id[result["scan_id"]] = result
    assert set(by_id) <= wanted
    return {index: by_id[scan_id] for index, scan_id in stream.scan_ids.items() if scan_id in by_id}


@pytest.fixture(scope="module")
def clean(sequence):
    results = results_by_scan(ostrel.Handle(), sequence)
    assert len(results) == sequence.scan_count
    return results


# ---- one bad message ---------------------------------------------------------------------------

def imu_ahead(stream):
    # A copy of the latest sample, stamped 10^6 s later.
    stream.add_imu(stream.last_imu_ns + 10 ** 15, [0.0, 0.0, 0.0], [0.0, 0.0, 9.81])


def imu_reading(gyro, accel):
    def inject(stream):
        stream.add_imu(stream.last_imu_ns + 1000, gyro, accel)
    return inject


def extra_cloud(sec=None, ahead_s=0):
    # Another copy of the scan before, with a bad stamp.
    def inject(stream):
        cloud = stream.sequence.cloud_dict(BAD_AT - 1)
        if sec is not None:
            cloud["header"]["stamp"]["sec"] = sec
        else:
            cloud["header"]["stamp"]["sec"] += ahead_s
        stream.handle.add_pointcloud(cloud)
    return inject


def point_times_beyond_the_scan(sequence):
    # Ten points of scan BAD_AT at 0xFFFFFFFF ns (4.29 s) after its stamp.
    def data(index):
        points = sequence.points(index).copy()
        if index == BAD_AT:
            points["t"][:10] = 0xFFFFFFFF
        return points.tobytes()
    return data


BAD_MESSAGES = {
    "IMU sample stamped 10^6 s ahead": dict(before_bad=imu_ahead),
    "IMU sample of 10^6 m/s²": dict(before_bad=imu_reading([0.0, 0.0, 0.0], [1e6, 0.0, 9.81])),
    "IMU sample of 10^10 rad/s": dict(before_bad=imu_reading([1e10, 0.0, 0.0], [0.0, 0.0, 9.81])),
    "cloud stamped 10 s ahead": dict(before_bad=extra_cloud(ahead_s=10)),
    "cloud stamped 10^6 s ahead": dict(before_bad=extra_cloud(ahead_s=10 ** 6)),
    "cloud stamped at the last second": dict(before_bad=extra_cloud(sec=2 ** 31 - 1)),
    "cloud stamped 10^6 s behind": dict(before_bad=extra_cloud(ahead_s=-10 ** 6)),
    "ten point times of 4.29 s": dict(cloud="point times"),
    # Not a bad message but a real change of the clock: every later message is on the new one,
    # from scan BAD_AT on, or from the middle of its span on (the IMU samples first).
    "time base jumps ahead": dict(shift="ahead"),
    "time base jumps back": dict(shift="back"),
    "time base jumps ahead, IMU first": dict(shift="ahead, IMU first"),
    "time base jumps back, IMU first": dict(shift="back, IMU first"),
}


def time_base_shift(sequence, how):
    ns = (1 if how.startswith("ahead") else -1) * 1000 * 10 ** 9
    if how.endswith("IMU first"):
        return ns, BAD_AT + 1, sequence.scan_stamp_ns[BAD_AT].item() + 50_000_000
    # The IMU samples fed after scan BAD_AT: those beyond its end.
    return ns, BAD_AT, sequence.scan_end_ns(BAD_AT) + 1


@pytest.mark.parametrize("case", BAD_MESSAGES)
def test_one_bad_message_costs_at_most_the_scans_it_touches(sequence, clean, case):
    options = dict(BAD_MESSAGES[case])
    if options.get("cloud") == "point times":
        options["cloud"] = point_times_beyond_the_scan(sequence)
    if "shift" in options:
        options["shift"] = time_base_shift(sequence, options["shift"])
    results = results_by_scan(ostrel.Handle(), sequence, **options)
    resumed = BAD_AT + RESUME_WITHIN
    assert all(index in results for index in range(resumed, sequence.scan_count)), sorted(
        set(range(resumed, sequence.scan_count)) - set(results))
    for index in range(resumed, sequence.scan_count):
        error = np.linalg.norm(np.asarray(results[index]["position"]) - clean[index]["position"])
        assert error < POSE_TOLERANCE, (index, error)


def test_the_scans_of_an_imu_outage_give_results_and_the_later_ones_follow_the_clean_run(sequence, clean):
    # No IMU sample for two seconds from scan BAD_AT on: every scan still gives a result (the
    # lidar carries the outage alone), and the scans after it are back on the clean run.
    start = sequence.scan_stamp_ns[BAD_AT].item()
    end = start + 2 * 10 ** 9
    results = results_by_scan(ostrel.Handle(), sequence,
                              imu=lambda index, sample: None if start <= sample[0] < end else sample)
    assert all(index in results for index in range(BAD_AT, sequence.scan_count))
    first_after = int(np.searchsorted(sequence.scan_stamp_ns, end, side="right"))
    for index in range(first_after, sequence.scan_count):
        error = np.linalg.norm(np.asarray(results[index]["position"]) - clean[index]["position"])
        assert error < POSE_TOLERANCE, (index, error)


# ---- a step of every clock ------------------------------------------------------------------------

@pytest.mark.parametrize("step_s", [100.0, -25.0, -15.0, -5.0, -2.0, -0.5])
@pytest.mark.parametrize("first", ["scans", "IMU"])
def test_a_step_of_every_clock_costs_at_most_one_scan(sequence, clean, step_s, first):
    # A time-sync correction: every clock steps at once, the IMU's in the middle of a scan's span
    # (the scan that spans the step) or right after the scan. The step is taken within the hold
    # of each stream, a step back is a new time base (whatever its size beyond 0.2 s) and the
    # filter keeps its pose across it: at most the scan that spans the step is lost, and the
    # later poses are those of the clean run.
    ns = int(step_s * 10 ** 9)
    if first == "IMU":
        shift = (ns, BAD_AT + 1, sequence.scan_stamp_ns[BAD_AT].item() + 50_000_000)
    else:
        shift = (ns, BAD_AT, sequence.scan_end_ns(BAD_AT) + 1)
    results = results_by_scan(ostrel.Handle(), sequence, shift=shift)
    lost = set(range(sequence.scan_count)) - set(results)
    assert len(lost) <= 1, sorted(lost)
    # Scans first, the clouds' clock steps a scan before the IMU's: that scan finds no IMU sample of
    # its time base, and the filter cannot know the time it spans; the next scan lies a few
    # centimetres off, and registration pulls the later ones back.
    for index in range(BAD_AT, sequence.scan_count):
        if index in results:
            error = np.linalg.norm(np.asarray(results[index]["position"]) - clean[index]["position"])
            assert error < (2 * POSE_TOLERANCE if index <= BAD_AT + 1 else POSE_TOLERANCE), (index, error)


def test_imu_stamps_with_nanosec_in_milliseconds_are_told_and_registered(sequence, capfd):
    # `nanosec` in milliseconds: each second's samples lie 1 ms apart in the stamps' reading
    # (5 ns), the seconds right. Told with the unit, and the scans registered: each second's
    # samples at its start, the rest of it as in an outage.
    def in_milliseconds(index, sample):
        stamp, gyro, accel = sample
        sec, nanosec = divmod(stamp, 1_000_000_000)
        return sec * 1_000_000_000 + nanosec // 1_000_000, gyro, accel

    capfd.readouterr()
    handle = ostrel.Handle()
    results = replay.ResultQueue(handle)
    stream = Stream(handle, sequence, imu=in_milliseconds).run()
    # (The scans of the last second wait for a sample of the next, which never comes.)
    got = set()
    while (result := results.get(3.0)) is not None:
        got.add(result["scan_id"])
    assert len(got) >= 0.9 * len(stream.scan_ids), (len(got), len(stream.scan_ids))
    del handle
    err = capfd.readouterr().err
    assert "`nanosec` in milliseconds" in err, err


# ---- the stamp of a result ---------------------------------------------------------------------

def test_every_result_is_stamped_at_the_end_of_its_scan(tmp_path, sequence):
    # With voxels of 5 mm every point of the scan is kept, its last one too: the pose is that at
    # the scan's last point, and so is the stamp, insert-only scans included; the span's last IMU
    # sample, up to 5 ms earlier, would miss by far more than the few nanoseconds that the point
    # time loses in single precision.
    config = write_config(tmp_path, "preprocessing.downsample.query_resolution_factor = 0.01\n")
    results = results_by_scan(ostrel.Handle(config), sequence)
    assert len(results) == sequence.scan_count
    for index, result in results.items():
        stamp_ns = result["timestamp_sec"] * 10 ** 9 + result["timestamp_nanosec"]
        assert abs(stamp_ns - sequence.scan_end_ns(index)) <= 10, index
    # The insert-only scans' results carry the frame id of the others.
    assert len({result["frame_id"] for result in results.values()}) == 1


# ---- wrong time bases --------------------------------------------------------------------------

def vendor_points(xyz, names_and_types, columns):
    points = np.zeros(len(xyz), dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4")] + names_and_types)
    points["x"], points["y"], points["z"] = xyz.T
    for name, values in columns.items():
        points[name] = values
    return points


def velodyne(scale):
    # `time` should be seconds after the stamp.
    def cloud(xyz, times_s, stamp_ns):
        points = vendor_points(xyz, [("intensity", "<f4"), ("time", "<f4")], {"time": times_s * scale})
        return structured_cloud_dict(points, stamp_ns)
    return cloud


def mid360(absolute_seconds):
    # `timestamp` should be nanoseconds since the epoch.
    def cloud(xyz, times_s, stamp_ns):
        timestamp = stamp_ns / 1e9 + times_s if absolute_seconds else times_s * 1e9
        points = vendor_points(xyz, [("intensity", "<f4"), ("timestamp", "<f8")], {"timestamp": timestamp})
        return structured_cloud_dict(points, stamp_ns)
    return cloud


def array_in_seconds(xyz, times_s, stamp_ns):
    # An array's `t` should be nanoseconds after the stamp.
    return np.column_stack([xyz, times_s]).astype(np.float32), *divmod(stamp_ns, 1_000_000_000)


def array_with_zero_times(xyz, times_s, stamp_ns):
    cloud = np.zeros((len(xyz), 4), dtype=np.float32)
    cloud[:, :3] = xyz
    return cloud, *divmod(stamp_ns, 1_000_000_000)


def ouster(xyz, times_s, stamp_ns):
    points = vendor_points(xyz, [("intensity", "<f4"), ("t", "<u4")], {"t": np.round(times_s * 1e9)})
    return structured_cloud_dict(points, stamp_ns)


WRONG_TIME_BASES = {
    # vendor, cloud, IMU clock offset (s), what the warning must show
    "Velodyne time in milliseconds": ("Velodyne", velodyne(1e3), 0, ["99 s", "`time`"]),
    "Velodyne time in nanoseconds": ("Velodyne", velodyne(1e9), 0, ["`time`"]),
    "Mid-360 timestamp in seconds": ("LivoxMid360", mid360(absolute_seconds=True), 0, ["`timestamp`"]),
    "Mid-360 timestamp relative, in nanoseconds": ("LivoxMid360", mid360(absolute_seconds=False), 0,
                                                   ["`timestamp`", "lie -1"]),
    "array t in seconds": ("Ouster", array_in_seconds, 0, ["span 0 s", "`t`"]),
    "array t all 0": ("Ouster", array_with_zero_times, 0, ["span 0 s", "`t`"]),
    "IMU stamps 10^6 s behind the clouds": ("Ouster", ouster, -10 ** 6, ["the latest IMU sample is stamped -999"]),
    "IMU stamps 10^6 s ahead of the clouds": ("Ouster", ouster, 10 ** 6, ["the next IMU sample is stamped 1000"]),
}


@pytest.mark.parametrize("case", WRONG_TIME_BASES)
def test_a_wrong_time_base_is_explained_at_the_default_level(tmp_path, capfd, case):
    # Such a stream gives no result at all: unless a line at the default level says why (once,
    # not once per IMU sample), the user's recv() waits for ever without a clue.
    vendor, make_cloud, imu_offset_s, shows = WRONG_TIME_BASES[case]

    def explained(warnings):
        # The why and the figures may come in two lines: the points skipped, then the cloud dropped.
        return all(any(part in line for line in warnings) for part in shows)

    handle = ostrel.Handle(write_config(tmp_path, f"lidar.vendor = {vendor}\n"))
    rng = np.random.default_rng(0)
    xyz = rng.uniform(-10.0, 10.0, size=(2000, 3))
    times_s = np.linspace(0.0, 0.099, len(xyz))
    start_ns = 100 * 10 ** 9
    imu_ns = start_ns
    # A stream goes on until the warning comes (rate-limited process-wide, it may wait for the
    # interval after another handle's line), paced so that it lasts longer than that interval.
    warnings = []
    deadline = time.monotonic() + 20.0
    scan = 0
    while not explained(warnings) and time.monotonic() < deadline:
        stamp_ns = start_ns + 500_000_000 + scan * 100_000_000
        while imu_ns <= stamp_ns + 110_000_000:
            sec, nanosec = divmod(imu_ns + imu_offset_s * 10 ** 9, 1_000_000_000)
            handle.add_imu(sec, nanosec, _IDENTITY, _ZEROS9, [0.0, 0.0, 0.0], _ZEROS9, [0.0, 0.0, 9.81], _ZEROS9)
            imu_ns += 5_000_000
        cloud = make_cloud(xyz, times_s, stamp_ns)
        if isinstance(cloud, tuple):
            handle.add_pointcloud(*cloud)
        else:
            handle.add_pointcloud(cloud)
        scan += 1
        time.sleep(0.02)
        warnings += [line for line in capfd.readouterr().err.splitlines() if " WARN " in line and "tovara]" in line]
    del handle
    assert warnings, "no warning at the default level"
    assert explained(warnings), "\n".join(warnings)
