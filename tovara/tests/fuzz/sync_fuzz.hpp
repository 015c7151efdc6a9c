#pragma once

#include <cstdint>
#include <string>

// An oracle fuzz of the synchroniser: a clean stamped drive (lidar 5–20 Hz, IMU 100–1000 Hz,
// odometry or not, jitter) is drawn from a seed, faults are injected into it, and the faulted
// streams are fed under several arrival schedules (interleaved, one stream late by up to the
// longest lead, batches, random interleavings within the lead, a slow or fast processing side,
// clouds held in the filtering). The oracle:
// - every schedule gives the frames an independent model predicts from the stamps: the clean
//   drive's spans and samples, less what each fault costs (a cloud glitch or repeat costs its
//   scan, whose time the next span covers; an IMU glitch, burst or swap costs its own samples;
//   a repeat or re-send costs nothing; an outage's scans go out without samples; a lidar pause
//   leaves the scan after it spanning the pause; a jump of every clock starts a new chain);
// - streams that no model predicts (one clock jumping alone, stamps in a wrong unit) give the
//   same frames under every schedule;
// - memory stays within its bounds, every scan is decided once its samples are in, and every
//   scan fed is accounted for: a frame, a drop by its cause, or waiting.
namespace tovara::fuzz {

struct CaseOutcome {
  bool passed = true;
  std::string description;  // the drive, its faults and the schedules tried
  std::string failure;      // what the oracle found, when it did not pass
};

// Runs the case drawn from `seed`. Deterministic: the same seed gives the same case.
CaseOutcome run_case(std::uint64_t seed);

}  // namespace tovara::fuzz
