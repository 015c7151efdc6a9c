"""Lidar models: beam patterns, capture times and the vendor point layouts they are sent in.

Every point is measured at its own capture time, from the lidar pose at that time, and
reported in the lidar frame of that moment: a moving lidar's scan is distorted as a real
one is. Times are integer nanoseconds after the scan's header stamp, which is the capture
time of the first point."""

from dataclasses import dataclass

import numpy as np

# PointCloud2 datatype codes by NumPy kind and width.
_DATATYPES = {("u", 1): 2, ("u", 2): 4, ("u", 4): 6, ("f", 4): 7, ("f", 8): 8}


def _layout(fields, itemsize):
    names = [f[0] for f in fields]
    formats = [f[1] for f in fields]
    offsets = [f[2] for f in fields]
    return np.dtype({"names": names, "formats": formats, "offsets": offsets, "itemsize": itemsize})


# The spinning lidar's layout: x, y, z, intensity, t (ns after the header) and the extra
# per-point fields such a sensor sends, padded to 32 bytes.
OUSTER_LAYOUT = _layout([("x", "<f4", 0), ("y", "<f4", 4), ("z", "<f4", 8), ("intensity", "<f4", 12),
                         ("t", "<u4", 16), ("reflectivity", "<u2", 20), ("ring", "<u2", 22),
                         ("range", "<u4", 24)], 32)
# The solid-state lidar's layout: x, y, z, intensity, tag, line and an absolute timestamp in
# nanoseconds as a double at an unaligned offset, 26 bytes a point.
MID360_LAYOUT = _layout([("x", "<f4", 0), ("y", "<f4", 4), ("z", "<f4", 8), ("intensity", "<f4", 12),
                         ("tag", "u1", 16), ("line", "u1", 17), ("timestamp", "<f8", 18)], 26)


def pointcloud2_fields(layout):
    """The PointCloud2 field descriptors of a layout: (name, offset, datatype code)."""
    fields = []
    for name in layout.names:
        dtype, offset = layout.fields[name][:2]
        fields.append((name, offset, _DATATYPES[(dtype.kind, dtype.itemsize)]))
    return fields


def layout_of_fields(fields, point_step):
    """The layout that PointCloud2 field descriptors (name, offset, datatype code) describe."""
    formats = {code: f"<{kind}{width}" for (kind, width), code in _DATATYPES.items()}
    return _layout([(name, formats[code], offset) for name, offset, code in fields], point_step)


@dataclass(frozen=True)
class SpinningLidar:
    """A rotating multi-beam lidar: `beams` elevations spread evenly over the vertical field of
    view, `columns` azimuth steps per turn, one column at a time."""
    beams: int
    columns: int
    fov_down: float  # degrees below the horizon
    fov_up: float    # degrees above the horizon
    period: float = 0.1
    range_noise: float = 0.01
    vendor: str = "Ouster"
    layout: np.dtype = OUSTER_LAYOUT

    @property
    def points_per_scan(self):
        return self.beams * self.columns

    @property
    def height(self):
        return self.beams

    @property
    def width(self):
        return self.columns

    def time_offsets_ns(self):
        """Capture time of every point after the header stamp, row-major (beam, column)."""
        column_ns = np.round(np.arange(self.columns) * (self.period * 1e9 / self.columns)).astype(np.int64)
        return np.broadcast_to(column_ns, (self.beams, self.columns)).ravel()

    def directions(self, absolute_times):
        """Unit ray directions in the lidar frame, (N, 3), in the order of time_offsets_ns."""
        del absolute_times  # the pattern repeats every turn
        elevation = np.radians(np.linspace(self.fov_up, -self.fov_down, self.beams))
        # The head turns clockwise seen from above, starting behind the sensor.
        azimuth = np.pi - 2.0 * np.pi * np.arange(self.columns) / self.columns
        el, az = np.meshgrid(elevation, azimuth, indexing="ij")
        return np.stack([np.cos(el) * np.cos(az), np.cos(el) * np.sin(az), np.sin(el)], axis=-1).reshape(-1, 3)

    def pack(self, points, ranges, intensity, offsets_ns, header_ns):
        del header_ns
        out = np.zeros(len(points), dtype=self.layout)
        out["x"], out["y"], out["z"] = points[:, 0], points[:, 1], points[:, 2]
        out["intensity"] = intensity
        out["t"] = offsets_ns
        out["reflectivity"] = np.round(intensity).astype(np.uint16)
        out["ring"] = np.repeat(np.arange(self.beams, dtype=np.uint16), self.columns)
        out["range"] = np.round(ranges * 1000.0).astype(np.uint32)
        return out


@dataclass(frozen=True)
class ForwardLidar(SpinningLidar):
    """A lidar that sees only ahead: `beams` elevations, and `columns` azimuths spread evenly over
    `field_of_view` degrees centred on its x axis, swept from left to right one column at a time
    over the scan period. Sent in the spinning lidar's layout, times from the header stamp."""
    field_of_view: float = 90.0  # degrees

    def directions(self, absolute_times):
        del absolute_times  # the pattern repeats every sweep
        elevation = np.radians(np.linspace(self.fov_up, -self.fov_down, self.beams))
        # Column centres: the outermost lie half a step inside the edges of the field of view.
        half = np.radians(0.5 * self.field_of_view)
        azimuth = half - 2.0 * half * (np.arange(self.columns) + 0.5) / self.columns
        el, az = np.meshgrid(elevation, azimuth, indexing="ij")
        return np.stack([np.cos(el) * np.cos(az), np.cos(el) * np.sin(az), np.sin(el)], axis=-1).reshape(-1, 3)


@dataclass(frozen=True)
class RosetteLidar:
    """A solid-state lidar with a non-repeating pattern: `lines` lasers sweep the azimuth
    slowly and the elevation quickly, at frequencies that share no period with the frame
    rate, so consecutive frames cover different directions."""
    points_per_scan: int = 20000
    lines: int = 4
    fov_down: float = 7.0
    fov_up: float = 52.0
    period: float = 0.1
    azimuth_rate: float = 7.31       # turns per second
    elevation_rate: float = 1237.7   # sweeps per second
    range_noise: float = 0.015
    vendor: str = "LivoxMid360"
    layout: np.dtype = MID360_LAYOUT

    height = 1

    @property
    def width(self):
        return self.points_per_scan

    def time_offsets_ns(self):
        step = self.period * 1e9 / self.points_per_scan
        return np.round(np.arange(self.points_per_scan) * step).astype(np.int64)

    def directions(self, absolute_times):
        line = np.arange(len(absolute_times)) % self.lines
        azimuth = 2.0 * np.pi * (self.azimuth_rate * absolute_times + line / self.lines)
        phase = 2.0 * np.pi * (self.elevation_rate * absolute_times + line * 0.37)
        middle = 0.5 * (self.fov_up - self.fov_down)
        half = 0.5 * (self.fov_up + self.fov_down)
        elevation = np.radians(middle + half * np.sin(phase) * (0.55 + 0.45 * np.cos(0.5 * phase + line)))
        return np.stack([np.cos(elevation) * np.cos(azimuth), np.cos(elevation) * np.sin(azimuth),
                         np.sin(elevation)], axis=-1)

    def pack(self, points, ranges, intensity, offsets_ns, header_ns):
        del ranges
        out = np.zeros(len(points), dtype=self.layout)
        out["x"], out["y"], out["z"] = points[:, 0], points[:, 1], points[:, 2]
        out["intensity"] = intensity
        out["tag"] = 0x10
        out["line"] = np.arange(len(points)) % self.lines
        out["timestamp"] = (header_ns + offsets_ns).astype(np.float64)
        return out


LIDARS = {
    "ouster64": SpinningLidar(beams=64, columns=1024, fov_down=16.6, fov_up=16.6),
    "ouster32": SpinningLidar(beams=32, columns=512, fov_down=22.5, fov_up=22.5),
    "mid360": RosetteLidar(),
    # 90° ahead, 32 x 512 points at 10 Hz.
    "front90": ForwardLidar(beams=32, columns=512, fov_down=22.5, fov_up=22.5),
}
