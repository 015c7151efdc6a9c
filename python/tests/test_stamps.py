"""Results depend on the stamps only: one stamped stream fed in different interleavings and at
different paces gives the same results, and a bad stamp costs its own scan at most."""

import threading
import time

import numpy as np
import pytest

import ostrel
from ostrel_sim import SequenceSpec, generate, replay

_IDENTITY = [1.0, 0.0, 0.0, 0.0]
_ZEROS9 = [0.0] * 9
_KEYS = ("timestamp_sec", "timestamp_nanosec", "position", "orientation", "pose_covariance", "linear_velocity",
         "angular_velocity", "twist_covariance", "points")
_KIND_ORDER = {"odom": 0, "imu": 1, "scan": 2}


@pytest.fixture(scope="module")
def sequence():
    return generate(SequenceSpec(lidar="ouster32", duration=5.0, seed=0, odometry=True))


class Message:
    """One message of the sequence with the time (ns) at which a live system has it: a sample at
    its stamp, a scan at its last point."""

    def __init__(self, kind, index, ready_ns, stamp_ns=None):
        self.kind = kind
        self.index = index
        self.ready_ns = ready_ns
        self.stamp_ns = ready_ns if stamp_ns is None else stamp_ns


def messages(sequence):
    out = [Message("imu", k, int(ns)) for k, ns in enumerate(sequence.imu_stamp_ns)]
    out += [Message("odom", k, int(ns)) for k, ns in enumerate(sequence.odom_stamp_ns)]
    out += [Message("scan", j, sequence.scan_end_ns(j), int(sequence.scan_stamp_ns[j])) for j in range(sequence.scan_count)]
    return out


class Feed:
    """Hands messages to a handle and keeps the scan number each scan got."""

    def __init__(self, handle, sequence):
        self.handle = handle
        self.sequence = sequence
        self.scan_ids = {}
        self.covariance = np.diag(sequence.odom_variance).ravel().tolist()

    def give(self, m):
        seq = self.sequence
        sec, nanosec = divmod(m.stamp_ns, 1_000_000_000)
        if m.kind == "imu":
            self.handle.add_imu(sec, nanosec, _IDENTITY, _ZEROS9, seq.imu_gyro[m.index].tolist(), _ZEROS9,
                                seq.imu_accel[m.index].tolist(), _ZEROS9)
        elif m.kind == "odom":
            self.handle.add_odom(sec, nanosec, seq.odom_linear[m.index].tolist(), seq.odom_angular[m.index].tolist(),
                                 self.covariance)
        else:
            cloud = seq.cloud_dict(m.index)
            cloud["header"]["stamp"] = {"sec": sec, "nanosec": nanosec}
            self.scan_ids[self.handle.add_pointcloud(cloud)] = m.index


def run(sequence, order, pace=None, timeout=60.0):
    """{scan index: result} of a handle fed `order` (a list of Message), each message at its
    `arrival` time (seconds, relative) when `pace` (a speed factor) is given, else at once."""
    handle = ostrel.Handle()
    results = replay.ResultQueue(handle)
    feed = Feed(handle, sequence)
    started = time.monotonic()
    for m in order:
        if pace is not None:
            delay = m.arrival / pace - (time.monotonic() - started)
            if delay > 0:
                time.sleep(delay)
        feed.give(m)
    by_index = {}
    last = max(feed.scan_ids)
    deadline = time.monotonic() + timeout
    while last not in (r["scan_id"] for r in by_index.values()) and time.monotonic() < deadline:
        result = results.get(0.2)
        if result is not None:
            by_index[feed.scan_ids[result["scan_id"]]] = result
    del handle
    return by_index


def arrivals(sequence, lag_s=None, first=None, batches_s=None):
    """The messages with their arrival times: at the time a live system has them, with one kind
    `lag_s` seconds late, or one kind all first, or clouds first then the samples in batches."""
    out = messages(sequence)
    start = sequence.start_ns
    for m in out:
        m.arrival = (m.ready_ns - start) / 1e9
        if lag_s is not None and m.kind == lag_s[0]:
            m.arrival += lag_s[1]
        if first is not None:
            m.arrival += 0.0 if m.kind == first else 1000.0
        if batches_s is not None:
            batch = m.arrival // batches_s
            m.arrival = batch * 10.0 + (0.0 if m.kind == "scan" else 5.0) + m.arrival / 1000.0
    out.sort(key=lambda m: (m.arrival, _KIND_ORDER[m.kind]))
    return out


ORDERS = {
    # name: (arrivals options, pace): pace None feeds at once, a number at that speed
    "IMU 1.2 s late, at live pace": (dict(lag_s=("imu", 1.2)), 1.0),
    "clouds 1.2 s late, at twice the pace": (dict(lag_s=("scan", 1.2)), 2.0),
    "all clouds first": (dict(first="scan"), None),
    "clouds first, then the IMU in 1.5 s batches": (dict(batches_s=1.5), None),
    "all IMU samples first": (dict(first="imu"), None),
    "odometry ahead": (dict(first="odom"), None),
    # Until its first sample arrives nothing waits for odometry (it is optional): late, it still
    # has to start before the first scan that is registered.
    "odometry 0.5 s late": (dict(lag_s=("odom", 0.5)), None),
}


@pytest.fixture(scope="module")
def interleaved(sequence):
    return run(sequence, arrivals(sequence))


def assert_same(results, reference):
    assert sorted(results) == sorted(reference)
    for index, result in results.items():
        for key in _KEYS:
            assert np.array_equal(np.asarray(result[key]), np.asarray(reference[index][key])), (index, key)


@pytest.mark.parametrize("order", ORDERS)
def test_the_results_depend_on_the_stamps_not_on_the_arrival_order_or_pace(sequence, interleaved, capfd, order):
    options, pace = ORDERS[order]
    assert len(interleaved) == sequence.scan_count
    assert_same(run(sequence, arrivals(sequence, **options), pace), interleaved)
    # The front end has nothing to say about a clean stream, however it comes, but that a stream
    # fed late is silent while the clouds go on.
    warnings = [line for line in capfd.readouterr().err.splitlines()
                if (" WARN " in line or " ERROR " in line) and "tovara]" in line
                and "is silent since" not in line and "more silences of the" not in line]
    assert not warnings, "\n".join(warnings)


# ---- one bad stamp ------------------------------------------------------------------------------

BAD_AT = 30
S = 1_000_000_000


def with_stamps(sequence, scan=None, imu=None, extra_imu=None, resend_imu=None, imu_lag_s=None):
    """The messages at their live times, a scan's or an IMU sample's stamp moved: `scan(j, ns)` and
    `imu(k, ns)` give the new stamp (or None to leave the sample out); `extra_imu` = (k, ns) adds a
    sample stamped ns right after sample k; `resend_imu` = (k, n) feeds the n samples up to k again
    right after k (a driver re-publishing its buffer); `imu_lag_s` makes the IMU that late."""
    out = []
    for m in arrivals(sequence, lag_s=("imu", imu_lag_s) if imu_lag_s else None):
        if m.kind == "scan" and scan is not None:
            m.stamp_ns = scan(m.index, m.stamp_ns)
        if m.kind == "imu" and imu is not None:
            m.stamp_ns = imu(m.index, m.stamp_ns)
            if m.stamp_ns is None:
                continue
        out.append(m)
        if m.kind == "imu" and extra_imu is not None and m.index == extra_imu[0]:
            extra = Message("imu", m.index, m.ready_ns, extra_imu[1])
            extra.arrival = m.arrival
            out.append(extra)
        if m.kind == "imu" and resend_imu is not None and m.index == resend_imu[0]:
            for k in range(m.index - resend_imu[1] + 1, m.index + 1):
                again = Message("imu", k, m.ready_ns, int(sequence.imu_stamp_ns[k]))
                again.arrival = m.arrival
                out.append(again)
    return out


def imu_in_scan(sequence, j, offset_ns=30_000_000):
    return int(np.searchsorted(sequence.imu_stamp_ns, sequence.scan_stamp_ns[j] + offset_ns))


def cloud_moved(seconds):
    return lambda sequence: dict(scan=lambda j, ns: ns + int(seconds * S) if j == BAD_AT else ns)


def imu_moved(seconds, count=1, first=None):
    def options(sequence):
        k0 = imu_in_scan(sequence, BAD_AT) if first is None else first
        return dict(imu=lambda k, ns: ns + int(seconds * S) if k0 <= k < k0 + count else ns)
    return options


def imu_rate_divided(by, from_scan):
    def options(sequence):
        k0 = imu_in_scan(sequence, from_scan)
        return dict(imu=lambda k, ns: None if k > k0 and (k - k0) % by else ns)
    return options


GLITCHES = {
    # name: (options from the sequence, scans that may be lost, pace)
    "cloud stamped 0.3 s ahead": (cloud_moved(0.3), {BAD_AT}, None),
    "cloud stamped 0.9 s ahead": (cloud_moved(0.9), {BAD_AT}, None),
    "cloud stamped 2 s behind": (cloud_moved(-2.0), {BAD_AT}, None),
    "cloud stamped as the one before": (
        lambda seq: dict(scan=lambda j, ns: int(seq.scan_stamp_ns[BAD_AT - 1]) if j == BAD_AT else ns), {BAD_AT}, None),
    "IMU sample stamped 0.5 s ahead": (imu_moved(0.5), set(), None),
    "IMU sample stamped 0.9 s ahead": (imu_moved(0.9), set(), None),
    "five IMU samples stamped 0.5 s ahead": (imu_moved(0.5, 5), set(), None),
    "five IMU samples stamped 100 s behind": (imu_moved(-100.0, 5), set(), None),
    "an extra IMU sample 10^6 s ahead, at live pace": (
        lambda seq: dict(extra_imu=(imu_in_scan(seq, BAD_AT), int(seq.imu_stamp_ns[imu_in_scan(seq, BAD_AT)]) + 10 ** 6 * S)),
        set(), 1.0),
    # A driver's garbage stamp at start-up: the stream starts with the samples that follow it.
    "the first IMU sample stamped 10^6 s ahead, at live pace": (imu_moved(1e6, first=0), set(), 1.0),
    "the first IMU sample stamped 0.5 s ahead, at live pace": (imu_moved(0.5, first=0), set(), 1.0),
    # Bursts longer than the samples that witness a jump: the stream's return proves them glitches.
    "12 IMU samples stamped 0.5 s ahead, at live pace": (imu_moved(0.5, 12), set(), 1.0),
    # Bursts longer than the judge's hold (0.1 s of their stamps) are taken for moves; when the
    # stream comes back, the time between is handled like an outage.
    "40 IMU samples stamped 0.5 s ahead": (imu_moved(0.5, 40), set(), None),
    "40 IMU samples stamped 0.5 s behind": (imu_moved(-0.5, 40), set(), None),
    "40 IMU samples stamped 3 s ahead, at live pace": (imu_moved(3.0, 40), set(), 1.0),
    "40 IMU samples stamped 3 s behind": (imu_moved(-3.0, 40), set(), None),
    "100 IMU samples stamped 0.5 s ahead": (imu_moved(0.5, 100), set(), None),
    "100 IMU samples stamped 0.5 s behind, at live pace": (imu_moved(-0.5, 100), set(), 1.0),
    "100 IMU samples stamped 3 s ahead": (imu_moved(3.0, 100), set(), None),
    "100 IMU samples stamped 3 s behind": (imu_moved(-3.0, 100), set(), None),
    # A driver re-publishing its buffer after a reconnect: old news.
    "the last 60 IMU samples fed again, at live pace": (
        lambda seq: dict(resend_imu=(imu_in_scan(seq, BAD_AT), 60)), set(), 1.0),
    # A cloud stamped far ahead while the IMU comes late: its end is not trusted before its stamp
    # is judged, so the scans before it still wait for their samples.
    "cloud stamped 100 s ahead, the IMU 1.2 s late, at live pace": (
        lambda seq: dict(scan=lambda j, ns: ns + 100 * S if j == BAD_AT else ns, imu_lag_s=1.2), {BAD_AT}, 1.0),
}


# Bursts longer than the hold: their scans are registered as in an outage (and told so), and the
# pose stays within 10 cm of the clean run instead of 5.
BURSTS_LONGER_THAN_THE_HOLD = {name for name in GLITCHES if name.startswith(("40 IMU", "100 IMU"))}


@pytest.mark.parametrize("case", GLITCHES)
def test_a_bad_stamp_costs_its_own_scan_at_most(sequence, interleaved, capfd, case):
    make_options, may_lose, pace = GLITCHES[case]
    results = run(sequence, with_stamps(sequence, **make_options(sequence)), pace)
    lost = set(interleaved) - set(results)
    assert lost <= may_lose, sorted(lost)
    # What the front end says names the stamps, never another cause (a burst longer than a scan
    # leaves that scan without samples: an outage, and told so).
    err = capfd.readouterr().err
    long_burst = case in BURSTS_LONGER_THAN_THE_HOLD
    for wrong in ("IMU silent", "waits no longer", "different clocks", "has stopped", "another clock"):
        if wrong == "IMU silent" and long_burst:
            continue
        assert wrong not in err, err
    for index in range(BAD_AT + 1, sequence.scan_count):
        error = np.linalg.norm(np.asarray(results[index]["position"]) - interleaved[index]["position"])
        assert error < (0.10 if long_burst else 0.05), (index, error)


def test_an_imu_whose_rate_drops_is_followed_at_its_new_rate(sequence, interleaved, capfd):
    """An IMU that drops to 5 Hz mid-drive: every later sample is taken (the new period is
    learned from the samples after the change), no scan is lost, nothing calls it stopped."""
    rate = 1e9 / float(np.median(np.diff(sequence.imu_stamp_ns)))
    by = int(round(rate / 5))
    # From the first second on: the new rate is taken once ten samples (2 s) have followed it.
    k0 = imu_in_scan(sequence, 10)
    results = run(sequence, with_stamps(sequence, **imu_rate_divided(by, 10)(sequence)), 1.0)
    last_sample = max(ns for k, ns in enumerate(sequence.imu_stamp_ns) if k <= k0 or (k - k0) % by == 0)
    # Only scans that end after the last sample wait on, for the one that would close them.
    waiting = {j for j in interleaved if sequence.scan_end_ns(j) >= last_sample}
    assert set(interleaved) - set(results) <= waiting
    err = capfd.readouterr().err
    for wrong in ("IMU silent", "waits no longer", "has stopped", "skipped"):
        assert wrong not in err, err


@pytest.fixture(scope="module")
def long_sequence():
    return generate(SequenceSpec(lidar="ouster32", duration=13.0, seed=0, odometry=True))


def run_clouds_through_first(sequence, capfd, timeout=60.0):
    """({scan index: result}, stderr so far) of a handle given every cloud, and only once it has
    worked through them all, every sample. The clouds reach the merge through the filtering
    thread, the samples straight from the caller: fed right after the clouds, samples overtake
    the clouds still being filtered on a loaded machine. A recv() waiting on the handle says when
    nothing is left in hand."""
    handle = ostrel.Handle()
    feed = Feed(handle, sequence)
    order = arrivals(sequence, first="scan")
    for m in order:
        if m.kind == "scan":
            feed.give(m)
    last = max(feed.scan_ids)
    results = []

    def consume():
        while last not in (r["scan_id"] for r in results):
            results.append(handle.recv())

    consumer = threading.Thread(target=consume, daemon=True)
    consumer.start()
    err = ""
    deadline = time.monotonic() + timeout
    while "nothing left to work on" not in err:
        assert time.monotonic() < deadline, err
        time.sleep(0.05)
        err += capfd.readouterr().err
    for m in order:
        if m.kind != "scan":
            feed.give(m)
    consumer.join(max(0.0, deadline - time.monotonic()))
    assert not consumer.is_alive(), f"the last scan gave no result; {len(results)} did"
    del handle
    return {feed.scan_ids[r["scan_id"]]: r for r in results}, err


def test_a_scan_that_waits_no_longer_gives_up_for_itself_only(long_sequence, capfd):
    """All clouds of 13 s first, then the samples: only the scans more than 10 s of stamps behind
    the last cloud wait no longer (and are dropped: no IMU sample has come); every later scan
    waits for its samples, as a scan within the lead does."""
    seq = long_sequence
    results, err = run_clouds_through_first(seq, capfd)
    last_end = seq.scan_end_ns(seq.scan_count - 1)
    # A scan that ends exactly the lead before the last is on the edge, which stamps of 1.7e9 s in
    # doubles do not resolve.
    within_lead = {j for j in range(seq.scan_count) if last_end - seq.scan_end_ns(j) < 10 * S}
    missing = within_lead - set(results)
    # The first scans of a start end before the IMU samples that follow the initial window.
    assert all(seq.scan_end_ns(j) - seq.start_ns < 0.7 * S for j in missing), sorted(missing)
    err += capfd.readouterr().err
    assert err.count("waits no longer") <= 1, err
    assert "IMU silent" not in err, err
