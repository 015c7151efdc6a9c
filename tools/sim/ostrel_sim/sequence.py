"""Synthetic sequences: generation, the file format, and access for feeding a handle.

A sequence holds IMU samples, optional wheel odometry, lidar scans in a vendor layout and the
ground truth of the base, driven along a route through a scene (routes.py, scene.py). Everything is drawn from NumPy generators seeded by (seed, stream),
so one seed gives the same bytes every time."""

import json
import multiprocessing
import os
from dataclasses import dataclass

import numpy as np

from . import geometry, lidars, routes
from .geometry import Transform
from .motion_sensors import MOUNTS, ImuNoise, imu_readings, odometry_readings
from .scene import SCENES
from .trajectory import Trajectory

FORMAT_LINE = "ostrel-sim-sequence 1"
DEFAULT_START_NS = 1_700_000_000 * 10 ** 9
IMU_PERIOD_NS = 5_000_000        # 200 Hz
ODOMETRY_PERIOD_NS = 20_000_000  # 50 Hz
TRUTH_PERIOD_NS = 1_000_000      # 1 kHz
FIRST_SCAN = 0.6013              # seconds: after the initial IMU window, off the IMU grid
_ALIGN = 64

# Independent random streams, so that changing one part leaves the others' draws alone.
_STREAM_IMU, _STREAM_ODOMETRY, _STREAM_RANGES = 1, 2, 3


@dataclass(frozen=True)
class SequenceSpec:
    lidar: str = "ouster32"      # a key of lidars.LIDARS
    mount: str = "default"       # a key of motion_sensors.MOUNTS
    duration: float = 14.0       # seconds of the route
    seed: int = 0
    odometry: bool = False
    start_ns: int = DEFAULT_START_NS
    imu_noise: ImuNoise = ImuNoise()
    route: str = "tour"          # a key of routes.ROUTES
    scene: str = "indoor"        # a key of scene.SCENES: where the route was laid out to drive


class Sequence:
    """Arrays by name (`arrays`) and metadata (`meta`); scans are the rows of arrays["scans"],
    each the bytes of one PointCloud2 data block."""

    def __init__(self, meta, arrays):
        self.meta = meta
        self.arrays = arrays
        self.layout = lidars.layout_of_fields(meta["fields"], meta["point_step"])

    def __getattr__(self, name):
        try:
            return self.__dict__["arrays"][name]
        except KeyError:
            raise AttributeError(name) from None

    @property
    def scan_count(self):
        return len(self.arrays["scan_stamp_ns"])

    @property
    def start_ns(self):
        return self.meta["start_ns"]

    def scan_end_ns(self, index):
        """Capture time of the scan's last point."""
        return int(self.scan_stamp_ns[index]) + int(self.scan_last_ns[index])

    def points(self, index):
        """The scan's points as a structured array in the vendor layout (a view, no copy)."""
        return self.arrays["scans"][index].view(self.layout)

    def cloud_dict(self, index, data=None):
        """The scan as a PointCloud2 dictionary; `data` replaces its bytes when given."""
        sec, nanosec = divmod(int(self.scan_stamp_ns[index]), 1_000_000_000)
        width, height, step = self.meta["width"], self.meta["height"], self.meta["point_step"]
        return {
            "header": {"stamp": {"sec": sec, "nanosec": nanosec}, "frame_id": "lidar"},
            "height": height,
            "width": width,
            "fields": [{"name": n, "offset": o, "datatype": d, "count": 1} for n, o, d in self.meta["fields"]],
            "is_bigendian": False,
            "point_step": step,
            "row_step": step * width,
            "data": self.arrays["scans"][index].tobytes() if data is None else data,
            "is_dense": True,
        }

    def truth_at(self, stamps_ns):
        """The base's true pose in the world at the given stamps: positions (N, 3) and rotation
        matrices (N, 3, 3), interpolated between the 1 kHz truth samples."""
        stamps = np.asarray(stamps_ns, dtype=np.int64)
        truth_ns = self.truth_stamp_ns
        if np.any(stamps < truth_ns[0]) or np.any(stamps > truth_ns[-1]):
            raise ValueError("stamp outside the ground truth")
        k = np.clip(np.searchsorted(truth_ns, stamps, side="right") - 1, 0, len(truth_ns) - 2)
        alpha = ((stamps - truth_ns[k]) / (truth_ns[k + 1] - truth_ns[k]))[:, None]
        position = (1 - alpha) * self.truth_position[k] + alpha * self.truth_position[k + 1]
        r0 = geometry.matrix_from_quat(self.truth_quaternion[k])
        r1 = geometry.matrix_from_quat(self.truth_quaternion[k + 1])
        step = geometry.rotation_log(np.einsum("nji,njk->nik", r0, r1))
        rotation = np.einsum("nij,njk->nik", r0, geometry.rotation_exp(step * alpha))
        return position, rotation

    def mount(self):
        return (Transform.from_dict(self.meta["base_to_lidar"]), Transform.from_dict(self.meta["lidar_to_imu"]))

    def config_text(self, base=None):
        """A user configuration that matches the sequence's lidar and mounting. `base`, a
        Transform in the sequence's base frame, puts the results' base frame elsewhere on the
        vehicle (by default it is the sequence's base)."""
        base_to_lidar, lidar_to_imu = self.mount()
        if base is not None:
            base_to_lidar = base.inverse().compose(base_to_lidar)
        lines = [
            f"lidar.vendor = {self.meta['vendor']}",
            _transform_lines("imu.from_lidar_transform", lidar_to_imu),
            _transform_lines("output.base_link.from_lidar_transform", base_to_lidar),
        ]
        if self.meta.get("max_range") is not None:
            # The empty beams of a scene with a reach read (0, 0, 0): a user drops them by range.
            lines.append("preprocessing.filter.distance.range = 10cm..")
        return "\n".join(lines + [""])

    # --- the file format ---------------------------------------------------------------------
    # A text header ("meta <key> <json>", "field <name> <offset> <datatype>", "array <name>
    # <dtype> <shape> <offset> <bytes>", then "end"), padding, and the raw little-endian arrays,
    # each at its offset. Readable with a few lines of any language (bench/stages reads it in
    # C++). Loading maps the small arrays and reads a scan from the file when it is asked for.

    def save(self, path):
        write_sequence(path, self.meta, {name: self.arrays[name] for name in self.arrays if name != "scans"},
                       self.arrays["scans"].shape, iter(self.arrays["scans"]))

    @classmethod
    def load(cls, path):
        meta, arrays = {}, {}
        with open(path, "rb") as f:
            if f.readline().decode().rstrip("\n") != FORMAT_LINE:
                raise ValueError(f"{path}: not a sequence file")
            entries = []
            while True:
                line = f.readline().decode().rstrip("\n")
                if line == "end":
                    break
                if not line:
                    raise ValueError(f"{path}: sequence header without end")
                kind, rest = line.split(" ", 1)
                if kind == "meta":
                    key, value = rest.split(" ", 1)
                    meta[key] = json.loads(value)
                elif kind == "array":
                    name, dtype, shape, offset, _ = rest.split(" ")
                    entries.append((name, np.dtype(dtype), tuple(int(n) for n in shape.split("x")), int(offset)))
        for name, dtype, shape, offset in entries:
            if name == "scans":
                arrays[name] = ScanRows(path, offset, shape)
            else:
                arrays[name] = np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=shape)
        return cls(meta, arrays)


class ScanRows:
    """The scans of a sequence file, read from the file one at a time when asked for (so that
    a replay holds one scan in memory, not the file's pages)."""

    dtype = np.dtype(np.uint8)

    def __init__(self, path, offset, shape):
        self.path = path
        self.offset = offset
        self.shape = shape

    def __len__(self):
        return self.shape[0]

    def __getitem__(self, index):
        index = range(self.shape[0])[index]  # bounds and negative indices as for a list
        with open(self.path, "rb") as f:
            f.seek(self.offset + index * self.shape[1])
            return np.frombuffer(f.read(self.shape[1]), dtype=np.uint8)

    def __iter__(self):
        return (self[i] for i in range(self.shape[0]))

    def __array__(self, dtype=None):
        rows = np.stack(list(self)) if self.shape[0] else np.zeros(self.shape, dtype=np.uint8)
        return rows if dtype is None else rows.astype(dtype)


def _number(value):
    # The configuration language wants a decimal point in every float and no exponent.
    text = f"{value:.15f}".rstrip("0")
    return text + "0" if text.endswith(".") else text


def _transform_lines(key, transform):
    t = ", ".join(f"{_number(v * 1000.0)}mm" for v in transform.translation)
    rows = ", ".join("[" + ", ".join(_number(v) for v in row) + "]" for row in transform.rotation)
    return f"{key}.translation = [{t}]\n{key}.rotation = [{rows}]"


def write_sequence(path, meta, arrays, scan_shape, scan_rows):
    """Writes the header and the small arrays, then streams the scan rows."""
    entries = [(name, np.ascontiguousarray(array)) for name, array in sorted(arrays.items())]
    header_lines = [FORMAT_LINE]
    for key in sorted(meta):
        header_lines.append(f"meta {key} {json.dumps(meta[key], sort_keys=True)}")
    for name, offset, datatype in meta["fields"]:
        header_lines.append(f"field {name} {offset} {datatype}")
    layout = [(name, array.dtype.str, array.shape, array.nbytes) for name, array in entries]
    layout.append(("scans", "|u1", tuple(scan_shape), int(np.prod(scan_shape))))
    # The header's own length decides the offsets; reserve room and fix it with padding.
    reserve = sum(len(line) + 1 for line in header_lines) + 128 * len(layout) + 16
    offset = -(-reserve // _ALIGN) * _ALIGN
    offsets = []
    for name, dtype, shape, nbytes in layout:
        offsets.append(offset)
        shape_text = "x".join(str(n) for n in shape) if shape else "0"
        header_lines.append(f"array {name} {dtype} {shape_text} {offset} {nbytes}")
        offset += -(-nbytes // _ALIGN) * _ALIGN
    header = ("\n".join(header_lines) + "\nend\n").encode()
    if len(header) > offsets[0]:
        raise AssertionError("sequence header larger than its reserve")
    tmp = f"{path}.partial"
    with open(tmp, "wb") as f:
        f.write(header)
        for (name, array), at in zip(entries, offsets):
            f.write(b"\0" * (at - f.tell()))
            f.write(array.tobytes())
        f.write(b"\0" * (offsets[-1] - f.tell()))
        rows = 0
        for row in scan_rows:
            f.write(np.ascontiguousarray(row, dtype=np.uint8).tobytes())
            rows += 1
        if rows != scan_shape[0]:
            raise AssertionError("scan count differs from the header")
    os.replace(tmp, path)


class Generator:
    """Draws one sequence. The small arrays are made at once; scans one at a time (`scan`), so
    that long sequences can be written without holding every scan in memory."""

    def __init__(self, spec: SequenceSpec):
        self.spec = spec
        self.lidar = lidars.LIDARS[spec.lidar]
        self.sensor_mount = MOUNTS[spec.mount]
        # The lidar of the turned mount rides higher on its base; either way it sees the scene
        # from about a metre up.
        base_height = 1.0 - self.sensor_mount.base_to_lidar.translation[2]
        self.trajectory = Trajectory(routes.ROUTES[spec.route](spec.duration, base_height=max(base_height, 0.5)))
        self.scene = SCENES[spec.scene]()
        self.offsets_ns = self.lidar.time_offsets_ns()
        period_ns = int(round(self.lidar.period * 1e9))
        first_ns = int(round(FIRST_SCAN * 1e9))
        last_start_ns = int(spec.duration * 1e9) - period_ns - 2 * IMU_PERIOD_NS
        self.scan_starts_ns = np.arange(first_ns, last_start_ns + 1, period_ns, dtype=np.int64)

    def _seconds(self, relative_ns):
        return np.asarray(relative_ns, dtype=np.float64) / 1e9

    def small_arrays(self):
        spec = self.spec
        duration_ns = int(spec.duration * 1e9)
        arrays = {}
        imu_ns = np.arange(0, duration_ns + 1, IMU_PERIOD_NS, dtype=np.int64)
        gyro, accel = imu_readings(self.trajectory, self.sensor_mount, self._seconds(imu_ns), spec.imu_noise,
                                   np.random.default_rng([spec.seed, _STREAM_IMU]))
        arrays.update(imu_stamp_ns=imu_ns + spec.start_ns, imu_gyro=gyro, imu_accel=accel)
        if spec.odometry:
            odom_ns = np.arange(0, duration_ns + 1, ODOMETRY_PERIOD_NS, dtype=np.int64)
            linear, angular, variances = odometry_readings(self.trajectory, self._seconds(odom_ns),
                                                           np.random.default_rng([spec.seed, _STREAM_ODOMETRY]))
            arrays.update(odom_stamp_ns=odom_ns + spec.start_ns, odom_linear=linear, odom_angular=angular,
                          odom_variance=variances)
        truth_ns = np.arange(0, duration_ns + 1, TRUTH_PERIOD_NS, dtype=np.int64)
        motion = self.trajectory.evaluate(self._seconds(truth_ns))
        arrays.update(truth_stamp_ns=truth_ns + spec.start_ns, truth_position=motion.position,
                      truth_quaternion=geometry.quat_from_matrix(motion.rotation))
        arrays.update(scan_stamp_ns=self.scan_starts_ns + spec.start_ns,
                      scan_last_ns=np.full(len(self.scan_starts_ns), self.offsets_ns.max(), dtype=np.int64))
        return arrays

    def meta(self):
        spec = self.spec
        base_to_lidar, lidar_to_imu = self.sensor_mount.base_to_lidar, self.sensor_mount.lidar_to_imu
        # Kept in the form a loaded file gives it (lists, not tuples).
        return json.loads(json.dumps({
            "lidar": spec.lidar, "vendor": self.lidar.vendor, "mount": spec.mount, "seed": spec.seed,
            "duration": spec.duration, "start_ns": spec.start_ns, "still": self.trajectory.spec.still,
            "odometry": spec.odometry, "width": self.lidar.width, "height": self.lidar.height,
            "point_step": self.lidar.layout.itemsize, "fields": lidars.pointcloud2_fields(self.lidar.layout),
            "base_to_lidar": base_to_lidar.to_dict(), "lidar_to_imu": lidar_to_imu.to_dict(),
            "route": spec.route, "scene": spec.scene, "max_range": self.scene.max_range,
        }))

    def scan(self, index):
        """The packed points of scan `index` (uint8, point_step bytes per point)."""
        header_rel_ns = int(self.scan_starts_ns[index])
        times = self._seconds(header_rel_ns + self.offsets_ns)
        unique_times, pose_of_point = np.unique(times, return_inverse=True)
        motion = self.trajectory.evaluate(unique_times)
        base_to_lidar = self.sensor_mount.base_to_lidar
        lidar_rotation = motion.rotation @ base_to_lidar.rotation
        lidar_origin = motion.position + motion.rotation @ base_to_lidar.translation
        directions = self.lidar.directions(times)
        world_directions = np.einsum("nij,nj->ni", lidar_rotation[pose_of_point], directions)
        distance, reflectivity, cos_incidence = self.scene.cast(lidar_origin[pose_of_point], world_directions)
        rng = np.random.default_rng([self.spec.seed, _STREAM_RANGES, index])
        ranges = distance + rng.normal(0.0, self.lidar.range_noise, distance.shape)
        intensity = np.clip(255.0 * reflectivity * (0.3 + 0.7 * cos_incidence) + rng.normal(0.0, 2.0, distance.shape),
                            0.0, 255.0)
        if self.scene.max_range is not None:
            # What lies beyond the lidar's reach gives no return: the point reads (0, 0, 0), as
            # spinning lidars report their empty beams.
            empty = distance > self.scene.max_range
            ranges = np.where(empty, 0.0, ranges)
            intensity = np.where(empty, 0.0, intensity)
        points = (directions * ranges[:, None]).astype(np.float32)
        packed = self.lidar.pack(points, ranges, intensity.astype(np.float32), self.offsets_ns,
                                 self.spec.start_ns + header_rel_ns)
        return packed.view(np.uint8)

    def scan_count(self):
        return len(self.scan_starts_ns)


def generate(spec: SequenceSpec = SequenceSpec()):
    """The whole sequence in memory."""
    generator = Generator(spec)
    arrays = generator.small_arrays()
    step = generator.lidar.layout.itemsize * generator.lidar.points_per_scan
    arrays["scans"] = np.zeros((generator.scan_count(), step), dtype=np.uint8)
    for i in range(generator.scan_count()):
        arrays["scans"][i] = generator.scan(i)
    return Sequence(generator.meta(), arrays)


_worker_generator = None


def _start_worker(spec):
    global _worker_generator
    _worker_generator = Generator(spec)


def _worker_scan(index):
    return _worker_generator.scan(index)


def write(spec: SequenceSpec, path, progress=None, workers=1):
    """Writes the sequence to `path` scan by scan, drawing scans in `workers` processes (each
    scan has its own random stream, so the file does not depend on the count);
    `progress(done, total)` after each scan."""
    generator = Generator(spec)
    total = generator.scan_count()
    step = generator.lidar.layout.itemsize * generator.lidar.points_per_scan

    def report(rows):
        for i, row in enumerate(rows):
            yield row
            if progress is not None:
                progress(i + 1, total)

    if workers <= 1:
        rows = (generator.scan(i) for i in range(total))
        write_sequence(path, generator.meta(), generator.small_arrays(), (total, step), report(rows))
        return
    context = multiprocessing.get_context("fork")
    with context.Pool(workers, initializer=_start_worker, initargs=(spec,)) as pool:
        rows = pool.imap(_worker_scan, range(total), chunksize=2)
        write_sequence(path, generator.meta(), generator.small_arrays(), (total, step), report(rows))
