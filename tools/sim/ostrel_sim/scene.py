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
    """Entry and exit distances of rays through a box (slab method, axis by axis). `origins` and
    `inverse` (the inverse directions) hold one row per axis, (3, N)."""
    near = far = None
    for axis in range(3):
        t1 = (box.lo[axis] - origins[axis]) * inverse[axis]
        t2 = (box.hi[axis] - origins[axis]) * inverse[axis]
        lo, hi = np.minimum(t1, t2), np.maximum(t1, t2)
        near = lo if near is None else np.maximum(near, lo)
        far = hi if far is None else np.minimum(far, hi)
    return near, far


def _face_axis(points, lo, hi):
    """The axis of the face nearest to each point on the surface of its box (corners `lo`, `hi`,
    one row per point)."""
    gaps = np.minimum(np.abs(points - lo), np.abs(points - hi))
    return np.argmin(gaps, axis=1)


@dataclass(frozen=True)
class _Group:
    """Blocks near each other, and a box that holds them all."""
    box: Box
    members: tuple

    def gap(self, point):
        """Distance from a point to the group's box."""
        outside = np.maximum(np.maximum(np.asarray(self.box.lo) - point, point - np.asarray(self.box.hi)), 0.0)
        return float(np.linalg.norm(outside))


def _group_blocks(blocks, cell=5.0):
    """Blocks grouped by the cell of a horizontal grid that holds their centre."""
    cells = {}
    for k, block in enumerate(blocks):
        centre = 0.5 * (np.asarray(block.lo[:2]) + np.asarray(block.hi[:2]))
        cells.setdefault(tuple(np.floor(centre / cell).astype(int)), []).append(k)
    groups = []
    for members in cells.values():
        lo = np.min([blocks[k].lo for k in members], axis=0)
        hi = np.max([blocks[k].hi for k in members], axis=0)
        groups.append(_Group(Box(tuple(lo), tuple(hi)), tuple(members)))
    return tuple(groups)


class Scene:
    def __init__(self, rooms, blocks, max_range=None):
        self.rooms = tuple(rooms)
        self.blocks = tuple(blocks)
        # Metres; a surface further away gives no return.
        self.max_range = max_range
        self._groups = _group_blocks(self.blocks)
        boxes = self.rooms + self.blocks
        self._lo = np.array([box.lo for box in boxes], dtype=float)
        self._hi = np.array([box.hi for box in boxes], dtype=float)
        self._reflectivity = np.array([box.reflectivity for box in boxes])

    def cast(self, origins, directions):
        """Distances along unit `directions` from `origins` (both (N, 3)) to the first surface,
        with the reflectivity of that surface and the cosine of the incidence angle. Raises
        ValueError when a ray starts outside every room or inside a block."""
        # A direction component of exactly 0 would give 0 * inf; a tiny one gives the same hits.
        safe = np.where(directions == 0.0, 1e-300, directions)
        # Row by row: the slabs read one axis of every ray at a time.
        inverse = np.ascontiguousarray((1.0 / safe).T)
        rows = np.ascontiguousarray(origins.T)
        intervals = [_slabs(rows, inverse, room) for room in self.rooms]
        # Walk through overlapping rooms: from the current distance, jump to the furthest exit
        # of any room that contains it. As many passes as rooms reach the end of any chain.
        reach = np.zeros(len(origins))
        surface = np.full(len(origins), -1)
        for _ in self.rooms:
            for k, (near, far) in enumerate(intervals):
                better = (near <= reach + 1e-9) & (far > reach)
                reach = np.where(better, far, reach)
                surface = np.where(better, k, surface)
        # Before the blocks: a ray from outside every room could still hit a block.
        if np.any(surface < 0) or not np.all(np.isfinite(reach)):
            raise ValueError("a ray starts outside the free space of the scene")
        distance = reach
        self._cast_blocks(rows, inverse, distance, surface)

        points = origins + directions * distance[:, None]
        reflectivity = self._reflectivity[surface]
        axis = _face_axis(points, self._lo[surface], self._hi[surface])
        # The floor and ceiling of a room look different from its walls.
        reflectivity = np.where((axis == 2) & (surface < len(self.rooms)), reflectivity * 0.6, reflectivity)
        cos_incidence = np.abs(directions[np.arange(len(origins)), axis])
        return distance, reflectivity, cos_incidence

    def _cast_blocks(self, origins, inverse, distance, surface):
        """Lowers `distance` to the nearest block each ray hits, and sets `surface` to it (both in
        place). Of blocks hit at the same distance the first listed wins, as a room wins over a
        block, so the order in which groups are tried changes nothing. A group's box holds its
        blocks' boxes, and the slab distances are monotonic in the planes, so a ray that misses
        the group's box misses every block in it: only the rays that reach a group's box, nearer
        than their surface so far, are tried against its blocks. `origins` and `inverse` by rows,
        (3, N), as _slabs takes them."""
        centre = origins.mean(axis=1)
        reach = np.inf if self.max_range is None else self.max_range + 1.0
        spread = np.linalg.norm(origins - centre[:, None], axis=0).max()
        order = sorted(self._groups, key=lambda group: group.gap(centre))
        first_block = len(self.rooms)
        for group in order:
            # Beyond the reach, a hit gives no return whichever surface it is.
            if group.gap(centre) - spread > reach:
                break
            near, far = _slabs(origins, inverse, group.box)
            # At most as near, not nearer: a block as near as the surface so far may be listed first.
            rays = np.flatnonzero((near <= far) & (far > 0.0) & (near <= distance))
            if not rays.size:
                continue
            ray_origins, ray_inverse = origins[:, rays], inverse[:, rays]
            ray_distance, ray_surface = distance[rays], surface[rays]
            for k in group.members:
                near, far = _slabs(ray_origins, ray_inverse, self.blocks[k])
                if np.any((near < 0.0) & (far > 0.0)):
                    raise ValueError("a ray starts inside a solid block of the scene")
                index = first_block + k
                hit = (near <= far) & (near > 0.0) & (
                    (near < ray_distance) | ((near == ray_distance) & (index < ray_surface)))
                ray_distance = np.where(hit, near, ray_distance)
                ray_surface = np.where(hit, index, ray_surface)
            distance[rays] = ray_distance
            surface[rays] = ray_surface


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


def _rack(x0, y0, y1, bays, height, levels, loads):
    """A row of pallet racking along x from `x0`, between y0 and y1: upright frames between bays
    of the given lengths (None: a cross-aisle 2.4 m wide), a deck at each of `levels` heights,
    and on the floor and each deck a pallet load in the bays that `loads` marks with "#" (one
    string per storey, one character per bay)."""
    runs = [[]]  # the bays between cross-aisles, each as (start, length)
    x = x0
    for bay in bays:
        if bay is None:
            runs.append([])
            x += 2.4
        else:
            runs[-1].append((x, bay))
            x += bay
    blocks = []
    index = 0
    for run in (run for run in runs if run):
        start, end = run[0][0], run[-1][0] + run[-1][1]
        blocks += [Box((start, y0, z), (end, y1, z + 0.12), 0.45) for z in levels]
        blocks.append(Box((start - 0.1, y0, 0.0), (start, y1, height), 0.3))
        for left, length in run:
            blocks.append(Box((left + length - 0.1, y0, 0.0), (left + length, y1, height), 0.3))
            for storey, floor in enumerate((0.0,) + tuple(levels)):
                if loads[storey][index] != "#":
                    continue
                # Loads stand back from the beams, and not all are as tall.
                bottom = floor + 0.12 if storey else 0.0
                top = floor + 0.12 + (1.05 if (index + storey) % 3 else 0.8)
                blocks.append(Box((left + 0.15, y0 + 0.08, bottom), (left + length - 0.25, y1 - 0.08, top),
                                  0.6 + 0.08 * ((index * 7 + storey) % 4)))
            index += 1
    return blocks


def warehouse_scene():
    """A hall of 40 x 25 m, 8 m high, with six rows of pallet racking along its length: a block
    of two rows in the middle (y 1.5 to 2.5 m either side, x -6.5 to 6.5 m) that the oval route
    laps around, a longer row beyond each of its aisles and a row along each long wall. The rows
    are alike, not identical: bays of different lengths, cross-aisles in different places,
    different loads missing. Pillars, pallets and crates stand at the two ends, which differ."""
    rooms = [Box((-20.0, -12.5, 0.0), (20.0, 12.5, 8.0), 0.5)]
    blocks = []
    # The middle block, around which the route laps.
    blocks += _rack(-6.5, 1.5, 2.5, (2.7, 2.7, 2.6, 2.7, 2.3), 5.0, (1.6, 3.2),
                    ("##.##", "#.###", "###.#"))
    blocks += _rack(-6.5, -2.5, -1.5, (2.6, 2.6, None, 2.7, 3.2), 5.0, (1.6, 3.2),
                    ("#.##", "####", "##.#"))
    # Beyond the route's aisles: longer rows with a cross-aisle each, not in the same place.
    blocks += _rack(-14.5, 7.0, 8.1, (2.7, 2.7, 2.7, None, 2.7, 2.7, 2.7, 2.7, 2.7, 2.7), 6.0, (1.7, 3.4, 5.0),
                    ("###.#####", "#.#######", "####.##.#", "##.#####."))
    blocks += _rack(-13.0, -8.1, -7.0, (2.9, 2.9, 2.9, 2.9, 2.9, None, 2.9, 2.9, 2.9), 6.0, (1.7, 3.4, 5.0),
                    ("#####.##", "###.####", ".#######", "####.#.#"))
    # Along the long walls.
    blocks += _rack(-17.5, 11.2, 12.3, (2.8,) * 6 + (None,) + (2.8,) * 5, 6.5, (1.8, 3.6, 5.4),
                    ("#" * 11, "##.######.#", "#####.#####", "#.#########"))
    blocks += _rack(-16.0, -12.3, -11.2, (2.8,) * 4 + (None,) + (2.8,) * 7, 6.5, (1.8, 3.6, 5.4),
                    ("###########", "####.######", "#########.#", "##.##.#####"))
    # Pillars, the roof's columns.
    for x, y in ((-16.0, -5.5), (-16.0, 5.0), (16.5, -4.0), (16.5, 5.5), (0.0, 10.0), (0.0, -10.2)):
        blocks.append(Box((x - 0.25, y - 0.25, 0.0), (x + 0.25, y + 0.25, 8.0), 0.35))
    # Pallets and crates: stacked at the east end, a few scattered at the west end and in the
    # middle block's own aisle.
    blocks += [
        Box((15.0, -1.5, 0.0), (16.2, -0.3, 1.4), 0.8),
        Box((15.0, 0.2, 0.0), (16.2, 1.4, 2.2), 0.75),
        Box((17.5, -9.0, 0.0), (19.6, -6.0, 1.1), 0.7),
        Box((18.2, 1.0, 0.0), (19.5, 4.5, 2.6), 0.65),
        Box((14.5, 8.8, 0.0), (15.7, 10.0, 0.9), 0.85),
        Box((-15.5, -1.0, 0.0), (-14.3, 0.2, 1.0), 0.8),
        Box((-19.4, 2.5, 0.0), (-17.0, 4.0, 1.8), 0.7),
        Box((-18.8, -9.8, 0.0), (-17.6, -8.6, 0.6), 0.9),
        Box((-3.0, -0.6, 0.0), (-1.8, 0.6, 1.2), 0.8),
        Box((2.5, -1.2, 0.0), (3.3, -0.4, 0.7), 0.9),
    ]
    return Scene(rooms, blocks)


def _building(x0, x1, side, setback, height, style):
    """A building on one side of the street (`side` +1 north, -1 south), its facade `setback`
    metres beyond the 10 m line, 18 m deep: "plain"; "bays" (bay windows standing 0.6 m out
    of the upper floors every 6 m); "arcade" (the ground floor 2 m behind the facade); or
    "stepped" (a top storey 3 m behind the facade)."""
    face = 10.0 + setback

    def box(y_near, y_far, z0, z1, reflectivity, x_lo=x0, x_hi=x1):
        y0, y1 = side * y_near, side * y_far
        return Box((x_lo, min(y0, y1), z0), (x_hi, max(y0, y1), z1), reflectivity)

    reflectivity = 0.45 + 0.1 * ((int(x0) // 7) % 4)
    if style == "arcade":
        blocks = [box(face + 2.0, face + 18.0, 0.0, 4.0, reflectivity), box(face, face + 18.0, 4.0, height, reflectivity)]
        # Columns along the arcade.
        x = x0 + 0.3
        while x + 0.4 <= x1:
            blocks.append(box(face, face + 0.4, 0.0, 4.0, reflectivity, x, x + 0.4))
            x += 4.5
        return blocks
    blocks = [box(face, face + 18.0, 0.0, height, reflectivity)]
    if style == "bays":
        x = x0 + 1.5
        while x + 2.4 <= x1 - 1.0:
            blocks.append(box(face - 0.6, face, 3.0, height - 2.0, reflectivity + 0.1, x, x + 2.4))
            x += 6.0
    elif style == "stepped":
        blocks.append(box(face + 3.0, face + 18.0, height, height + 3.5, reflectivity))
    return blocks


def _parked(x0, x1, side, pattern):
    """Cars parked along a curb between x0 and x1 (`side` +1 north, -1 south): body and cabin, or
    a taller van; `pattern` cycles through (length, gap after) pairs, a length above 5 m for a van."""
    blocks = []
    x = x0
    k = 0
    while True:
        length, gap = pattern[k % len(pattern)]
        if x + length > x1:
            return blocks
        near, far = 5.6 + 0.1 * (k % 3), 7.3
        y0, y1 = sorted((side * near, side * far))
        if length > 5.0:
            blocks.append(Box((x, y0, 0.3), (x + length, y1, 2.3), 0.7))
        else:
            blocks.append(Box((x, y0, 0.3), (x + length, y1, 0.95), 0.8))
            blocks.append(Box((x + 1.0, y0 + 0.1, 0.95), (x + length - 0.9, y1 - 0.1, 1.45), 0.3))
        x += length + gap
        k += 1


def street_scene():
    """A straight street 360 m long along x (from 0 to 360 m, the carriageway between y -7.5 and
    7.5 m): buildings on both sides from the 10 m line back, with facades of different styles
    and set-backs, side streets between them; raised sidewalks, cars parked along both curbs,
    lamp posts and trees; under an open sky that a 100 m reach leaves empty."""
    rooms = [Box((-150.0, -150.0, 0.0), (510.0, 150.0, 150.0), 0.35)]
    blocks = []
    # (start, end, set-back, height, style); what lies between them is a side street.
    north = [(-40.0, -8.0, 0.0, 14.0, "plain"), (-8.0, 14.0, 1.5, 18.0, "bays"), (14.0, 30.0, 0.0, 9.0, "stepped"),
             (30.0, 55.0, 0.5, 21.0, "arcade"), (55.0, 78.0, 0.0, 12.0, "plain"),
             (92.0, 120.0, 2.5, 16.0, "bays"), (120.0, 134.0, 0.0, 7.0, "plain"), (134.0, 170.0, 0.0, 24.0, "arcade"),
             (170.0, 196.0, 4.0, 11.0, "stepped"), (196.0, 228.0, 0.0, 15.0, "bays"),
             (242.0, 262.0, 1.0, 19.0, "plain"), (262.0, 290.0, 0.0, 13.0, "arcade"), (290.0, 318.0, 3.0, 22.0, "bays"),
             (318.0, 336.0, 0.0, 8.0, "stepped"), (336.0, 380.0, 1.0, 17.0, "plain")]
    south = [(-40.0, -2.0, 1.0, 16.0, "bays"), (-2.0, 26.0, 0.0, 12.0, "arcade"), (26.0, 41.0, 3.0, 6.0, "plain"),
             (41.0, 70.0, 0.0, 20.0, "stepped"), (70.0, 104.0, 0.5, 14.0, "bays"), (104.0, 150.0, 0.0, 18.0, "plain"),
             (162.0, 185.0, 2.0, 10.0, "arcade"), (185.0, 212.0, 0.0, 23.0, "bays"), (212.0, 228.0, 5.0, 8.0, "plain"),
             (242.0, 270.0, 0.0, 16.0, "stepped"), (270.0, 305.0, 1.5, 12.0, "bays"),
             (315.0, 344.0, 0.0, 20.0, "arcade"), (344.0, 380.0, 2.0, 13.0, "plain")]
    for side, buildings in ((1, north), (-1, south)):
        for x0, x1, setback, height, style in buildings:
            blocks += _building(x0, x1, side, setback, height, style)
    # Sidewalks, 15 cm above the road, cut by the side streets; cars along the curbs, none in
    # front of a side street.
    sidewalks = {1: [(-40.0, 78.0), (92.0, 228.0), (242.0, 380.0)],
                 -1: [(-40.0, 150.0), (162.0, 228.0), (242.0, 305.0), (315.0, 380.0)]}
    patterns = {1: ((4.4, 1.1), (4.7, 0.8), (4.2, 7.5), (5.6, 1.4), (4.5, 0.9), (4.3, 13.0), (4.8, 1.2)),
                -1: ((4.6, 0.9), (4.1, 1.3), (5.8, 9.0), (4.4, 1.0), (4.9, 0.7), (4.2, 18.0))}
    for side in (1, -1):
        for x0, x1 in sidewalks[side]:
            y0, y1 = sorted((side * 7.5, side * 10.0))
            blocks.append(Box((x0, y0, 0.0), (x1, y1, 0.15), 0.5))
            blocks += _parked(x0 + 6.0 + 3.0 * (side > 0), x1 - 6.0, side, patterns[side])
    # Lamp posts at the curbs, not evenly spaced; trees along two stretches of sidewalk.
    for x in (8.0, 37.0, 69.0, 101.0, 126.0, 158.0, 190.0, 219.0, 251.0, 280.0, 309.0, 340.0):
        blocks.append(Box((x, 7.7, 0.0), (x + 0.2, 7.9, 7.0), 0.4))
    for x in (20.0, 52.0, 85.0, 115.0, 141.0, 174.0, 206.0, 236.0, 266.0, 298.0, 331.0):
        blocks.append(Box((x, -7.9, 0.0), (x + 0.2, -7.7, 7.0), 0.4))
    for x, y in ([(x, 8.9) for x in (100.0, 108.0, 115.5, 123.0)] + [(x, -8.9) for x in (248.0, 256.0, 263.0, 271.0, 279.0)]):
        blocks.append(Box((x - 0.18, y - 0.18, 0.0), (x + 0.18, y + 0.18, 3.0), 0.3))
        blocks.append(Box((x - 1.5, y - 1.3, 2.8), (x + 1.5, y + 1.3, 5.5), 0.25))
    # Beyond the side streets, further buildings.
    blocks += [Box((70.0, 38.0, 0.0), (100.0, 60.0, 12.0), 0.5), Box((140.0, -55.0, 0.0), (175.0, -35.0, 15.0), 0.5),
               Box((225.0, 35.0, 0.0), (250.0, 58.0, 20.0), 0.5), Box((220.0, -60.0, 0.0), (245.0, -36.0, 9.0), 0.5),
               Box((300.0, -50.0, 0.0), (320.0, -34.0, 11.0), 0.5)]
    return Scene(rooms, blocks, max_range=100.0)


def gate_scene():
    """A building's hall of 24 x 16 m, 6 m high (x -24 to 0, y -8 to 8), with a gate 4 m wide
    and 4.5 m high in its east wall (y -3.5 to 0.5), and outside an open yard: containers, a
    shed, other buildings, a truck, a trailer, a fence, posts and pallets, with a 40 m reach as
    in the yard. The free space outside is the union of four boxes around the building and one
    over its roof. The walls are 0.6 m thick, of brick: a thinner wall lies within one cell of
    the engine's default map (50 cm), which then blends its two faces and misplaces a lidar
    coming out through the gate by 15 cm."""
    wall, roof = 0.6, 0.4
    lo, hi, height = (-24.0, -8.0), (0.0, 8.0), 6.0
    out_lo, out_hi, top = (lo[0] - wall, lo[1] - wall), (hi[0] + wall, hi[1] + wall), height + roof
    rooms = [
        Box((lo[0], lo[1], 0.0), (hi[0], hi[1], height), 0.55),                   # the hall
        Box((hi[0] - 0.05, -3.5, 0.0), (out_hi[0] + 0.05, 0.5, 4.5), 0.55),       # the gate
        Box((out_hi[0], -200.0, 0.0), (200.0, 200.0, 150.0), 0.4),                # the yard: east,
        Box((-200.0, -200.0, 0.0), (out_lo[0], 200.0, 150.0), 0.4),               # west,
        Box((out_lo[0], out_hi[1], 0.0), (out_hi[0], 200.0, 150.0), 0.4),          # north,
        Box((out_lo[0], -200.0, 0.0), (out_hi[0], out_lo[1], 150.0), 0.4),         # south
        Box((out_lo[0], out_lo[1], top), (out_hi[0], out_hi[1], 150.0), 0.4),      # and over the roof
    ]
    blocks = [
        # The hall: pillars, racks along the north wall, crates and a forklift.
        Box((-17.8, 2.7, 0.0), (-17.2, 3.3, 6.0), 0.35),
        Box((-9.8, 2.7, 0.0), (-9.2, 3.3, 6.0), 0.35),
        Box((-9.8, -5.8, 0.0), (-9.2, -5.2, 6.0), 0.35),
        Box((-17.8, -6.3, 0.0), (-17.2, -5.7, 6.0), 0.35),
        Box((-22.0, 6.9, 0.0), (-12.0, 7.9, 3.0), 0.6),
        Box((-7.5, 6.9, 0.0), (-3.0, 7.9, 2.2), 0.65),
        Box((-5.0, 3.5, 0.0), (-3.8, 4.7, 1.2), 0.8),
        Box((-23.5, -3.0, 0.0), (-22.0, -1.0, 2.0), 0.7),
        Box((-3.0, -7.8, 0.0), (-1.0, -6.5, 1.5), 0.75),
        Box((-14.0, -7.8, 0.0), (-11.0, -6.8, 1.0), 0.85),
        Box((-6.0, -5.5, 0.0), (-4.8, -4.4, 2.2), 0.5),
        # The yard: containers (one stacked on another), a shed, another building, a truck by
        # the gate, a fence and posts.
        Box((15.0, -20.0, 0.0), (17.44, -13.94, 2.6), 0.75),
        Box((15.0, -13.5, 0.0), (17.44, -7.44, 2.6), 0.7),
        Box((15.0, -13.5, 2.6), (17.44, -7.44, 5.2), 0.8),
        Box((24.0, -37.5, 0.0), (30.06, -35.06, 2.6), 0.7),
        Box((-14.0, -20.0, 0.0), (-8.0, -14.0, 3.0), 0.6),
        Box((22.0, -24.0, 0.0), (36.0, -10.0, 7.0), 0.55),
        Box((5.5, 5.0, 0.0), (7.9, 13.0, 3.5), 0.65),
        Box((3.0, -30.0, 0.0), (3.2, -12.0, 1.2), 0.45),
        Box((3.0, -5.15, 0.0), (3.3, -4.85, 3.0), 0.4),
        Box((6.0, 3.35, 0.0), (6.3, 3.65, 3.0), 0.4),
        Box((7.85, -14.15, 0.0), (8.15, -13.85, 5.0), 0.4),
        Box((14.0, -26.15, 0.0), (14.3, -25.85, 5.0), 0.4),
        Box((4.0, -24.15, 0.0), (4.3, -23.85, 5.0), 0.4),
        Box((20.0, -41.0, 0.0), (20.3, -40.7, 5.0), 0.4),
        Box((17.8, -27.7, 0.0), (18.2, -27.3, 5.0), 0.4),
        # Along the last stretch: pallets and bins, a trailer and a warehouse ahead.
        Box((7.0, -20.0, 0.0), (8.2, -18.8, 1.2), 0.8),
        Box((13.8, -24.0, 0.0), (15.0, -22.6, 1.4), 0.6),
        Box((34.0, -38.5, 0.0), (46.0, -36.0, 4.0), 0.7),
        Box((52.0, -45.0, 0.0), (66.0, -26.0, 8.0), 0.5),
    ]
    return Scene(rooms, blocks, max_range=40.0)


def door_scene():
    """A room of 10 x 8 m, 3 m high (x -10 to 0, y -4 to 4), with a door 1.6 m wide and 2.1 m
    high in its east wall (y 0.7 to 2.3), and beyond the 20 cm wall a hall of 20 x 17 m, 5 m
    high (x 0.2 to 20.2, y -10 to 7) that the room shows only through the door."""
    rooms = [
        Box((-10.0, -4.0, 0.0), (0.0, 4.0, 3.0), 0.55),       # the room
        Box((-0.05, 0.7, 0.0), (0.25, 2.3, 2.1), 0.5),        # the door
        Box((0.2, -10.0, 0.0), (20.2, 7.0, 5.0), 0.6),        # the hall
    ]
    blocks = [
        # The room: a table, a cabinet, shelves, crates and a pillar.
        Box((-6.0, -2.5, 0.0), (-4.5, -1.5, 0.75), 0.7),
        Box((-9.7, -3.5, 0.0), (-9.2, 0.0, 2.0), 0.6),
        Box((-3.0, -3.8, 0.0), (-0.6, -3.4, 1.8), 0.65),
        Box((-2.5, 3.2, 0.0), (-1.5, 3.9, 0.9), 0.8),
        Box((-4.2, -0.6, 0.0), (-3.8, -0.2, 3.0), 0.35),
        Box((-8.0, 3.3, 0.0), (-6.5, 3.9, 1.2), 0.75),
        # The hall: pillars, racks along the east wall, crates and a workbench.
        Box((8.7, 1.7, 0.0), (9.3, 2.3, 5.0), 0.35),
        Box((15.7, 1.7, 0.0), (16.3, 2.3, 5.0), 0.35),
        Box((15.7, -5.8, 0.0), (16.3, -5.2, 5.0), 0.35),
        Box((2.2, -6.3, 0.0), (2.8, -5.7, 5.0), 0.35),
        Box((19.2, -8.0, 0.0), (20.0, 4.0, 4.0), 0.6),
        Box((1.0, 4.5, 0.0), (2.5, 6.0, 1.2), 0.8),
        Box((7.0, 4.0, 0.0), (8.5, 5.5, 2.0), 0.7),
        Box((13.0, -9.5, 0.0), (15.0, -8.0, 1.5), 0.75),
        Box((1.0, -9.5, 0.0), (3.0, -8.2, 0.8), 0.85),
        Box((18.0, 5.0, 0.0), (19.5, 6.5, 3.0), 0.65),
        Box((8.0, -2.5, 0.0), (10.5, -1.5, 0.9), 0.7),
    ]
    return Scene(rooms, blocks)


SCENES = {"indoor": indoor_scene, "room": room_scene, "yard": yard_scene, "warehouse": warehouse_scene,
          "street": street_scene, "gate": gate_scene, "door": door_scene}
