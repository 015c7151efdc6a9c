"""The motions the generator drives, each through the scene it was laid out for."""

import math

from .trajectory import MotionSpec, Sway, Turn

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
    if not 0.0 < duration <= TOUR_DURATION:
        raise ValueError(f"the tour lasts at most {TOUR_DURATION} s")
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
    if not 0.0 < duration <= LOOP_DURATION:
        raise ValueError(f"the loop lasts at most {LOOP_DURATION} s")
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


ROUTES = {"tour": tour, "loop": loop}
DURATION_LIMITS = {"tour": TOUR_DURATION, "loop": LOOP_DURATION}
