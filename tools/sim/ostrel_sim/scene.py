"""A scene of axis-aligned boxes and closed-form ray casting against it.

Free space is the union of `rooms` (boxes seen from inside: a room's walls, floor and ceiling
are the faces of its box; where two rooms overlap, their shared wall is open). Solid `blocks`
(pillars, crates, cabinets) stand inside. Every ray from inside the free space hits something,
so a scan has no missing returns, unless the scene has a `max_range`: beyond it a lidar sees
nothing (open sky, the far end of a yard)."""

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Box:
    lo: tuple
    hi: tuple
    reflectivity: float = 0.5


def _slabs(origins, inverse, box):
    """Entry and exit distances of rays through a box (slab method, column by column)."""
    near = far = None
    for axis in range(3):
        t1 = (box.lo[axis] - origins[:, axis]) * inverse[:, axis]
        t2 = (box.hi[axis] - origins[:, axis]) * inverse[:, axis]
        lo, hi = np.minimum(t1, t2), np.maximum(t1, t2)
        near = lo if near is None else np.maximum(near, lo)
        far = hi if far is None else np.minimum(far, hi)
    return near, far


def _face_axis(points, box):
    """The axis of the face of `box` nearest to each point on its surface."""
    gaps = np.minimum(np.abs(points - np.asarray(box.lo)), np.abs(points - np.asarray(box.hi)))
    return np.argmin(gaps, axis=1)


class Scene:
    def __init__(self, rooms, blocks, max_range=None):
        self.rooms = tuple(rooms)
        self.blocks = tuple(blocks)
        # Metres; a surface further away gives no return.
        self.max_range = max_range

    def cast(self, origins, directions):
        """Distances along unit `directions` from `origins` (both (N, 3)) to the first surface,
        with the reflectivity of that surface and the cosine of the incidence angle."""
        # A direction component of exactly 0 would give 0 * inf; a tiny one gives the same hits.
        safe = np.where(directions == 0.0, 1e-300, directions)
        inverse = 1.0 / safe
        intervals = [_slabs(origins, inverse, room) for room in self.rooms]
        # Walk through overlapping rooms: from the current distance, jump to the furthest exit
        # of any room that contains it. As many passes as rooms reach the end of any chain.
        reach = np.zeros(len(origins))
        surface = np.full(len(origins), -1)
        for _ in self.rooms:
            for k, (near, far) in enumerate(intervals):
                better = (near <= reach + 1e-9) & (far > reach)
                reach = np.where(better, far, reach)
                surface = np.where(better, k, surface)
        distance = reach
        for k, block in enumerate(self.blocks):
            near, far = _slabs(origins, inverse, block)
            hit = (near <= far) & (near > 0.0) & (near < distance)
            distance = np.where(hit, near, distance)
            surface = np.where(hit, len(self.rooms) + k, surface)
        if np.any(surface < 0) or not np.all(np.isfinite(distance)):
            raise ValueError("a ray starts outside the free space of the scene")

        points = origins + directions * distance[:, None]
        boxes = self.rooms + self.blocks
        reflectivity = np.array([box.reflectivity for box in boxes])[surface]
        axis = np.zeros(len(origins), dtype=np.int64)
        for k in np.unique(surface):
            on = surface == k
            axis[on] = _face_axis(points[on], boxes[k])
        # The floor and ceiling of a room look different from its walls.
        reflectivity = np.where((axis == 2) & (surface < len(self.rooms)), reflectivity * 0.6, reflectivity)
        cos_incidence = np.abs(directions[np.arange(len(origins)), axis])
        return distance, reflectivity, cos_incidence


def indoor_scene():
    """A room, a corridor with wall cabinets and a hall at its far end, with pillars and crates."""
    rooms = [
        Box((-7.0, -5.0, 0.0), (7.0, 5.0, 3.0), 0.55),      # room
        Box((6.5, -1.6, 0.0), (21.5, 1.6, 2.6), 0.45),      # corridor
        Box((21.0, -5.0, 0.0), (31.0, 6.0, 4.0), 0.6),      # hall
    ]
    blocks = [
        # Room: two pillars, crates and a table-like block.
        Box((-2.3, -1.7, 0.0), (-1.9, -1.3, 3.0), 0.35),
        Box((3.6, -2.4, 0.0), (4.0, -2.0, 3.0), 0.35),
        Box((-6.6, 3.4, 0.0), (-5.4, 4.6, 1.2), 0.8),
        Box((-6.5, -4.6, 0.0), (-5.7, -3.8, 0.8), 0.7),
        Box((5.2, 3.6, 0.0), (6.6, 4.6, 0.9), 0.65),
        Box((5.6, -4.6, 0.0), (6.6, -3.0, 1.6), 0.75),
        Box((-0.6, 4.2, 0.0), (1.0, 4.9, 2.0), 0.5),
        Box((2.5, 1.8, 0.0), (3.3, 2.6, 0.7), 0.9),
        # Corridor: cabinets and a column standing out from the walls.
        Box((9.5, -1.6, 0.0), (10.3, -1.2, 2.0), 0.7),
        Box((12.5, 1.2, 0.0), (13.5, 1.6, 1.8), 0.7),
        Box((15.0, -1.6, 0.0), (15.4, -1.25, 2.6), 0.4),
        Box((17.8, 1.25, 0.0), (18.2, 1.6, 2.6), 0.4),
        Box((19.5, -1.6, 0.0), (20.5, -1.2, 1.0), 0.8),
        # Hall: pillars and crates.
        Box((26.6, 3.0, 0.0), (27.2, 3.6, 4.0), 0.35),
        Box((27.0, -2.6, 0.0), (27.6, -2.0, 4.0), 0.35),
        Box((29.5, 4.5, 0.0), (30.8, 5.8, 1.5), 0.8),
        Box((29.8, -4.8, 0.0), (30.8, -3.2, 1.0), 0.7),
        Box((22.0, 4.6, 0.0), (23.5, 5.8, 2.2), 0.6),
    ]
    return Scene(rooms, blocks)


def room_scene():
    """One room of 16 x 12 m, 3.2 m high, around the laps of the loop route (3.1 to 4 m from the
    origin): a column and a crate inside the laps, pillars, crates and cabinets outside."""
    rooms = [Box((-8.0, -6.0, 0.0), (8.0, 6.0, 3.2), 0.55)]
    blocks = [
        Box((-0.4, -0.4, 0.0), (0.4, 0.4, 3.2), 0.35),     # column in the middle
        Box((0.8, -1.6, 0.0), (1.8, -0.8, 0.9), 0.8),      # crate inside the laps
        Box((-5.2, 4.6, 0.0), (-4.6, 5.2, 3.2), 0.35),     # pillars
        Box((5.0, -5.4, 0.0), (5.6, -4.8, 3.2), 0.35),
        Box((-7.6, -5.6, 0.0), (-6.4, -4.2, 1.2), 0.7),    # crates in the corners
        Box((6.2, 4.4, 0.0), (7.6, 5.6, 0.8), 0.9),
        Box((-7.8, -1.0, 0.0), (-7.2, 2.0, 2.0), 0.6),     # cabinets along the walls
        Box((1.0, 5.5, 0.0), (3.5, 5.9, 1.8), 0.6),
        Box((7.3, -2.5, 0.0), (7.8, 0.5, 1.1), 0.75),
        Box((-3.0, -5.9, 0.0), (-1.0, -5.3, 0.9), 0.65),
    ]
    return Scene(rooms, blocks)


def yard_scene():
    """An open yard around the laps of the loop route: the ground, a building, a shed, a row of
    containers, a low wall and a few posts, all further than 5 m from the origin, and nothing
    else within 40 m (the lidar's reach here): most of what a lidar sees is the ground."""
    rooms = [Box((-200.0, -200.0, 0.0), (200.0, 200.0, 150.0), 0.4)]
    blocks = [
        Box((12.0, -10.0, 0.0), (20.0, 4.0, 6.0), 0.55),     # building
        Box((-17.0, 7.0, 0.0), (-11.0, 12.0, 3.5), 0.6),     # shed
        Box((-9.0, -12.5, 0.0), (-3.0, -10.1, 2.6), 0.75),   # containers
        Box((-2.5, -12.5, 0.0), (3.5, -10.1, 2.6), 0.7),
        Box((-25.0, 22.0, 0.0), (15.0, 22.3, 1.8), 0.5),     # low wall
        Box((6.0, 6.0, 0.0), (6.3, 6.3, 4.0), 0.4),          # posts
        Box((-7.0, 1.0, 0.0), (-6.7, 1.3, 4.0), 0.4),
        Box((5.5, -6.5, 0.0), (5.8, -6.2, 4.0), 0.4),
        Box((-1.0, 8.5, 0.0), (-0.7, 8.8, 4.0), 0.4),
    ]
    return Scene(rooms, blocks, max_range=40.0)


SCENES = {"indoor": indoor_scene, "room": room_scene, "yard": yard_scene}
