"""python3 -m ostrel_sim OUT [options]: writes a synthetic sequence file."""

import argparse
import sys

from .lidars import LIDARS
from .motion_sensors import MOUNTS
from .routes import DURATION_LIMITS, ROUTES
from .scene import SCENES
from .sequence import SequenceSpec, write


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m ostrel_sim", description=__doc__)
    parser.add_argument("out", help="sequence file to write")
    parser.add_argument("--lidar", choices=sorted(LIDARS), default="ouster64",
                        help="ouster64 and ouster32 spin, mid360 draws a rosette, front90 sees only the 90° ahead")
    parser.add_argument("--mount", choices=sorted(MOUNTS), default="default")
    parser.add_argument("--route", choices=sorted(ROUTES), default="tour")
    parser.add_argument("--scene", choices=sorted(SCENES), default="indoor",
                        help="the tour is laid out for the indoor scene, the loop for the room and the yard, the "
                             "oval for the warehouse; the street, the gate and the door each for its own scene")
    parser.add_argument("--duration", type=float, default=20.0,
                        help=", ".join(f"{route}: at most {limit:g} s" for route, limit in DURATION_LIMITS.items()))
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--odometry", action="store_true", help="add wheel odometry at 50 Hz")
    parser.add_argument("--workers", type=int, default=1, help="processes drawing scans")
    args = parser.parse_args(argv)

    def progress(done, total):
        sys.stderr.write(f"\r{args.out}: scan {done}/{total}")
        if done == total:
            sys.stderr.write("\n")

    spec = SequenceSpec(lidar=args.lidar, mount=args.mount, duration=args.duration, seed=args.seed,
                        odometry=args.odometry, route=args.route, scene=args.scene)
    write(spec, args.out, progress=progress, workers=args.workers)


if __name__ == "__main__":
    main()
