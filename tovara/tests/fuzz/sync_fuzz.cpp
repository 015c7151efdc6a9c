/*
 * Runs one fuzz case: the seed draws a drive and its schedules, each schedule's fed order goes
 * into the synchroniser, and what comes out is checked against the merge model's prediction for
 * the same order. Each message carries its reading in one numeric field, so every frame can be
 * traced back to the samples it took. The checks for each schedule run in a fixed order: clouds
 * accounted for, memory bounds, frames, counts by cause, then liveness. The first failure ends the
 * case. Afterwards, every pair of modelled schedules whose predicted frames agree must also agree
 * in what the synchroniser gave.
 */
#include "sync_fuzz.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "drive.hpp"
#include "frame_record.hpp"
#include "merge_model.hpp"
#include "model_rules.hpp"
#include "ostrel_core/messages.hpp"
#include "random_draw.hpp"
#include "schedules.hpp"
#include "synchroniser.hpp"

namespace tovara::fuzz {

namespace {

// ---- the messages as fed -------------------------------------------------------------------------

ostrel_core::ImuMessage imu_message(const Message& m) {
  ostrel_core::ImuMessage s;
  const StampFields f = stamp_fields(m.stamp);
  s.stamp_sec = f.sec;
  s.stamp_nanosec = f.nanosec;
  // The reading names the sample: a sample sent again is the same message.
  s.angular_velocity = {static_cast<double>(m.reading), 0.0, 0.0};
  s.linear_acceleration = {0.0, 0.0, 9.81};
  return s;
}

ostrel_core::OdometryMessage odometry_message(const Message& m) {
  ostrel_core::OdometryMessage s;
  const StampFields f = stamp_fields(m.stamp);
  s.stamp_sec = f.sec;
  s.stamp_nanosec = f.nanosec;
  // The odometry reading rides in the x velocity, and record_of rounds it back the same way.
  s.linear_velocity = {static_cast<double>(m.reading), 0.0, 0.0};
  return s;
}

FilteredCloud cloud_message(const Message& m) {
  FilteredCloud c;
  const StampFields f = stamp_fields(m.stamp);
  c.cloud.stamp_sec = f.sec;
  c.cloud.stamp_nanosec = f.nanosec;
  // The drive keeps span times in integer nanoseconds, while the cloud takes seconds.
  c.cloud.first_time = static_cast<double>(m.first_time) / 1e9;
  c.cloud.last_time = static_cast<double>(m.last_time) / 1e9;
  c.cloud.frame_id = "lidar";
  const auto x = static_cast<float>(m.reading);
  // Two points stamped at the span's first and last times give the cloud its span, and both carry
  // the reading in x.
  c.cloud.points = {ostrel_core::PointXYZIT{x, 0.0f, 0.0f, 1.0f, static_cast<float>(c.cloud.first_time)},
                    ostrel_core::PointXYZIT{x + 0.5f, 0.0f, 0.0f, 1.0f, static_cast<float>(c.cloud.last_time)}};
  c.scan_id = m.scan_id;
  return c;
}

// `after` is the fed position at whose ask the frame came out. An insert-only frame records only
// its scan id and the insert-only flag.
FrameRecord record_of(const SyncedFrame& synced, std::size_t after) {
  FrameRecord f;
  f.after = after;
  if (const auto* insert = std::get_if<InsertOnlyFrame>(&synced)) {
    f.scan_id = insert->cloud.scan_id;
    f.insert_only = true;
    return f;
  }
  const auto& regular = std::get<RegularFrame>(synced);
  f.scan_id = regular.cloud.scan_id;
  f.start = regular.span.start;
  f.end = regular.span.end;
  f.first = regular.span.first;
  for (const auto& m : regular.imu) f.imu.push_back(std::llround(m.angular_velocity[0]));
  for (const auto& m : regular.odometry) f.odometry.push_back(std::llround(m.linear_velocity[0]));
  // A frame that waited out a long silence holds no intake place, as kLongSilence describes.
  f.holds_place = !regular.waited_out_silence;
  return f;
}

CloudCounts cloud_counts(const SyncCounts& c, std::size_t waiting) {
  // The scans still waiting are counted with the causes, so that total() can be compared with the
  // clouds fed.
  return CloudCounts{c.insert_only, c.frames, c.outage_frames, c.stamp_judged, c.before_imu, c.unstamped, c.reversed, waiting};
}

// ---- feeding the synchroniser --------------------------------------------------------------------

struct Observed {
  std::vector<FrameRecord> frames;
  CloudCounts counts;
  std::size_t clouds_fed = 0;
  std::size_t most_held = 0;
  std::size_t most_waiting = 0;
};

Observed feed(const Drive& drive, const Schedule& schedule) {
  Synchroniser sync(SynchroniserSettings{drive.insert_only, false});
  Observed o;
  // Drains every frame ready at this ask and tags each one with the position, so liveness can
  // compare it with the model's.
  const auto take = [&](std::size_t position) {
    while (std::optional<SyncedFrame> frame = sync.next()) o.frames.push_back(record_of(*frame, position));
    o.most_waiting = std::max(o.most_waiting, sync.waiting_scans());
  };
  for (std::size_t position = 0; position < schedule.fed.size(); ++position) {
    const FedMessage& f = schedule.fed[position];
    const Message& m = drive.of(f.stream)[f.index];
    // Before each message, the synchroniser is told whether clouds are being filtered at that
    // moment, as fed_order recorded it.
    sync.set_clouds_in_flight(f.in_flight);
    switch (f.stream) {
      case Stream::Clouds:
        sync.add_cloud(cloud_message(m));
        ++o.clouds_fed;
        break;
      case Stream::Imu: sync.add_imu(imu_message(m)); break;
      case Stream::Odometry: sync.add_odometry(odometry_message(m)); break;
    }
    o.most_held = std::max(o.most_held, sync.held_samples());
    // With ask_every 3, frames are asked for after positions 2, 5, 8 and so on.
    if ((position + 1) % schedule.ask_every == 0) take(position);
  }
  // Once the feed ends, nothing is in the filtering. A last ask at the final position (0 when
  // nothing was fed) draws out the frames still due.
  sync.set_clouds_in_flight(false);
  take(schedule.fed.empty() ? 0 : schedule.fed.size() - 1);
  o.counts = cloud_counts(sync.counts(), sync.waiting_scans());
  return o;
}

// ---- the model's prediction ------------------------------------------------------------------------

struct Predicted {
  std::vector<FrameRecord> frames;
  CloudCounts counts;
  std::set<std::string> order_dependent;
  std::set<std::string> open;
  std::vector<std::string> moves;
  std::optional<std::string> bases_apart;
};

// Deciding after every message, or (`at_asks`) only where the schedule asks for frames.
Predicted predict(const Drive& drive, const Schedule& schedule, bool at_asks) {
  MergeModel model(drive);
  for (std::size_t position = 0; position < schedule.fed.size(); ++position) {
    const FedMessage& f = schedule.fed[position];
    model.take_in(f.stream, f.index, position);
    if (!at_asks || (position + 1) % schedule.ask_every == 0) model.decide(position);
  }
  model.decide(schedule.fed.empty() ? 0 : schedule.fed.size() - 1);
  return Predicted{model.frames(), model.counts(), model.order_dependent(), model.open(), model.moves(), model.bases_apart()};
}

std::string fed_message(const Drive& drive, const Schedule& schedule, std::size_t position) {
  // A position beyond the fed order is printed bare.
  if (position >= schedule.fed.size()) return fmt::format("message {}", position);
  const FedMessage& f = schedule.fed[position];
  const Message& m = drive.of(f.stream)[f.index];
  return fmt::format("message {} ({} #{} stamped {:.9f})", position, stream_name(f.stream), f.index, stamp_seconds(m.stamp));
}

// Asked after every message, each frame comes out after the message that completed its evidence.
std::string liveness(const Drive& drive, const Schedule& schedule, const std::vector<FrameRecord>& got,
                     const std::vector<FrameRecord>& want) {
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i].after == want[i].after) continue;
    const bool late = got[i].after > want[i].after;
    return fmt::format("{}: {} {} came out after {}; its evidence was complete after {}",
                       late ? "liveness" : "determinism", got[i].insert_only ? "insert-only cloud" : "scan",
                       got[i].scan_id, fed_message(drive, schedule, got[i].after), fed_message(drive, schedule, want[i].after));
  }
  return {};
}

std::string moves_of(const Predicted& p) {
  if (p.moves.empty()) return "\n  the model's moves: none";
  std::string out = "\n  the model's moves:";
  // Only the first 12 moves are listed.
  for (std::size_t i = 0; i < p.moves.size() && i < 12; ++i) out += "\n    " + p.moves[i];
  return out;
}

std::string joined(const std::set<std::string>& reasons) {
  std::string out;
  for (const std::string& r : reasons) out += (out.empty() ? "" : "; ") + r;
  return out;
}

struct Tried {
  std::vector<FrameRecord> got;
  std::vector<FrameRecord> predicted;
  std::set<std::string> order_dependent;
  std::string name;
};

}  // namespace

CaseOutcome run_case(std::uint64_t seed, bool added_draws) {
  Draw draw(seed);
  // Sequence 1 of the seed feeds only the draws added later, so without added_draws the main
  // sequence draws the same cases as before.
  Draw added(seed, 1);
  CaseOutcome outcome;
  std::string drive_description;
  const Drive drive = draw_drive(draw, added_draws ? &added : nullptr, drive_description);
  // The schedules draw from the same sequence after the drive, so each seed gives the same drive
  // and the same orders.
  const std::vector<Schedule> schedules = draw_schedules(draw, drive);
  outcome.description = fmt::format("seed {}: {}", seed, drive_description);

  // The combined sample rate scales the bound on held samples.
  const double rate = drive.most_imu_rate + drive.most_odometry_rate;
  std::set<std::string> not_modelled;
  std::vector<Tried> tried;
  for (const Schedule& schedule : schedules) {
    outcome.description += "\n  schedule: " + schedule.name;
    const Observed o = feed(drive, schedule);
    const std::string where = "\n  schedule: " + schedule.name;
    const auto fail = [&](const std::string& failure) {
      outcome.passed = false;
      outcome.failure = failure + where;
    };
    // (c) Every cloud fed is accounted for.
    if (o.counts.total() != o.clouds_fed) {
      fail(fmt::format("{} clouds fed, {} accounted for ({})", o.clouds_fed, o.counts.total(), describe(o.counts)));
      return outcome;
    }
    // (d) Memory: samples within the reach (a few times over: bases left behind, a cloud in the
    // filtering), scans within the lead and the count bound; the cap whatever is filtered.
    const double filtering_allowance = 0.6;
    // With kReach 21 s the window is 3·21 + 5 + 0.6 = 68.6 s. At a rate of 210 samples per second
    // that allows 14406 + 256 = 14662 held samples. A memory-only schedule is held to the count
    // cap plus 256.
    const auto most_held = schedule.memory_only
                               ? rules::kMostHeldSamples + 256
                               : static_cast<std::size_t>((3.0 * static_cast<double>(rules::kReach) / 1e9 + 5.0 + filtering_allowance) * rate) + 256;
    if (o.most_held > most_held) {
      fail(fmt::format("{} samples held at once, more than {}", o.most_held, most_held));
      return outcome;
    }
    // At 10 Hz lidar this bound is 400 + 1 + 250 = 651 waiting scans.
    const auto most_waiting = rules::kMostWaitingScans + 1 + static_cast<std::size_t>(25.0 * drive.lidar_rate);
    if (o.most_waiting > most_waiting) {
      fail(fmt::format("{} scans waited at once, more than {}", o.most_waiting, most_waiting));
      return outcome;
    }
    if (schedule.memory_only) {
      not_modelled.insert("a cloud in the filtering while the held samples hit their count bound (memory checked only)");
      continue;
    }
    const Predicted eager = predict(drive, schedule, false);
    // When asks come after every message, deciding at the asks is the same as deciding eagerly, so
    // the eager prediction is reused.
    const Predicted lazy = schedule.ask_every > 1 ? predict(drive, schedule, true) : eager;
    // The moves and bases of the first schedule to reach the model go into the case's account.
    if (tried.empty()) {
      outcome.moves = moves_of(eager);
      outcome.bases_apart = eager.bases_apart.value_or("");
    }
    tried.push_back({o.frames, eager.frames, eager.order_dependent, schedule.name});
    if (!eager.open.empty() || eager.bases_apart) {
      // The rules' words leave the outcome open, or leave the streams apart on different time
      // bases for good: no model to compare with, no order to expect.
      not_modelled.insert(eager.open.empty() ? "the rules left the streams on different time bases for good" : joined(eager.open));
      outcome.modelled = false;
      // A case whose outcome the rules leave open is taken out of the pairwise comparison, because
      // it has no predicted frames to compare against.
      tried.pop_back();
      continue;
    }
    // (a) The frames the rules call for; asked every few messages, the synchroniser may decide
    // at the messages or at the asks. Where both give these frames, the counts tell which (a
    // silence seen between two asks may drop a scan that gives no frame either way).
    const bool eager_frames = same_frames(o.frames, eager.frames);
    const bool lazy_frames = schedule.ask_every > 1 && same_frames(o.frames, lazy.frames);
    // The case is read as deciding at the asks when only the lazy frames match. When both match,
    // it is read that way only if the counts match the lazy prediction and not the eager one.
    const bool as_lazy = lazy_frames && (!eager_frames || (o.counts != eager.counts && o.counts == lazy.counts));
    const bool as_eager = eager_frames && !as_lazy;
    // The pairwise check then compares against the frames this run actually followed.
    if (as_lazy) tried.back().predicted = lazy.frames;
    if (!as_eager && !as_lazy) {
      fail(fmt::format("frames differ from the model's ({} got, {} wanted):{}{}", o.frames.size(), eager.frames.size(),
                       frames_diff(o.frames, eager.frames), moves_of(eager)));
      return outcome;
    }
    // (c), (e) Every cloud's cause as the model counts it, the scans still waiting included.
    const CloudCounts& want = as_lazy ? lazy.counts : eager.counts;
    if (o.counts != want) {
      fail(fmt::format("clouds by cause differ from the model's:\n    got  {}\n    want {}{}", describe(o.counts), describe(want),
                       moves_of(eager)));
      return outcome;
    }
    // (f) Liveness.
    if (schedule.ask_every == 1) {
      const std::string late = liveness(drive, schedule, o.frames, eager.frames);
      if (!late.empty()) {
        fail(late + moves_of(eager));
        return outcome;
      }
    }
  }
  // (b) The same frames under every order for which the rules give the same (the places they
  // hold are the arrival's, and were compared with the model's above).
  for (std::size_t i = 0; i < tried.size(); ++i) {
    for (std::size_t j = i + 1; j < tried.size(); ++j) {
      // Places are left out because they follow each order's arrivals.
      const bool rules_agree = same_frames_but_places(tried[i].predicted, tried[j].predicted);
      if (rules_agree && !same_frames_but_places(tried[i].got, tried[j].got)) {
        outcome.passed = false;
        outcome.failure = fmt::format("frames differ between two orders that the rules give the same:{}\n  schedules: {} / {}",
                                      frames_diff(tried[j].got, tried[i].got), tried[j].name, tried[i].name);
        return outcome;
      }
      // Only the first pair whose predictions differ records the reasons.
      if (!rules_agree && outcome.order_dependent.empty()) {
        // The decisions one order made and the other did not, else every one noted.
        std::set<std::string> why;
        const auto& a = tried[i].order_dependent;
        const auto& b = tried[j].order_dependent;
        // The decisions noted by exactly one of the two orders explain the difference. When both
        // orders noted the same decisions, all of them are given.
        std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(why, why.begin()));
        if (why.empty()) {
          why = a;
          why.insert(b.begin(), b.end());
        }
        outcome.order_dependent = why.empty() ? std::string("(no decision noted)") : joined(why);
      }
    }
  }
  outcome.not_modelled = joined(not_modelled);
  return outcome;
}

}  // namespace tovara::fuzz
