"""The motions the generator drives, each through the scene it was laid out for."""

import math

from .trajectory import MotionSpec, Sway, Turn


def _check_duration(route, duration, limit):
    if not 0.0 < duration <= limit:
        raise ValueError(f"the {route} lasts at most {limit} s")


# Left, left, U-turn, a weave across the room, through the corridor into the hall and a last
# left turn there: yaw rates up to 1 rad/s at about 1 m/s, with roll, pitch and a bounce.
_TURNS = (Turn(6.0, 3.2, math.pi / 2), Turn(11.0, 3.2, math.pi / 2), Turn(16.5, 6.3, math.pi),
          Turn(23.0, 2.5, -0.5), Turn(26.0, 2.5, 1.0), Turn(29.0, 2.5, -0.5), Turn(50.0, 3.2, math.pi / 2))

TOUR_DURATION = 56.0

# The loop: a rounded square about 7 m across, driven at about 1.7 m/s, left quarter turns of
# 2.6 s (yaw rates up to 1.2 rad/s) between straights of 0.8 s, so that the turn rate never
# holds for long. Each lap ends where it began, so it may go on for as long as a sequence lasts.
_LOOP_FIRST_TURN = 2.2      # seconds after the start
_LOOP_TURN = 2.6            # seconds
_LOOP_STRAIGHT = 0.8        # seconds
LOOP_SPEED = 1.7            # m/s
LOOP_DURATION = 120.0
# Where the loop starts, so that its laps lie around the origin, between -3.5 and 3.5 m.
_LOOP_START = (0.8, -3.1)


def tour(duration=TOUR_DURATION, base_height=1.0):
    """Through the room, the corridor and the hall of the indoor scene."""
    _check_duration("tour", duration, TOUR_DURATION)
    return MotionSpec(
        start_position=(-5.0, -3.0, base_height),
        start_heading=0.0,
        still=1.5,
        ramp=1.5,
        speed=1.0,
        speed_sway=Sway(((0.1, 0.11, 0.0),)),
        turns=_TURNS,
        roll=Sway(((0.05, 0.31, 0.0), (0.02, 0.73, 1.0))),
        pitch=Sway(((0.04, 0.23, 0.5), (0.015, 0.9, 2.0))),
        height=Sway(((0.05, 0.4, 0.0),)),
        duration=duration,
    )


def loop(duration=LOOP_DURATION, base_height=1.0):
    """Laps around the origin: the room and the yard scenes keep their space clear."""
    _check_duration("loop", duration, LOOP_DURATION)
    turns = []
    start = _LOOP_FIRST_TURN
    while start < duration:
        turns.append(Turn(start, _LOOP_TURN, math.pi / 2))
        start += _LOOP_TURN + _LOOP_STRAIGHT
    return MotionSpec(
        start_position=(*_LOOP_START, base_height),
        start_heading=0.0,
        still=1.5,
        ramp=1.5,
        speed=LOOP_SPEED,
        speed_sway=Sway(((0.08, 0.13, 0.0),)),
        turns=tuple(turns),
        roll=Sway(((0.03, 0.31, 0.0), (0.01, 0.73, 1.0))),
        pitch=Sway(((0.025, 0.23, 0.5), (0.01, 0.9, 2.0))),
        height=Sway(((0.03, 0.4, 0.0),)),
        duration=duration,
    )


# How a small vehicle's body sways on a level floor: roll and pitch by up to 1.7°, height by 3 cm.
_BODY_SWAY = dict(roll=Sway(((0.02, 0.31, 0.0), (0.01, 0.73, 1.0))),
                  pitch=Sway(((0.02, 0.23, 0.5), (0.01, 0.9, 2.0))),
                  height=Sway(((0.03, 0.4, 0.0),)))


# The oval: laps around the middle block of the warehouse's racks, counter-clockwise. Each half
# lap is a straight along the racks and a U-turn at a steady 0.25 rad/s (four overlapping
# quarter-turn bumps, so the rate ramps in and out), driven at 1.05 to 1.95 m/s, slowest in the
# middle of the U-turn. The yaw weaves by 19° either way, 9 times a half lap (0.46 Hz), so that
# the yaw rate reaches 1.2 rad/s. Speed and weave repeat every half lap and the second half is
# the first turned by half a turn: from the second lap on, each lap ends where it began, and the
# first lap passes within 0.1 m of where it started, about 1 m further on.
_STILL, _RAMP = 1.5, 1.5
_OVAL_STRAIGHT = 4.0        # seconds
_OVAL_TURN_RATE = 0.25      # rad/s in the U-turns
_OVAL_BUMP = 2.0 * (math.pi / 4) / _OVAL_TURN_RATE    # seconds of each quarter-turn bump
_OVAL_HALF_LAP = _OVAL_STRAIGHT + 2.5 * _OVAL_BUMP    # 19.7 s
OVAL_LAP = 2.0 * _OVAL_HALF_LAP
_OVAL_WEAVES = 9            # per half lap
_OVAL_WEAVE_RATE = 0.95     # rad/s, the weave's peak yaw rate
OVAL_SPEED = 1.5            # m/s, varying by 30 % either way
OVAL_DURATION = 180.0
_OVAL_START = (-5.07, -4.87)  # the laps lie between x -11.95 and 11.95, y -4.98 and 4.98


def oval(duration=OVAL_DURATION, base_height=1.0):
    """Laps around a block of racks in the warehouse, weaving: a fast yaw swing at 1-2 m/s."""
    _check_duration("oval", duration, OVAL_DURATION)
    first_turn = _STILL + _RAMP + _OVAL_STRAIGHT
    turns = []
    start = first_turn
    while start < duration:
        # Half a turn: bumps half a bump apart sum to a steady rate between their ramps.
        turns += [Turn(start + k * _OVAL_BUMP / 2, _OVAL_BUMP, math.pi / 4) for k in range(4)]
        start += _OVAL_HALF_LAP
    # Slowest in the middle of each U-turn.
    middle = first_turn + 1.25 * _OVAL_BUMP
    speed_phase = -2.0 * math.pi * middle / _OVAL_HALF_LAP - math.pi / 2
    weave_frequency = _OVAL_WEAVES / _OVAL_HALF_LAP
    weave = _OVAL_WEAVE_RATE / (2.0 * math.pi * weave_frequency)
    return MotionSpec(
        start_position=(*_OVAL_START, base_height),
        start_heading=0.0,
        still=_STILL,
        ramp=_RAMP,
        speed=OVAL_SPEED,
        speed_sway=Sway(((0.3, 1.0 / _OVAL_HALF_LAP, speed_phase),)),
        turns=tuple(turns),
        yaw=Sway(((weave, weave_frequency, 0.0),)),
        **_BODY_SWAY,
        duration=duration,
    )


# The street: from a standstill up to 15 m/s over 6.5 s (at most 3.6 m/s²), then along the street
# with a lane change of 3.5 m to the left and, later, back (each 5 s long, yaw rate up to
# 0.07 rad/s). In its 26.8 s the car covers 330 m of the street's 360.
STREET_SPEED = 15.0         # m/s
STREET_DURATION = 26.8
_STREET_RAMP = 6.5          # seconds
_LANE_CHANGE = 3.5 / (STREET_SPEED * 2.5)   # radians turned over each 2.5 s half of a change
# A car's lidar rides on its roof, 0.8 m higher than on the other routes' bases.
_ROOF = 0.8


def street(duration=STREET_DURATION, base_height=1.0):
    """Down the street at 15 m/s after a still start: fast, with a long reach and a lane change."""
    _check_duration("street", duration, STREET_DURATION)
    return MotionSpec(
        start_position=(15.0, -3.6, base_height + _ROOF),
        start_heading=0.0,
        still=_STILL,
        ramp=_STREET_RAMP,
        speed=STREET_SPEED,
        speed_sway=Sway(((0.02, 0.07, 0.0),)),
        turns=(Turn(10.0, 2.5, _LANE_CHANGE), Turn(12.5, 2.5, -_LANE_CHANGE),
               Turn(19.0, 2.5, -_LANE_CHANGE), Turn(21.5, 2.5, _LANE_CHANGE)),
        roll=Sway(((0.008, 0.5, 0.0), (0.004, 1.3, 1.0))),
        pitch=Sway(((0.008, 0.4, 0.5), (0.004, 1.7, 2.0))),
        height=Sway(((0.015, 1.1, 0.0),)),
        duration=duration,
    )


# The gate: from 15 m inside the hall out through its gate at about 2.5 m/s (the gate at 8.5 s),
# a right turn outside at 11 s and a left one at 22.5 s, each a quarter turn in 3.5 s (yaw rate
# up to 0.9 rad/s), on into the yard.
GATE_SPEED = 2.5            # m/s
GATE_DURATION = 32.0


def gate(duration=GATE_DURATION, base_height=1.0):
    """Out of a building's hall through its gate into an open yard: the view opens up at once."""
    _check_duration("gate", duration, GATE_DURATION)
    return MotionSpec(
        start_position=(-15.0, -1.5, base_height),
        start_heading=0.0,
        still=_STILL,
        ramp=2.0,
        speed=GATE_SPEED,
        speed_sway=Sway(((0.04, 0.09, 0.0),)),
        turns=(Turn(11.0, 3.5, -math.pi / 2), Turn(22.5, 3.5, math.pi / 2)),
        **_BODY_SWAY,
        duration=duration,
    )


# The door: from 7.5 m inside the room through its door at about 1 m/s (in the doorway at
# about 9.8 s), then in the hall a right, a left and a left quarter turn, each in 3.6 s (yaw rate
# up to 0.87 rad/s).
DOOR_SPEED = 1.0            # m/s
DOOR_DURATION = 32.0


def door(duration=DOOR_DURATION, base_height=1.0):
    """From a room through a narrow door into a hall it never saw: the map must grow fast."""
    _check_duration("door", duration, DOOR_DURATION)
    return MotionSpec(
        start_position=(-7.5, 1.5, base_height),
        start_heading=0.0,
        still=_STILL,
        ramp=_RAMP,
        speed=DOOR_SPEED,
        speed_sway=Sway(((0.05, 0.11, 0.0),)),
        turns=(Turn(12.5, 3.6, -math.pi / 2), Turn(20.0, 3.6, math.pi / 2), Turn(26.6, 3.6, math.pi / 2)),
        **_BODY_SWAY,
        duration=duration,
    )


ROUTES = {"tour": tour, "loop": loop, "oval": oval, "street": street, "gate": gate, "door": door}
DURATION_LIMITS = {"tour": TOUR_DURATION, "loop": LOOP_DURATION, "oval": OVAL_DURATION, "street": STREET_DURATION,
                   "gate": GATE_DURATION, "door": DOOR_DURATION}
