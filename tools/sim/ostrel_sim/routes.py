"""The motions the generator drives through the indoor scene."""

import math

from .trajectory import MotionSpec, Sway, Turn

# Left, left, U-turn, a weave across the room, through the corridor into the hall and a last
# left turn there: yaw rates up to 1 rad/s at about 1 m/s, with roll, pitch and a bounce.
_TURNS = (Turn(6.0, 3.2, math.pi / 2), Turn(11.0, 3.2, math.pi / 2), Turn(16.5, 6.3, math.pi),
          Turn(23.0, 2.5, -0.5), Turn(26.0, 2.5, 1.0), Turn(29.0, 2.5, -0.5), Turn(50.0, 3.2, math.pi / 2))

TOUR_DURATION = 56.0


def tour(duration=TOUR_DURATION, base_height=1.0):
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
