"""A clean run says nothing: no warning or error line on standard error at the default log
level, so that a line that does appear means something is wrong."""

from ostrel_testkit import run_python

CLEAN_RUN = """
import ostrel
from ostrel_sim import SequenceSpec, generate, replay

sequence = generate(SequenceSpec(lidar="ouster32", duration=4.0, seed=0, odometry=True))

# A whole drive, odometry included, fed in time order, every result read.
handle = ostrel.Handle()
results = replay.ResultQueue(handle)
feeder = replay.Feeder(handle, sequence, odometry=True)
answered = 0
while feeder.feed_until_scan() is not None:
    assert results.get(60.0) is not None
    answered += 1
del handle, feeder  # the feeder holds the handle too

# A second handle of the process, with the same thread count, dropped with scans pending.
handle = ostrel.Handle()
feeder = replay.Feeder(handle, sequence, odometry=True)
for _ in range(12):
    feeder.feed_until_scan()
del handle
print(answered, sequence.scan_count)
"""


def test_a_clean_run_logs_no_warning_or_error():
    # Nothing in a clean run is worth a warning or an error: not the samples queued during the
    # insert-only start ("IMU msg too early, skipped."), not odometry fed in order ("Odom msg
    # too late"), not the second handle's worker pool of the same size, nor the IMU receiver
    # that a drop closes ("Imu receiver closed").
    completed = run_python(CLEAN_RUN, timeout=180.0)
    assert completed.returncode == 0, completed.stderr
    answered, scans = completed.stdout.split()
    assert answered == scans
    noisy = [line for line in completed.stderr.splitlines() if " WARN " in line or " ERROR " in line]
    assert not noisy, "\n".join(noisy)
