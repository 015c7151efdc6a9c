#pragma once

#include <cstdint>
#include <string>

// An oracle fuzz of the synchroniser. A stamped drive (lidar 5–20 Hz, IMU 100–1000 Hz, odometry
// or not, jitter or stamps on exact grids) is drawn from a seed, faults are put into its stamps
// (glitches, bursts, repeats, outages, pauses, rate changes, steps of every clock, streams that
// stop, stamps in wrong units, and the judges' edges hit exactly), and the streams are fed under
// several arrival orders (interleaved, one stream late into the last second of its lead,
// batches, random interleavings, clouds held in the filtering, frames asked every 1–60
// messages). Per order, the fuzz's own model of the stamp rules (model_rules.hpp,
// judge_model.hpp, merge_model.hpp) predicts every frame; the oracle checks
// (a) the frames: scans, insert-only, span start and end, IMU and odometry samples, and whether
//     each holds a place in the front end's intake (the synchroniser's mark, which the sync
//     worker follows);
// (b) the same frames under every order for which the rules give the same;
// (c) every cloud fed accounted for by its cause, cause by cause as the model counts them;
// (d) the memory bounds: samples held, scans waiting (and the held-samples cap while a cloud
//     stays in the filtering);
// (e) the scans still waiting once everything is fed;
// (f) liveness: asked after every message, each frame comes out after the very message that
//     completed its evidence, not later (a scan kept waiting) and not sooner (a scan decided
//     before its evidence).
// Where the rules leave the outcome open (a Return that leaves a base other streams are on, or comes back short of its
// detour; samples further behind their stream's latest than the reach before their cloud came;
// streams left on different time bases for good) and in the held-samples schedule, the
// frames are not compared; the summary counts those cases with why.
namespace tovara::fuzz {

struct CaseOutcome {
  bool passed = true;
  std::string description;  // the drive, its faults and the schedules tried
  std::string failure;      // what the oracle found, when it did not pass
  // Why the model's frames were not compared (the rules leave the outcome open, or a schedule
  // checks memory only); empty when they were compared in every schedule.
  std::string not_modelled;
  // The model's frames were compared in every schedule but one that checks memory only.
  bool modelled = true;
  // Why the rules give different frames for different arrival orders; empty when they do not.
  std::string order_dependent;
  // Where the rules, followed, leave the streams on different time bases for good (in the first
  // schedule): an outcome of the rules worth a look, not a failure of the synchroniser.
  std::string bases_apart;
  // The moves the model read in the first schedule's streams, for an account of the case.
  std::string moves;
};

// Runs the case drawn from `seed`. Deterministic: the same seed gives the same case. Without
// `added_draws`, the case the seed drew before the fuzz drew slow odometry, odometry that starts
// on one sample and pauses, and clocks that step back after their detour (drive.hpp): seeds found
// before those draws keep their cases so.
CaseOutcome run_case(std::uint64_t seed, bool added_draws = true);

}  // namespace tovara::fuzz
