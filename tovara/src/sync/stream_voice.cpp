/*
 * Turns a stamp judge's events into log lines worded for the stream's kind: lidar scans, IMU
 * samples or odometry samples. Each kind of trouble has its own counted warning, keyed by the
 * stream's key; a line is written only when its warning's occurred() returns a count, which the
 * line then reports as the number seen since the last line. tell() takes a judge's batch of events
 * and routes each one; Moved events are left to the owner, who calls moved() with the outcome it
 * chose. Decreasing events bypass the counters, because the judge raises them only once.
 */
#include "stream_voice.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "log_target.hpp"
#include "ostrel_core/log.hpp"
#include "sync_bounds.hpp"

namespace tovara {

namespace log = ostrel_core::log;

namespace {

// The phrases a stream kind is spoken of in; words_of() fills one for each kind, and every message
// builds its wording from it.
struct Words {
  const char* key;      // debouncer keys start with it
  const char* message;  // "IMU msg"
  const char* messages;
  const char* stream;   // "IMU"
  const char* sensor;   // "any IMU"
  const char* fastest;  // "10 kHz"
};

Words words_of(StreamKind kind) {
  switch (kind) {
    case StreamKind::Clouds: return {"pointcloud", "Pointcloud", "scans", "pointcloud", "any lidar", "1 kHz"};
    case StreamKind::Imu: return {"imu", "IMU msg", "IMU msgs", "IMU", "any IMU", "10 kHz"};
    case StreamKind::Odometry: return {"odom", "Odom msg", "odometry msgs", "odometry", "any wheel odometry", "10 kHz"};
  }
  // Reached only by a value outside the three enumerators; every phrase is then empty.
  return {"", "", "", "", "", ""};
}

// "5 ns", "5 µs", "5 ms", "0.125 s".
std::string duration_text(double seconds) {
  // Picks the unit from the magnitude and keeps three significant digits: 0.125 gives "0.125 s",
  // 0.05 gives "50 ms", 5e-5 gives "50 µs". The sign is kept.
  const double a = std::fabs(seconds);
  if (a >= 0.1) return fmt::format("{:.3g} s", seconds);
  if (a >= 1e-4) return fmt::format("{:.3g} ms", seconds * 1e3);
  if (a >= 1e-7) return fmt::format("{:.3g} µs", seconds * 1e6);
  return fmt::format("{:.3g} ns", seconds * 1e9);
}

// 1e4 Hz gives "10 kHz"; anything under 1 kHz stays in Hz.
std::string rate_text(double hz) {
  if (hz >= 1e9) return fmt::format("{:.3g} GHz", hz / 1e9);
  if (hz >= 1e6) return fmt::format("{:.3g} MHz", hz / 1e6);
  if (hz >= 1e3) return fmt::format("{:.3g} kHz", hz / 1e3);
  return fmt::format("{:.3g} Hz", hz);
}

// The unit mistake that would make a sensor of a plausible rate step by `period`.
std::string likely_unit(StreamKind kind, double period) {
  // The band of rates taken as plausible for this kind of sensor, in Hz; the scale factors below
  // are tried against it.
  const double plausible_low = kind == StreamKind::Clouds ? 1.0 : 5.0;  // Hz
  const double plausible_high = kind == StreamKind::Clouds ? 100.0 : kFastestImuRate;
  const char* sensor = kind == StreamKind::Clouds ? "lidar" : kind == StreamKind::Imu ? "IMU" : "wheel odometry";
  const double rate = 1.0 / period;
  for (const auto& [factor, cause] :
       {std::pair{1e3, "microseconds given as nanoseconds, milliseconds as microseconds, or `nanosec` in microseconds"},
        std::pair{1e6, "milliseconds given as nanoseconds, or `nanosec` in milliseconds"},
        std::pair{1e9, "seconds given as nanoseconds, or `nanosec` in seconds"}}) {
    // Factors are tried from smallest to largest and the first that lands in the band wins. For
    // clouds with a period of 1e-4 s, the rate is 1e4 Hz; divided by 1e3 that is 10 Hz, inside 1
    // to 100, so the 1e3 cause is named.
    const double slower = rate / factor;
    if (slower >= plausible_low && slower <= plausible_high) {
      return fmt::format(" Read {:g} times slower they would be a {} {}: {}?", factor, rate_text(slower), sensor, cause);
    }
  }
  // Reached when no factor brings the rate into the band.
  return " Is `nanosec` in nanoseconds?";
}

// What a stream's judge leaves out, as its warnings count it.
std::string left_out(StreamKind kind) {
  // Clouds say "scans dropped"; the other kinds say, for example, "IMU msgs skipped".
  return kind == StreamKind::Clouds ? "scans dropped" : fmt::format("{} skipped", words_of(kind).messages);
}

// " with the 3 after it", for a run of four skipped.
std::string with_after(const JudgeEvent& e) {
  // A count of 1 or 0 gives an empty string, so a lone skipped sample reads without a tail.
  return e.count > 1 ? fmt::format(" with the {} after it", e.count - 1) : std::string();
}

}  // namespace

// Every warning key starts with the kind's key, so each stream's counts stay apart. Repeats are
// logged at Warn for clouds and at Info otherwise, matching the calls in old_news(), and gaps at
// Info.
StreamVoice::StreamVoice(StreamKind kind)
    : kind_(kind),
      skipped_(fmt::format("{}_stamp_glitch", words_of(kind).key), kLogTarget, left_out(kind),
               "their stamps lie far from the stream's"),
      same_stamp_(fmt::format("{}_stamp_shared", words_of(kind).key), kLogTarget, left_out(kind),
                  kind == StreamKind::Clouds ? "each has the stamp of another scan, with other points"
                                             : "each has the stamp of another sample, with another reading"),
      out_of_order_(fmt::format("{}_out_of_order", words_of(kind).key), kLogTarget, left_out(kind),
                    "they came out of the order of their stamps"),
      old_news_(fmt::format("{}_stamp_repeated", words_of(kind).key), kLogTarget, left_out(kind),
                "they repeat one taken, stamp and reading",
                kind == StreamKind::Clouds ? log::Level::Warn : log::Level::Info),
      gap_(fmt::format("{}_stream_gap", words_of(kind).key), kLogTarget,
           fmt::format("gaps of the {} stamps", words_of(kind).stream),
           kind == StreamKind::Clouds ? "the lidar paused or dropped scans" : "an outage ended, or the rate changed",
           log::Level::Info),
      new_base_(fmt::format("{}_stream_new_base", words_of(kind).key), kLogTarget,
                fmt::format("jumps of the {} stamps", words_of(kind).stream), "a new time base"),
      returned_(fmt::format("{}_stream_returned", words_of(kind).key), kLogTarget,
                fmt::format("returns of the {} stamps", words_of(kind).stream),
                "they came back after a burst of bad stamps"),
      other_unit_(fmt::format("{}_stamps_in_other_unit", words_of(kind).key), kLogTarget,
                  fmt::format("{} stamped faster than {}", words_of(kind).messages, words_of(kind).sensor),
                  "their stamps seem to be in another unit") {}

// Events are handled in the order the judge queued them.
void StreamVoice::tell(const std::vector<JudgeEvent>& events) {
  for (const JudgeEvent& e : events) {
    switch (e.kind) {
      case JudgeEvent::Kind::Skipped: skipped(e); break;
      case JudgeEvent::Kind::OldNews: old_news(e); break;
      case JudgeEvent::Kind::Moved: break;  // told by the owner, who knows the time base it lands on
      case JudgeEvent::Kind::Implausible: implausible(e); break;
      case JudgeEvent::Kind::Decreasing: decreasing(e); break;
    }
  }
}

// The judge set stands against its latest stamp, or, before the stream started, against the stamp
// that came next: SameStamp on an equal stamp, OutOfOrder when behind within a step, Apart
// otherwise.
void StreamVoice::skipped(const JudgeEvent& e) {
  switch (e.stands) {
    case JudgeEvent::Stands::SameStamp: same_stamp(e); return;
    case JudgeEvent::Stands::OutOfOrder: out_of_order(e); return;
    case JudgeEvent::Stands::Apart: apart(e); return;
  }
}

void StreamVoice::apart(const JudgeEvent& e) {
  // Counts every sample in the skipped run, not just the one event.
  const std::optional<std::size_t> count = skipped_.occurred(e.count);
  if (!count) return;
  const std::string with = with_after(e);
  if (kind_ == StreamKind::Clouds) {
    // Without a reference the judge had not started, so the line can only point to the next stamp
    // and id it was given.
    if (!e.has_reference) {
      log::warn(kLogTarget,
                "Pointcloud of scan {} dropped{}: its stamp {:.3f} s lies apart from the scans after it, which start at "
                "{:.3f} s (scan {}) ({} such since the last line)",
                e.id, with, e.stamp, e.next, e.next_id, *count);
      return;
    }
    // The sign chooses the wording: stamp 10.5 s against a reference of 10.0 s reads "lies 0.500 s
    // after".
    const double step = e.stamp - e.reference;
    const std::string where = step < 0.0 ? fmt::format("is {:.3f} s older than that of the scan before it", -step)
                                         : fmt::format("lies {:.3f} s after that of the scan before it", step);
    log::warn(kLogTarget,
              "Pointcloud of scan {} dropped{}: its stamp {:.3f} s {} (scan {}, {:.3f} s), and the scan after it (scan {}, "
              "{:.3f} s) goes on from the scan before ({} such since the last line)",
              e.id, with, e.stamp, where, e.reference_id, e.reference, e.next_id, e.next, *count);
    return;
  }
  const Words w = words_of(kind_);
  // As for clouds, a missing reference means the stream had not yet started.
  if (!e.has_reference) {
    log::warn(kLogTarget,
              "{} stamped {:.3f} s skipped{}: the {} stream starts at {:.3f} s, apart from it ({} such since the last line)",
              w.message, e.stamp, with, w.stream, e.next, *count);
    return;
  }
  log::warn(kLogTarget,
            "{} stamped {:.3f} s skipped{}: it lies {:+.3f} s from the sample before it ({:.3f} s), and the stream goes on "
            "from there ({:.3f} s) ({} such since the last line)",
            w.message, e.stamp, with, e.stamp - e.reference, e.reference, e.next, *count);
}

// Two messages with one stamp, whose readings differ: they cannot both be placed in time. The one
// the stream goes on from is kept: the one taken first, once the stream has started.
void StreamVoice::same_stamp(const JudgeEvent& e) {
  // Counted by the run's size, like apart().
  const std::optional<std::size_t> count = same_stamp_.occurred(e.count);
  if (!count) return;
  const std::string with = with_after(e);
  if (kind_ == StreamKind::Clouds) {
    // Once started, the clash is with the latest accepted scan; before the start, it is with the
    // scan given as next.
    const std::uint64_t other = e.has_reference ? e.reference_id : e.next_id;
    // Only a stamp of 0 s 0 ns converts to exactly 0.0.
    if (e.stamp == 0.0) {
      // The stamp a message is built with before anyone sets it.
      log::warn(kLogTarget,
                "Pointcloud of scan {} dropped{}: its header stamp is 0 s 0 ns, as is that of scan {}: the header was "
                "not filled in. The header stamp places the scan in time: set it to the time of the scan's start ({} "
                "such since the last line)",
                e.id, with, other, *count);
      return;
    }
    log::warn(kLogTarget,
              "Pointcloud of scan {} dropped{}: its stamp {:.3f} s is that of scan {} too, whose points differ: two scans "
              "with one stamp cannot both be placed in time, and {} is kept. Give each scan the time of its own start "
              "({} such since the last line)",
              e.id, with, e.stamp, other, e.has_reference ? "the scan taken first" : "one of them", *count);
    return;
  }
  // The wording depends only on whether the stream had started, not on which sample the stamp
  // belongs to.
  const Words w = words_of(kind_);
  log::warn(kLogTarget,
            "{} stamped {:.3f} s skipped{}: it has the stamp of {}, with another reading: two readings with one stamp "
            "cannot both be placed in time, and {} is kept. Each reading needs a stamp of its own: does the driver stamp "
            "several readings at once, or with a clock coarser than its rate? ({} such since the last line)",
            w.message, e.stamp, with, e.has_reference ? "the sample before it" : "a sample the stream starts with",
            e.has_reference ? "the one taken first" : "one of them", *count);
}

// A message stamped a little behind the one before it: it would have continued the stream had it
// come first. Each stream is taken in the order it is fed.
void StreamVoice::out_of_order(const JudgeEvent& e) {
  const std::optional<std::size_t> count = out_of_order_.occurred(e.count);
  if (!count) return;
  const std::string with = with_after(e);
  if (kind_ == StreamKind::Clouds) {
    // An OutOfOrder run with a reference lies behind it, so reference minus stamp is positive.
    const std::string where =
        e.has_reference ? fmt::format("is {:.3f} s older than that of the scan before it (scan {}, {:.3f} s)",
                                      e.reference - e.stamp, e.reference_id, e.reference)
                        : fmt::format("lies among those of the scans after it (scan {}, {:.3f} s)", e.next_id, e.next);
    log::warn(kLogTarget,
              "Pointcloud of scan {} dropped{}: its stamp {:.3f} s {}: scans out of order. The front end takes the "
              "clouds in the order they are fed and keeps only the scans that go forward: feed them in the order of "
              "their stamps ({} such since the last line)",
              e.id, with, e.stamp, where, *count);
    return;
  }
  const Words w = words_of(kind_);
  const std::string where =
      e.has_reference ? fmt::format("it is {:.3f} s older than the sample before it ({:.3f} s)", e.reference - e.stamp,
                                    e.reference)
                      : fmt::format("it lies among the samples the {} stream starts with, at {:.3f} s", w.stream, e.next);
  log::warn(kLogTarget,
            "{} stamped {:.3f} s skipped{}: {}: samples out of order. The front end takes each stream in the order it "
            "is fed and keeps only the samples that go forward: feed them in the order of their stamps ({} such since "
            "the last line)",
            w.message, e.stamp, with, where, *count);
}

void StreamVoice::old_news(const JudgeEvent& e) {
  // No count is passed: each OldNews event stands for one sample.
  const std::optional<std::size_t> count = old_news_.occurred();
  if (!count) return;
  if (kind_ == StreamKind::Clouds) {
    log::warn(kLogTarget,
              "Pointcloud of scan {} dropped: its stamp {:.3f} s and its points are those of a scan taken before: a scan "
              "sent again ({} such since the last line)",
              e.id, e.stamp, *count);
    return;
  }
  log::info(kLogTarget,
            "{} stamped {:.3f} s skipped: it repeats one taken, stamp and reading: a sample sent again ({} such since the "
            "last line)",
            words_of(kind_).message, e.stamp, *count);
}

void StreamVoice::moved(const JudgeEvent& e, MoveOutcome outcome) {
  // Gap and Landed share the gap counter, Returned has its own, and NewBase and StepBackInBase
  // share the new-base counter.
  ostrel_core::log_debouncer::CountedWarning& counted = outcome == MoveOutcome::Gap || outcome == MoveOutcome::Landed ? gap_
                                                        : outcome == MoveOutcome::Returned                           ? returned_
                                                                                                                     : new_base_;
  const std::optional<std::size_t> count = counted.occurred();
  if (!count) return;
  const Words w = words_of(kind_);
  const bool clouds = kind_ == StreamKind::Clouds;
  const char* who = clouds ? "Pointcloud" : w.stream;
  const char* after = clouds ? "scans" : "samples";
  // In a Moved event, period holds the move in seconds, not a period, and reference is where the
  // stream came from, or the anchor it returns to.
  switch (outcome) {
    case MoveOutcome::Gap:
    case MoveOutcome::Landed:
      log::info(kLogTarget,
                "{} stamps jumped by {:+.3f} s, from {:.3f} s to {:.3f} s, and the {} after it follow: {} ({} such since the "
                "last line)",
                who, e.stamp - e.reference, e.reference, e.stamp, after,
                outcome == MoveOutcome::Landed ? "the stream was silent while the others went on"
                : clouds                       ? "the lidar paused or dropped scans"
                                               : "the end of an outage, or a change of rate",
                *count);
      return;
    // The direction comes from the judge's step, not from the outcome: Back reads as a step back,
    // and any other step as a step ahead.
    case MoveOutcome::NewBase:
      // Ahead, the stamps cannot tell a stepped clock from every sensor falling silent that long.
      log::warn(kLogTarget,
                "{} stamps jumped by {:+.3f} s, from {:.3f} s to {:.3f} s, and the {} after it follow: its clock stepped {} by "
                "{:.3f} s{}, a new time base ({} such since the last line)",
                who, e.stamp - e.reference, e.reference, e.stamp, after, e.step == StampStep::Back ? "back" : "ahead",
                e.period, e.step == StampStep::Back ? "" : ", or every sensor was silent that long", *count);
      return;
    // The move runs to where the next sample was due: from 10.0 s back to 9.5 s with a period of
    // 0.1 s prints 0.600 s.
    case MoveOutcome::StepBackInBase:
      log::warn(kLogTarget,
                "{} stamps stepped back by {:.3f} s, from {:.3f} s to {:.3f} s: the {} stamped up to {:.3f} s again are "
                "skipped, and the stream goes on from there on the same time base ({} such since the last line)",
                who, e.period, e.reference, e.stamp, after, e.reference, *count);
      return;
    // Here reference is the anchor the stream left from, and period is the distance from it to the
    // sample it comes back on.
    case MoveOutcome::Returned:
      log::warn(kLogTarget,
                "{} stamps came back to {:.3f} s, {:.3f} s after {:.3f} s where they left before a jump: the {} between were "
                "stamped wrong, and the scans over them are registered as in an outage ({} such since the last line)",
                who, e.stamp, e.period, e.reference, after, *count);
      return;
  }
}

// The judge raises this on every accepted sample while the period stays too short, so this counter
// is what keeps the lines down.
void StreamVoice::implausible(const JudgeEvent& e) {
  const std::optional<std::size_t> count = other_unit_.occurred();
  if (!count) return;
  const Words w = words_of(kind_);
  // The period arrives in seconds: 1e-4 prints as "100 µs" and "10 kHz".
  log::warn(kLogTarget,
            "Successive {} stamps lie {} apart ({}), faster than {} ({} at most): are they in another unit?{} (at "
            "{:.6f} s; {} such since the last line)",
            w.stream, duration_text(e.period), rate_text(1.0 / e.period), w.sensor, w.fastest,
            likely_unit(kind_, e.period), e.stamp, *count);
}

// The judge sends period as the backward step, negated, so negating it again prints a positive
// duration.
void StreamVoice::decreasing(const JudgeEvent& e) const {
  const Words w = words_of(kind_);
  const bool clouds = kind_ == StreamKind::Clouds;
  log::warn(kLogTarget,
            "The {} stamps decrease: each {} is stamped {} before the one before it (at {:.3f} s): fed in reverse "
            "order? The front end takes each stream in the order it is fed and keeps only what goes forward: the {} "
            "stamped backwards are {}, and the stream goes on once its stamps go forward again. Feed each stream in the "
            "order of its stamps",
            w.stream, clouds ? "scan" : "sample", duration_text(-e.period), e.stamp, clouds ? "scans" : "samples",
            clouds ? "dropped" : "skipped");
}

}  // namespace tovara
