/*
 * Builds one randomized drive for the fuzz tests: three streams of timestamped messages (clouds,
 * IMU and odometry), their planted faults and a one-line description of both. draw_drive first
 * draws the fault kinds, then a Plan of periods, offsets and jitter shaped by those kinds, then
 * each fault's figures as a closure that captures them by value. The clean periodic streams are
 * built only after that, and the closures are applied to them in drawing order. Last come start-up
 * garbage stamps, the origin offset, monotone arrivals and the stamp-unit or edge adjustments.
 * Only `draw` is required: every branch that uses `added` is skipped when it is null.
 */
#include "drive.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "model_rules.hpp"

namespace tovara::fuzz {

// Gives the label a fault description uses for a stream; "?" covers any value outside the three.
const char* stream_name(Stream stream) {
  switch (stream) {
    case Stream::Clouds: return "clouds";
    case Stream::Imu: return "IMU";
    case Stream::Odometry: return "odometry";
  }
  return "?";
}

// Splits a nanosecond stamp into whole seconds and the remainder, as a header's two fields carry
// it; for example 2'250'000'000 gives {2, 250'000'000}.
StampFields stamp_fields(std::int64_t stamp) {
  return StampFields{static_cast<std::int32_t>(stamp / rules::kSecond), static_cast<std::uint32_t>(stamp % rules::kSecond)};
}

// Goes through the two header fields, so the seconds are built the way a reader of those fields
// would build them.
double stamp_seconds(std::int64_t stamp) {
  const StampFields f = stamp_fields(stamp);
  return static_cast<double>(f.sec) + static_cast<double>(f.nanosec) / 1e9;
}

namespace {

// Nanoseconds per second; multiplies the plan's whole-second origin at the end.
constexpr std::int64_t kNs = rules::kSecond;
// 1/512 s: a stamp on this grid is exact as a double of seconds too, so span ends on it are
// the same whether the synchroniser adds in nanoseconds or in seconds.
constexpr std::int64_t kTick = 1'953'125;
// Readings of samples a fault makes up (the clean streams count from 0).
constexpr std::int64_t kMadeUp = 10'000'000;
// Added to a scan id to mark a repeated or extra cloud; clean ids count up from 1.
constexpr std::uint64_t kRepeatedScanIds = 100'000;

// Rounds to the nearest nanosecond, off the lidar's grid.
std::int64_t to_ns(double s) { return std::llround(s * 1e9); }
// Rounds to the nearest multiple of kTick; for example 0.1 s is 51.2 ticks, which rounds to 51
// ticks, or 99'609'375 ns.
std::int64_t to_ticks(double s) { return std::llround(s * 1e9 / static_cast<double>(kTick)) * kTick; }

// The drive's figures, drawn before its streams exist: the faults are drawn against them.
struct Plan {
  // Whole seconds added to every stamp only after the faults have run, so the faults and the plan
  // all work in seconds counted from zero.
  std::int64_t origin_s = 0;
  // One lidar period; header stamps are placed this far apart from first_cloud.
  std::int64_t lidar_period = 0;  // ns, a multiple of kTick
  // Offsets in nanoseconds from a cloud's header stamp to its first and last point: a span runs
  // from stamp + first_time to stamp + last_time.
  std::int64_t first_time = 0;
  std::int64_t last_time = 0;
  // Moves each header stamp by -1, 0 or +1 tick, which keeps it on the grid.
  bool cloud_jitter = false;
  // The IMU period in nanoseconds; its source is chosen by the fault kinds (an exact rate, the
  // tick grid, or a log-uniform draw).
  std::int64_t imu_period = 0;
  double imu_jitter = 0.0;  // fraction of a period
  // Seconds at which the IMU stream starts: 0 unless the IMU is drawn to start late, after the
  // first cloud.
  double imu_from = 0.0;
  // The IMU period is a whole number of ticks and its start is rounded to a tick, so samples may
  // fall exactly on span ends.
  bool imu_on_grid = false;
  std::int64_t odometry_period = 0;  // 0: no odometry
  double odometry_jitter = 0.0;
  // Seconds at which odometry starts; when nonzero it lies near the first cloud.
  double odometry_from = 0.0;
  // Seconds of the first cloud's header stamp, on the tick grid.
  double first_cloud = 1.0;
  // Copied to the drive; it also holds back the first fault by that many lidar periods.
  std::size_t insert_only = 0;
  // The held-samples cap case: no faults, no odometry, a 1 kHz IMU and a 400 s drive.
  bool cap_case = false;
};

// A fault's description text and its mutation of the drive's streams; apply runs only once the
// clean streams exist.
struct Fault {
  std::string name;
  std::function<void(Drive&)> apply;
};

// Count only ends the list: kKinds does not contain it, so draw_kind never returns it.
enum class Kind : int {
  ImuGlitch,
  ImuBurst,
  ImuExtra,
  ImuResend,
  ImuSwap,
  ImuOutage,
  ImuRateDown,
  ImuRateUp,
  CloudGlitch,
  CloudRepeat,
  LidarPause,
  ClockStep,
  StopsForGood,
  OldNewsInHold,
  ImuStepEdge,
  BurstEdge,
  CloudHalfPeriod,
  LongCloud,
  SampleOnSpanEnd,
  OdometryGlitch,
  OdometryResend,
  OdometryOutage,
  OdometryStepEdge,
  Count
};

// A kind with needs_odometry set takes no part in the draw for a drive without odometry.
struct Weighted {
  Kind kind;
  int weight;
  bool needs_odometry;
};

// The weights sum to 78 without odometry and to 91 with it, so for example ClockStep is drawn with
// odds of 10 in 78 or 10 in 91.
constexpr Weighted kKinds[] = {
    {Kind::ImuGlitch, 6, false},       {Kind::ImuBurst, 8, false},        {Kind::ImuExtra, 3, false},
    {Kind::ImuResend, 4, false},       {Kind::ImuSwap, 2, false},         {Kind::ImuOutage, 6, false},
    {Kind::ImuRateDown, 2, false},     {Kind::ImuRateUp, 3, false},       {Kind::CloudGlitch, 5, false},
    {Kind::CloudRepeat, 3, false},     {Kind::LidarPause, 5, false},      {Kind::ClockStep, 10, false},
    {Kind::StopsForGood, 4, false},    {Kind::OldNewsInHold, 4, false},   {Kind::ImuStepEdge, 3, false},
    {Kind::BurstEdge, 4, false},       {Kind::CloudHalfPeriod, 3, false}, {Kind::LongCloud, 1, false},
    {Kind::SampleOnSpanEnd, 2, false}, {Kind::OdometryGlitch, 4, true},   {Kind::OdometryResend, 3, true},
    {Kind::OdometryOutage, 4, true},   {Kind::OdometryStepEdge, 2, true},
};

// Sums the eligible weights, draws one integer below that total and walks the list, subtracting
// weights until the pick falls inside one. For example, without odometry a pick of 8 passes
// ImuGlitch (6), leaving 2, which is below ImuBurst's 8.
Kind draw_kind(Draw& draw, bool odometry) {
  int total = 0;
  for (const Weighted& k : kKinds) total += (!k.needs_odometry || odometry) ? k.weight : 0;
  auto pick = static_cast<int>(draw.integer(0, total - 1));
  for (const Weighted& k : kKinds) {
    if (k.needs_odometry && !odometry) continue;
    if (pick < k.weight) return k.kind;
    pick -= k.weight;
  }
  // Fallback after the walk; the pick is always below the total, so the walk returns first.
  return Kind::ImuGlitch;
}

// Rates whose periods are whole nanoseconds that divide the IMU's hold: the judges' edges can
// be hit exactly.
constexpr double kExactImuRates[] = {100.0, 200.0, 250.0, 400.0, 500.0, 1000.0};
// For each of these rates odometry_bound is exactly twenty periods (0.1 s at 10 Hz is raised to 2
// s by 20 × p, and 100 Hz gives 0.2 s), so the step-edge fault can count whole samples.
constexpr double kExactOdometryRates[] = {10.0, 20.0, 25.0, 40.0, 50.0, 100.0};

// ---- stream helpers ----------------------------------------------------------------------------

// The first message taken at or after `t`, leaving one after it. A stream may be left with fewer
// than two messages by the faults before (odometry that starts late and then stops for good): a
// fault that needs one, or two, does nothing then.
std::size_t at_time(const std::vector<Message>& s, double t) {
  // Searches on `time`, the generation time in seconds, which faults leave in order even after
  // they move stamps; the stream must stay sorted by it.
  const auto it = std::lower_bound(s.begin(), s.end(), t, [](const Message& m, double x) { return m.time < x; });
  const auto i = static_cast<std::size_t>(it - s.begin());
  // Clamping to size - 2 leaves a message after the one returned, so callers may read index i + 1.
  // For example, times {0, 1, 2} with t = 5 give i = 3, clamped to 1.
  return s.size() < 2 ? 0 : std::min(i, s.size() - 2);
}

void erase_between(std::vector<Message>& s, double from, double to) {
  // Both ends are inclusive.
  std::erase_if(s, [&](const Message& m) { return m.time >= from && m.time <= to; });
}

void insert_after(std::vector<Message>& s, std::size_t i, const std::vector<Message>& extra) {
  // Inserts right after index i, so i must be a valid index.
  s.insert(s.begin() + static_cast<std::ptrdiff_t>(i) + 1, extra.begin(), extra.end());
}

// Copies of the `count` messages up to `last`, delivered with it: a driver sending them again.
std::vector<Message> again(const std::vector<Message>& s, std::size_t last, std::size_t count) {
  // The copies start at index 0 when count exceeds last + 1; for example last = 2 with count = 5
  // gives three copies.
  const std::size_t from = last + 1 > count ? last + 1 - count : 0;
  std::vector<Message> copies(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  for (Message& m : copies) {
    // The copies keep their own stamps but take the time and arrival of message `last`: they are
    // delivered with it and keep the vector ordered by time.
    m.time = s[last].time;
    m.arrival = s[last].arrival;
  }
  return copies;
}

std::vector<Message> periodic(Draw& draw, std::int64_t period, double jitter, double from, double to, double delay) {
  std::vector<Message> out;
  const double j = jitter * static_cast<double>(period);
  // Starting at the minimum means the first stamp is never moved by the rule below.
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  std::int64_t reading = 0;
  for (std::int64_t t = to_ns(from); t <= to_ns(to); t += period) {
    std::int64_t stamp = t + (j > 0.0 ? std::llround(draw.uniform(-j, j)) : 0);
    // A stamp that jitter would put at or before the previous one goes 1 ns after it, so stamps
    // stay strictly increasing.
    if (stamp <= last) stamp = last + 1;
    last = stamp;
    Message m;
    m.stamp = stamp;
    m.reading = reading++;
    m.time = static_cast<double>(stamp) / 1e9;
    m.arrival = m.time + delay;
    out.push_back(m);
  }
  return out;
}

double seconds_of(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

// The largest step that continues a stream of period `p` (seconds), as the judge's edge.
double imu_bound(double p) { return std::max(20.0 * p, 0.02); }
// For example, 50 Hz odometry gives 20 × 0.02 = 0.4 s; the 0.1 s floor takes over only above 200
// Hz. A 250 Hz IMU gives 0.08 s.
double odometry_bound(double p) { return std::max(20.0 * p, 0.1); }

// ---- the faults --------------------------------------------------------------------------------

struct Drawn {
  // The fault plus how long the drive must run after it and how far ahead it may jump; draw_drive
  // folds both into the drive.
  Fault fault;
  double settles = 3.0;     // seconds after `at` the drive must run on for its effects to be decided
  double jump_ahead = 0.0;  // how far ahead a timeline may jump on its base, seconds
};

// A jump ahead that stays on its base (no further than the far step).
double ahead_on_base(double off) { return off > 0.0 && off <= 10.0 ? off : 0.0; }

// Moves the stamps of k consecutive IMU samples, starting at the one at `at`, by `off`. It settles
// after |off| plus the burst's length plus 2 s; for example off 0.5, k 40 and a 5 ms period give
// 2.7 s. The jump ahead counts off plus the burst's length (0.7 s here) when that is within the 10
// s base.
Drawn imu_burst(const Plan& p, double at, std::int64_t k, double off) {
  Drawn d;
  d.settles = std::abs(off) + static_cast<double>(k) * seconds_of(p.imu_period) + 2.0;
  d.jump_ahead = ahead_on_base(off + static_cast<double>(k) * seconds_of(p.imu_period));
  d.fault = {fmt::format("imu burst of {} {:+.3f} s at {:.2f}", k, off, at), [=](Drive& drive) {
               auto& imu = drive.of(Stream::Imu);
               const std::size_t i = at_time(imu, at);
               // Near the stream's end fewer than k samples are moved.
               for (std::size_t j = i; j < i + static_cast<std::size_t>(k) && j < imu.size(); ++j) imu[j].stamp += to_ns(off);
             }};
  return d;
}

// No message of stream `s` for `length` seconds from `at`: `what` ("imu outage") is how the
// drive's description names it; the drive runs on `settles` seconds after it.
Drawn silence_of(Stream s, const char* what, double at, double length, double settles, std::array<double, 3>& silence) {
  // The drive's longest silence for this stream, updated here as the fault is drawn, before any
  // stream exists.
  double& longest = silence[static_cast<std::size_t>(s)];
  longest = std::max(longest, length);
  Drawn d;
  // The drive runs on for the silence plus the given margin.
  d.settles = length + settles;
  d.fault = {fmt::format("{} of {:.2f} s at {:.2f}", what, length, at),
             [=](Drive& drive) { erase_between(drive.of(s), at, at + length); }};
  return d;
}

// Draws every figure of one fault now, from `draw` and, when it is given, `added`. It returns a
// closure that captures them by value and later changes the drive. The order of draws is fixed, so
// a seed yields the same fault; a null `added` skips the variants that need it without changing
// what `draw` yields.
Drawn draw_fault(Draw& draw, Draw* added, const Plan& p, Kind kind, double at, std::array<double, 3>& silence) {
  const double imu_p = seconds_of(p.imu_period);
  const double lidar_p = seconds_of(p.lidar_period);
  const double odometry_p = seconds_of(p.odometry_period);
  Drawn d;
  switch (kind) {
    case Kind::ImuGlitch: {
      // The offset either just clears the step bound (by 5% of it plus a period) and runs up to 3
      // s, or is log-uniform from 10 s to 1e5 s. For example, a 5 ms period has a 0.1 s bound and
      // a low end of 0.11 s.
      const double off = draw.sign() * (draw.chance(0.5) ? draw.uniform(imu_bound(imu_p) * 1.05 + imu_p, 3.0)
                                                         : draw.log_uniform(10.0, 1e5));
      d.fault = {fmt::format("imu glitch {:+.3f} s at {:.2f}", off, at), [=](Drive& drive) {
                   auto& imu = drive.of(Stream::Imu);
                   // Only this one sample's stamp moves; its neighbours stay.
                   imu[at_time(imu, at)].stamp += to_ns(off);
                 }};
      return d;
    }
    case Kind::ImuBurst: {
      // Three variants: 40% a short burst sized to its offset, 35% 40 or 100 samples moved 0.5 s
      // or 3 s, and 25% a burst moved 10.5 to 30 s.
      const double variant = draw.uniform(0.0, 1.0);
      if (variant < 0.4) {
        const double off_abs = draw.uniform(imu_bound(imu_p) + 0.05, 4.0);
        const auto k = static_cast<std::int64_t>(
            std::max(2.0, std::floor(draw.uniform(2.0, std::max(2.5, (off_abs - imu_bound(imu_p)) / imu_p)))));
        return imu_burst(p, at, k, draw.sign() * off_abs);
      }
      const std::int64_t k = draw.chance(0.5) ? 40 : 100;
      if (variant < 0.75) return imu_burst(p, at, k, draw.sign() * (draw.chance(0.5) ? 0.5 : 3.0));
      // Far ahead or behind: beyond the stream's far step.
      // (Drawn one after the other: a call's arguments are evaluated in an order each compiler
      // chooses, and a seed must draw the same case whatever compiled it.)
      const double sign = draw.sign();
      const double off = sign * draw.uniform(10.5, 30.0);
      const std::int64_t n = draw.chance(0.7) ? k : draw.integer(2, 300);
      // With |off| above 10.5 s the jump ahead comes back as 0, because ahead_on_base counts only
      // offsets up to 10 s.
      return imu_burst(p, at, n, off);
    }
    case Kind::ImuExtra: {
      // Adds k copies of the sample at `at`, moved by off plus j periods, with readings from
      // kMadeUp so that they can be told from the clean ones. k is capped at (off - bound) /
      // period, and at least 1.
      const double off = draw.uniform(imu_bound(imu_p) + 0.05, 4.0);
      const auto k = draw.integer(1, std::max<std::int64_t>(1, static_cast<std::int64_t>((off - imu_bound(imu_p)) / imu_p)));
      d.jump_ahead = ahead_on_base(off + static_cast<double>(k) * imu_p);
      d.fault = {fmt::format("imu {} extra samples {:+.3f} s at {:.2f}", k, off, at), [=](Drive& drive) {
                   auto& imu = drive.of(Stream::Imu);
                   const std::size_t i = at_time(imu, at);
                   std::vector<Message> extra;
                   for (std::int64_t j = 0; j < k; ++j) {
                     Message m = imu[i];
                     m.stamp += to_ns(off) + j * p.imu_period;
                     m.reading = kMadeUp + j;
                     extra.push_back(m);
                   }
                   // The copies keep the source's time and arrival, so they are delivered right
                   // after it.
                   insert_after(imu, i, extra);
                 }};
      return d;
    }
    case Kind::ImuResend: {
      // Sends again one sample (30%) or 2 to 100, ending at the one at `at`; the copies keep their
      // old stamps, so the stream goes back in time.
      const std::int64_t k = draw.chance(0.3) ? 1 : draw.integer(2, 100);
      d.fault = {fmt::format("imu {} samples sent again at {:.2f}", k, at), [=](Drive& drive) {
                   auto& imu = drive.of(Stream::Imu);
                   const std::size_t i = at_time(imu, at);
                   insert_after(imu, i, again(imu, i, static_cast<std::size_t>(k)));
                 }};
      return d;
    }
    case Kind::ImuSwap: {
      d.fault = {fmt::format("imu swap at {:.2f}", at), [=](Drive& drive) {
                   auto& imu = drive.of(Stream::Imu);
                   const std::size_t i = at_time(imu, at);
                   // Swapping both stamp and reading between neighbours makes the second delivered
                   // sample older than the first; at_time ensures index i + 1 exists.
                   std::swap(imu[i].stamp, imu[i + 1].stamp);
                   std::swap(imu[i].reading, imu[i + 1].reading);
                 }};
      return d;
    }
    case Kind::ImuOutage: {
      const double v = draw.uniform(0.0, 1.0);
      // 45% from 0.1 to 1.5 s, 40% from 1.5 to 9 s and 15% from 10.5 to 15 s; outages over 10 s
      // get a 12 s margin instead of 3 s.
      const double length = v < 0.45 ? draw.uniform(0.1, 1.5) : v < 0.85 ? draw.uniform(1.5, 9.0) : draw.uniform(10.5, 15.0);
      return silence_of(Stream::Imu, "imu outage", at, length, length > 10.0 ? 12.0 : 3.0, silence);
    }
    case Kind::ImuRateDown: {
      // Keeps every keep_every-th sample from `at` on; the cap of 0.2 s / period keeps the new
      // period near 0.2 s at most, and a 5 ms period allows up to 40.
      const std::int64_t keep_every = draw.integer(2, std::max<std::int64_t>(2, static_cast<std::int64_t>(0.2 / imu_p)));
      // Twelve of the thinned periods plus 3 s.
      d.settles = 3.0 + 12.0 * imu_p * static_cast<double>(keep_every);
      d.fault = {fmt::format("imu rate / {} from {:.2f}", keep_every, at), [=](Drive& drive) {
                   auto& imu = drive.of(Stream::Imu);
                   std::int64_t n = 0;
                   // Because && short-circuits, n counts only samples at or after `at`, so the
                   // first of them (n = 0) is kept.
                   std::erase_if(imu, [&](const Message& m) { return m.time >= at && n++ % keep_every != 0; });
                 }};
      return d;
    }
    case Kind::ImuRateUp: {
      // The && binds before ?:, so 4 needs both a quarter period of at least 0.5 ms (an IMU at 500
      // Hz or slower) and the 60% chance; the chance is drawn only when the first test holds.
      const std::int64_t factor = imu_p / 4.0 >= 0.0005 && draw.chance(0.6) ? 4 : 2;
      d.fault = {fmt::format("imu rate x {} from {:.2f}", factor, at), [=](Drive& drive) {
                   auto& imu = drive.of(Stream::Imu);
                   std::vector<Message> out;
                   std::int64_t made_up = kMadeUp;
                   for (std::size_t i = 0; i < imu.size(); ++i) {
                     out.push_back(imu[i]);
                     // Samples before `at` pass unchanged, and the last sample has no successor to
                     // fill towards.
                     if (imu[i].time < at || i + 1 == imu.size()) continue;
                     const Message& a = imu[i];
                     const Message& b = imu[i + 1];
                     for (std::int64_t j = 1; j < factor; ++j) {
                       Message m = a;
                       // Stamps are filled in by integer steps between neighbours and times by
                       // doubles; each filled sample keeps its left neighbour's delivery lag.
                       m.stamp = a.stamp + (b.stamp - a.stamp) * j / factor;
                       m.time = a.time + (b.time - a.time) * static_cast<double>(j) / static_cast<double>(factor);
                       m.arrival = m.time + (a.arrival - a.time);
                       m.reading = made_up++;
                       out.push_back(m);
                     }
                   }
                   imu = std::move(out);
                 }};
      return d;
    }
    case Kind::CloudGlitch: {
      // 40% from 0.6 to 3 lidar periods, otherwise log-uniform from 3 periods to 1e5 s; to_ticks
      // keeps the stamp on the grid.
      const double off = draw.sign() * (draw.chance(0.4) ? draw.uniform(0.6 * lidar_p, 3.0 * lidar_p)
                                                         : draw.log_uniform(3.0 * lidar_p, 1e5));
      d.fault = {fmt::format("cloud glitch {:+.3f} s at {:.2f}", off, at), [=](Drive& drive) {
                   auto& clouds = drive.of(Stream::Clouds);
                   clouds[at_time(clouds, at)].stamp += to_ticks(off);
                 }};
      return d;
    }
    case Kind::CloudRepeat: {
      d.fault = {fmt::format("cloud repeated at {:.2f}", at), [=](Drive& drive) {
                   auto& clouds = drive.of(Stream::Clouds);
                   const std::size_t j = at_time(clouds, at);
                   std::vector<Message> copy = again(clouds, j, 1);
                   // A copy of the cloud with the same stamp, delivered with it; the offset id
                   // tells it apart.
                   copy[0].scan_id = kRepeatedScanIds + clouds[j].scan_id;
                   insert_after(clouds, j, copy);
                 }};
      return d;
    }
    case Kind::LidarPause: {
      // 70% from 0.3 to 9 s, 30% from 10.5 to 25 s.
      const double length = draw.chance(0.7) ? draw.uniform(0.3, 9.0) : draw.uniform(10.5, 25.0);
      return silence_of(Stream::Clouds, "lidar pause", at, length, 3.0, silence);
    }
    case Kind::ClockStep: {
      // 20% a small step of ±0.01 to 0.2 s, 7% exactly -0.2 s, 58% log-uniform 0.5 to 100 s and
      // 15% log-uniform 100 to 1e5 s, each signed.
      const double v = draw.uniform(0.0, 1.0);
      double step = 0.0;
      if (v < 0.2) {
        step = draw.sign() * draw.uniform(0.01, 0.2);  // absorbed
      } else if (v < 0.27) {
        step = -0.2;  // the largest step back a base absorbs
      } else if (v < 0.85) {
        step = draw.sign() * draw.log_uniform(0.5, 100.0);
      } else {
        step = draw.sign() * draw.log_uniform(100.0, 1e5);
      }
      // -0.2 s is not on the tick grid (102.4 ticks), so it is taken as exactly -200 ms rather
      // than rounded.
      const std::int64_t shift = step == -0.2 ? -200 * rules::kMillisecond : to_ticks(step);
      // The IMU's clock a little further back than the others' (its own base, alone), then every
      // clock far ahead: the samples it leaves on that base go while the scans go on on theirs.
      if (added != nullptr && added->chance(0.15)) {
        const std::int64_t further = to_ns(added->uniform(0.001, 0.05));
        const double later = added->uniform(0.5, 3.0);
        const std::int64_t far = to_ticks(added->log_uniform(10.5, 2000.0));
        d.settles = later + 3.0;
        d.fault = {fmt::format("every clock steps -0.200 s (the IMU's {:.3f} s) at {:.2f}, then {:+.3f} s at {:.2f}",
                               -0.2 - seconds_of(further), at, seconds_of(far), at + later),
                   [=](Drive& drive) {
                     for (const Stream s : {Stream::Clouds, Stream::Imu, Stream::Odometry}) {
                       for (Message& m : drive.of(s)) {
                         if (m.time >= at) m.stamp += -200 * rules::kMillisecond - (s == Stream::Imu ? further : 0);
                         // The two shifts add up for messages past the second time.
                         if (m.time >= at + later) m.stamp += far;
                       }
                     }
                   }};
        return d;
      }
      // Some clocks step back again (a time service's wrong step undone): after a detour young
      // enough to be a Return, or one too old, whose way back is a step of its own.
      const bool and_back = added != nullptr && added->chance(0.3);
      const double detour = !and_back ? 0.0 : added->chance(0.5) ? added->uniform(1.0, 8.5) : added->uniform(11.5, 15.0);
      // Stepping back from a detour behind goes ahead.
      d.jump_ahead = ahead_on_base(and_back ? std::abs(seconds_of(shift)) : seconds_of(shift));
      d.settles += detour;
      // An infinite `until` keeps the step for the rest of the drive.
      const double until = and_back ? at + detour : std::numeric_limits<double>::infinity();
      d.fault = {fmt::format("every clock steps {:+.3f} s at {:.2f}{}", seconds_of(shift), at,
                             and_back ? fmt::format(" and back after {:.2f} s", detour) : std::string()),
                 [=](Drive& drive) {
                   for (auto& stream : drive.streams) {
                     for (Message& m : stream) {
                       if (m.time >= at && m.time < until) m.stamp += shift;
                     }
                   }
                 }};
      return d;
    }
    case Kind::StopsForGood: {
      // Odometry can stop only when the plan has it. The uniform margin is drawn only for the IMU
      // or odometry, because ?: evaluates one branch.
      const int which = static_cast<int>(draw.integer(0, p.odometry_period > 0 ? 2 : 1));
      const Stream s = which == 0 ? Stream::Imu : which == 1 ? Stream::Clouds : Stream::Odometry;
      d.settles = s == Stream::Clouds ? 2.0 : 12.0 + draw.uniform(0.0, 3.0);
      d.fault = {fmt::format("{} stops for good at {:.2f}", s == Stream::Clouds ? "lidar" : stream_name(s), at),
                 [=](Drive& drive) { std::erase_if(drive.of(s), [&](const Message& m) { return m.time >= at; }); }};
      return d;
    }
    case Kind::OldNewsInHold: {
      // Half of these faults are a burst with resends inside it, the other half a step of every
      // clock with resends.
      const std::int64_t resent = draw.integer(3, 10);
      if (draw.chance(0.5)) {
        const std::int64_t k = draw.chance(0.5) ? 40 : 100;
        const double off = draw.sign() * (draw.chance(0.5) ? 0.5 : 3.0);
        d.settles = std::abs(off) + static_cast<double>(k) * imu_p + 2.0;
        d.jump_ahead = ahead_on_base(off + static_cast<double>(k) * imu_p);
        d.fault = {fmt::format("imu {} samples sent again during the hold of a burst of {} {:+.3f} s at {:.2f}", resent, k,
                               off, at),
                   [=](Drive& drive) {
                     auto& imu = drive.of(Stream::Imu);
                     const std::size_t i = at_time(imu, at);
                     const std::size_t end = std::min(imu.size(), i + static_cast<std::size_t>(k));
                     for (std::size_t j = i; j < end; ++j) imu[j].stamp += to_ns(off);
                     // It needs at least three samples after the burst and one before it;
                     // otherwise only the burst is left.
                     if (end + 3 >= imu.size() || i == 0) return;
                     // While the stream's return is judged: the burst's last samples again; while
                     // the burst is judged: the samples before it again.
                     insert_after(imu, end + 2, again(imu, end - 1, static_cast<std::size_t>(resent)));
                     // The samples before the burst again, with their unshifted stamps, delivered
                     // with the third burst sample.
                     std::vector<Message> before = again(imu, i - 1, static_cast<std::size_t>(resent));
                     for (Message& m : before) {
                       m.time = imu[i + 2].time;
                       m.arrival = imu[i + 2].arrival;
                     }
                     insert_after(imu, i + 2, before);
                   }};
        return d;
      }
      // A step of 0.5 to 20 s, either way, applied to every stream from `at`.
      const double step = draw.sign() * draw.log_uniform(0.5, 20.0);
      const std::int64_t shift = to_ticks(step);
      d.jump_ahead = ahead_on_base(seconds_of(shift));
      d.fault = {fmt::format("imu {} samples sent again during the hold of every clock stepping {:+.3f} s at {:.2f}",
                             resent, seconds_of(shift), at),
                 [=](Drive& drive) {
                   for (auto& stream : drive.streams) {
                     for (Message& m : stream) {
                       if (m.time >= at) m.stamp += shift;
                     }
                   }
                   auto& imu = drive.of(Stream::Imu);
                   const std::size_t i = at_time(imu, at);
                   // Resends need a sample before `at` and three after it.
                   if (i == 0 || i + 3 >= imu.size()) return;
                   std::vector<Message> before = again(imu, i - 1, static_cast<std::size_t>(resent));
                   for (Message& m : before) {
                     m.time = imu[i + 2].time;
                     m.arrival = imu[i + 2].arrival;
                   }
                   insert_after(imu, i + 2, before);
                 }};
      return d;
    }
    case Kind::ImuStepEdge:
    case Kind::OdometryStepEdge: {
      const bool of_imu = kind == Kind::ImuStepEdge;
      const std::int64_t period = of_imu ? p.imu_period : p.odometry_period;
      const double bound = of_imu ? imu_bound(seconds_of(period)) : odometry_bound(seconds_of(period));
      // The exact rates chosen for these kinds make this 20. Dropping 19 samples leaves a step of
      // exactly the bound, dropping 20 one period more; for example 200 Hz gives 20 × 5 ms = 0.1
      // s.
      const auto at_bound = static_cast<std::int64_t>(std::llround(bound * 1e9 / static_cast<double>(period)));
      const bool beyond = draw.chance(0.5);
      const std::int64_t dropped = at_bound - 1 + (beyond ? 1 : 0);
      const Stream s = of_imu ? Stream::Imu : Stream::Odometry;
      d.settles = bound + 2.0;
      d.fault = {fmt::format("{} step of {} at {:.2f}", of_imu ? "imu" : "odometry",
                             beyond ? "the bound and one period" : "exactly the bound", at),
                 [=](Drive& drive) {
                   auto& stream = drive.of(s);
                   if (stream.size() < 2) return;  // no step left to widen (see at_time)
                   const std::size_t i = at_time(stream, at);
                   // The cap keeps the stream's last sample.
                   const std::size_t end = std::min(stream.size() - 1, i + 1 + static_cast<std::size_t>(dropped));
                   stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(i) + 1, stream.begin() + static_cast<std::ptrdiff_t>(end));
                 }};
      return d;
    }
    case Kind::BurstEdge: {
      // 0 for IMU, 1 for clouds, 2 for odometry, which is drawable only when the plan has
      // odometry.
      const int which = static_cast<int>(draw.integer(0, p.odometry_period > 0 ? 2 : 1));
      if (which == 0) {
        // IMU samples that fit in the rule's hold, for a period made exact by needs_exact_imu.
        const auto hold_samples = static_cast<std::int64_t>(rules::kImu.hold / p.imu_period);
        const int edge = static_cast<int>(draw.integer(0, 3));
        const std::int64_t k = edge == 0   ? rules::kImu.witnesses + 1
                               : edge == 1 ? rules::kImu.witnesses
                               : edge == 2 ? hold_samples + 1
                                           : hold_samples;
        const char* what = edge == 0   ? "exactly the witnesses"
                           : edge == 1 ? "one short of the witnesses"
                           : edge == 2 ? "exactly the hold"
                                       : "one short of the hold";
        const double off = draw.sign() * (draw.chance(0.7) ? 0.5 : 3.0);
        Drawn b = imu_burst(p, at, k, off);  // its jump ahead included
        b.fault.name = fmt::format("imu burst of {} ({} samples) {:+.3f} s at {:.2f}", what, k, off, at);
        return b;
      }
      // Clouds move by whole ticks, 3 to 8 s; odometry moves 0.5 or 3 s.
      const Stream s = which == 1 ? Stream::Clouds : Stream::Odometry;
      const std::int64_t witnesses = s == Stream::Clouds ? rules::kClouds.witnesses : rules::kOdometry.witnesses;
      const bool exact = draw.chance(0.5);
      const std::int64_t k = exact ? witnesses + 1 : witnesses;
      const double off = draw.sign() * (s == Stream::Clouds ? draw.uniform(3.0, 8.0) : draw.chance(0.7) ? 0.5 : 3.0);
      d.settles = std::abs(off) + 3.0;
      d.jump_ahead = ahead_on_base(off + static_cast<double>(k) * (s == Stream::Clouds ? lidar_p : odometry_p));
      d.fault = {fmt::format("{} burst of {} ({} samples) {:+.3f} s at {:.2f}", s == Stream::Clouds ? "cloud" : "odometry",
                             exact ? "exactly the witnesses" : "one short of the witnesses", k, off, at),
                 [=](Drive& drive) {
                   auto& stream = drive.of(s);
                   const std::size_t i = at_time(stream, at);
                   const std::int64_t shift = s == Stream::Clouds ? to_ticks(off) : to_ns(off);
                   for (std::size_t j = i; j < i + static_cast<std::size_t>(k) && j < stream.size(); ++j) stream[j].stamp += shift;
                 }};
      return d;
    }
    case Kind::CloudHalfPeriod: {
      // Variants 0 and 1 step the lidar clock by half a period, exactly or a tick over; 2 and 3
      // add an extra cloud half a period after one.
      const int variant = static_cast<int>(draw.integer(0, 3));
      // draw_drive makes the tick count even for this kind, so half is whole ticks; for example 52
      // ticks give 26.
      const std::int64_t half = p.lidar_period / 2;
      const std::int64_t shift = half + (variant % 2 == 1 ? kTick : 0);
      d.jump_ahead = seconds_of(shift);
      if (variant < 2) {
        d.fault = {fmt::format("lidar clock steps by {} at {:.2f}", variant == 0 ? "exactly the bound" : "the bound and a tick", at),
                   [=](Drive& drive) {
                     for (Message& m : drive.of(Stream::Clouds)) {
                       if (m.time >= at) m.stamp += shift;
                     }
                   }};
        return d;
      }
      d.fault = {fmt::format("an extra cloud {} half a period after one at {:.2f}", variant == 2 ? "exactly" : "a tick over", at),
                 [=](Drive& drive) {
                   auto& clouds = drive.of(Stream::Clouds);
                   const std::size_t j = at_time(clouds, at);
                   Message extra = clouds[j];
                   extra.stamp += shift;
                   extra.scan_id = kRepeatedScanIds + clouds[j].scan_id;
                   extra.reading = static_cast<std::int64_t>(extra.scan_id);
                   // The extra cloud is delivered with the next one, which at_time ensures exists.
                   extra.arrival = clouds[j + 1].arrival;
                   insert_after(clouds, j, {extra});
                 }};
      return d;
    }
    case Kind::LongCloud: {
      // The span's end moves to 2.5 periods, on the grid, so it overlaps the next two clouds'
      // spans.
      const std::int64_t last = to_ticks(2.5 * lidar_p);
      d.fault = {fmt::format("a cloud's points last 2.5 periods at {:.2f}", at), [=](Drive& drive) {
                   auto& clouds = drive.of(Stream::Clouds);
                   clouds[at_time(clouds, at)].last_time = last;
                 }};
      return d;
    }
    case Kind::SampleOnSpanEnd: {
      // Finds the IMU sample nearest to the end of the span of the cloud at `at` and puts it
      // exactly on that end. Samples ahead of the first or past the last one are left alone, and a
      // tie goes to the earlier sample.
      d.fault = {fmt::format("an imu sample exactly on a span end at {:.2f}", at), [=](Drive& drive) {
                   auto& clouds = drive.of(Stream::Clouds);
                   auto& imu = drive.of(Stream::Imu);
                   const Message& c = clouds[at_time(clouds, at)];
                   const std::int64_t end = c.stamp + c.last_time;
                   const auto it = std::lower_bound(imu.begin(), imu.end(), end,
                                                    [](const Message& m, std::int64_t x) { return m.stamp < x; });
                   if (it == imu.begin() || it == imu.end()) return;
                   // Whichever sample is nearer moves onto the end, keeping the stream's order.
                   auto nearest = (it->stamp - end < end - std::prev(it)->stamp) ? it : std::prev(it);
                   const bool keeps_order = (nearest == imu.begin() || std::prev(nearest)->stamp < end) &&
                                            (std::next(nearest) == imu.end() || std::next(nearest)->stamp > end);
                   // Only a move that keeps the sample strictly between its neighbours is made;
                   // keep_off_span_edges later leaves a stamp that lies exactly on an edge alone.
                   if (keeps_order) nearest->stamp = end;
                 }};
      return d;
    }
    case Kind::OdometryGlitch: {
      const double bound = odometry_bound(odometry_p);
      // Either just past the bound plus a period, up to the bound plus 2 s, or log-uniform from
      // the bound plus 21 s to 1e5 s.
      const double off = draw.sign() * (draw.chance(0.5) ? draw.uniform(bound * 1.05 + odometry_p, bound + 2.0)
                                                         : draw.log_uniform(bound + 21.0, 1e5));
      d.fault = {fmt::format("odometry glitch {:+.3f} s at {:.2f}", off, at), [=](Drive& drive) {
                   auto& odometry = drive.of(Stream::Odometry);
                   if (odometry.empty()) return;  // see at_time
                   odometry[at_time(odometry, at)].stamp += to_ns(off);
                 }};
      return d;
    }
    case Kind::OdometryResend: {
      // Between 1 and 20 samples sent again, ending at the one at `at`.
      const std::int64_t k = draw.integer(1, 20);
      d.fault = {fmt::format("odometry {} samples sent again at {:.2f}", k, at), [=](Drive& drive) {
                   auto& odometry = drive.of(Stream::Odometry);
                   if (odometry.empty()) return;  // see at_time
                   const std::size_t i = at_time(odometry, at);
                   insert_after(odometry, i, again(odometry, i, static_cast<std::size_t>(k)));
                 }};
      return d;
    }
    case Kind::OdometryOutage: {
      // Half the time 0.2 to 0.9 s, otherwise 1.2 to 4 s.
      const double length = draw.chance(0.5) ? draw.uniform(0.2, 0.9) : draw.uniform(1.2, 4.0);
      return silence_of(Stream::Odometry, "odometry outage", at, length, 3.0, silence);
    }
    case Kind::Count: break;
  }
  return d;
}

// BurstEdge counts IMU samples in the hold by period, so it needs an exact period as ImuStepEdge
// does.
bool needs_exact_imu(Kind k) { return k == Kind::ImuStepEdge || k == Kind::BurstEdge; }

// Samples that lie within a microsecond of a span's start or end (but not on it) move two
// microseconds away: whether such a sample is in the span would depend on whether the
// synchroniser compares in nanoseconds or in doubles of seconds.
void keep_off_span_edges(Drive& drive) {
  // Every cloud's span start and end, in final stamps, sorted for binary search.
  std::vector<std::int64_t> edges;
  for (const Message& c : drive.of(Stream::Clouds)) {
    edges.push_back(c.stamp + c.first_time);
    edges.push_back(c.stamp + c.last_time);
  }
  std::sort(edges.begin(), edges.end());
  // Samples within 1 µs of an edge move to 2 µs from it on the same side. For example, one 500 ns
  // before an edge at E goes to E - 2000.
  constexpr std::int64_t kNear = 1000;
  constexpr std::int64_t kAway = 2000;
  for (Stream s : {Stream::Imu, Stream::Odometry}) {
    auto& stream = drive.of(s);
    for (std::size_t i = 0; i < stream.size(); ++i) {
      const std::int64_t t = stream[i].stamp;
      const auto it = std::lower_bound(edges.begin(), edges.end(), t - kNear);
      // Only the first edge at or after t - 1 µs is checked; a sample exactly on an edge (as
      // SampleOnSpanEnd leaves one) is kept there.
      if (it == edges.end() || *it > t + kNear || *it == t) continue;
      const std::int64_t moved = t < *it ? *it - kAway : *it + kAway;
      // The move is made only if it keeps the sample strictly between its neighbours' stamps.
      const bool keeps_order = (i == 0 || stream[i - 1].stamp < moved) && (i + 1 == stream.size() || stream[i + 1].stamp > moved);
      if (keeps_order) stream[i].stamp = moved;
    }
  }
}

}  // namespace

Drive draw_drive(Draw& draw, Draw* added, std::string& description) {
  Plan p;
  Drive drive;
  // 0.5% of drives are the cap case.
  p.cap_case = draw.chance(0.005);
  // The faults' kinds come first: some need stamps that hit the judges' edges exactly.
  const bool odometry = !p.cap_case && draw.chance(0.5);
  // Zero, one or two faults.
  const int count = p.cap_case ? 0 : static_cast<int>(draw.integer(0, 2));
  std::vector<Kind> kinds;
  for (int i = 0; i < count; ++i) kinds.push_back(draw_kind(draw, odometry));
  const bool exact_imu = std::any_of(kinds.begin(), kinds.end(), needs_exact_imu);
  // BurstEdge's odometry variant counts witnesses as well, so it asks for exact odometry periods
  // too.
  const bool exact_odometry = std::find(kinds.begin(), kinds.end(), Kind::OdometryStepEdge) != kinds.end() ||
                              std::find(kinds.begin(), kinds.end(), Kind::BurstEdge) != kinds.end();
  const bool exact_clouds = std::find(kinds.begin(), kinds.end(), Kind::CloudHalfPeriod) != kinds.end();

  // These two are mutually exclusive and never drawn in the cap case.
  const bool milliseconds = !p.cap_case && draw.chance(0.03);
  const bool too_small = !p.cap_case && !milliseconds && draw.chance(0.02);
  // Origins are 200000 s (always with millisecond IMU stamps) or from 1e6 to 1.7e9 s.
  p.origin_s = draw.chance(0.3) || milliseconds ? 200'000 : draw.integer(1'000'000, 1'700'000'000);
  // 512 / rate ticks for a rate of 5 to 20 Hz, at least 26 ticks; for example 10 Hz gives 51.2,
  // rounded to 51 ticks, or about 10.04 Hz. The cap case takes 10 Hz without a draw.
  std::int64_t ticks = std::max<std::int64_t>(26, std::llround(512.0 / (p.cap_case ? 10.0 : draw.uniform(5.0, 20.0))));
  if (exact_clouds && ticks % 2 != 0) ++ticks;
  p.lidar_period = ticks * kTick;
  p.first_time = draw.chance(0.7) ? 0 : draw.integer(1, 4) * kTick;
  // 85% to 99% of the period in ticks, at least one tick past first_time; for example 51 ticks at
  // 0.9 give 46.
  p.last_time = std::max<std::int64_t>(p.first_time / kTick + 1, std::llround(static_cast<double>(ticks) * draw.uniform(0.85, 0.99))) * kTick;
  p.cloud_jitter = !exact_clouds && draw.chance(0.3);
  if (p.cap_case) {
    p.imu_period = rules::kMillisecond;
  } else if (exact_imu) {
    p.imu_period = to_ns(1.0 / kExactImuRates[draw.integer(0, 5)]);
  } else if (draw.chance(0.12)) {
    p.imu_on_grid = true;
    // One to five ticks: from 512 Hz down to 102.4 Hz.
    p.imu_period = draw.integer(1, 5) * kTick;
  } else {
    p.imu_period = to_ns(1.0 / draw.log_uniform(100.0, 1000.0));
  }
  // The chance of zero jitter is drawn only when none of the earlier conditions already forces
  // zero.
  p.imu_jitter = exact_imu || p.imu_on_grid || p.cap_case || draw.chance(0.3) ? 0.0 : draw.uniform(0.0, 0.05);
  if (odometry) {
    if (exact_odometry) {
      p.odometry_period = to_ns(1.0 / kExactOdometryRates[draw.integer(0, 5)]);
    } else {
      // From 1 to 100 Hz: wheel encoders as slow as a few samples a second, whose first step
      // exceeds the IMU's step before a period is known.
      const double rate = draw.uniform(10.0, 100.0);
      // The 10 to 100 Hz rate is drawn from `draw` whether or not `added` replaces it, so `draw`
      // yields the same sequence with or without `added`.
      p.odometry_period = to_ns(1.0 / (added != nullptr && added->chance(0.3) ? added->log_uniform(1.0, 10.0) : rate));
    }
    p.odometry_jitter = exact_odometry || draw.chance(0.3) ? 0.0 : draw.uniform(0.0, 0.05);
  }
  // Picks 0, 1 or 3.
  p.insert_only = static_cast<std::size_t>(std::array<int, 3>{0, 1, 3}[static_cast<std::size_t>(draw.integer(0, 2))]);
  p.first_cloud = seconds_of(to_ticks(draw.uniform(0.7, 2.5)));
  // 8% of drives start the IMU up to 1 s after the first cloud.
  if (!p.cap_case && draw.chance(0.08)) p.imu_from = p.first_cloud + draw.uniform(0.0, 1.0);
  // 20% start odometry from 0.3 s before to 0.9 s after the first cloud, never before 0.
  if (odometry && draw.chance(0.2)) p.odometry_from = std::max(0.0, p.first_cloud + draw.uniform(-0.3, 0.9));

  // The faults, one after the other: either the next comes while the one before still has its
  // say, or once it has settled.
  const double fault_from = std::max(p.first_cloud + static_cast<double>(p.insert_only + 3) * seconds_of(p.lidar_period) + 0.3,
                                     p.imu_from + 1.0);
  std::vector<Fault> faults;
  // The first fault comes 0 to 4 s after the drive has settled.
  double at = fault_from + draw.uniform(0.0, 4.0);
  double runs_until = at + 3.0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Each draw updates the drive's longest silences directly; the streams are still empty.
    const Drawn f = draw_fault(draw, added, p, kinds[i], at, drive.longest_silence);
    faults.push_back(f.fault);
    drive.longest_jump_ahead = std::max(drive.longest_jump_ahead, f.jump_ahead);
    runs_until = std::max(runs_until, at + f.settles);
    // Either within 4 s of the previous fault, or 1 to 5 s after everything so far has settled.
    if (i + 1 < kinds.size()) at = draw.chance(0.5) ? at + draw.uniform(0.0, 4.0) : runs_until + 1.0 + draw.uniform(0.0, 4.0);
  }
  const double end = p.cap_case ? 400.0 : runs_until + draw.uniform(0.0, 2.0);

  // The clean streams.
  drive.of(Stream::Imu) = periodic(draw, p.imu_period, p.imu_jitter, p.imu_on_grid ? seconds_of(to_ticks(p.imu_from)) : p.imu_from,
                                   end + 1.5, 0.0005);
  // Like the IMU, odometry runs 1.5 s past the end and is delivered 0.5 ms after its stamp.
  if (odometry) drive.of(Stream::Odometry) = periodic(draw, p.odometry_period, p.odometry_jitter, p.odometry_from, end + 1.5, 0.0005);
  // Odometry that starts on one sample and then pauses (a driver's first message, then its
  // start-up), before the scans or among the first of them: its second step is judged before
  // the stream's period is known.
  std::string odometry_start;
  // Drops odometry before a drawn start, keeps its first sample, then silences it for 0.2 to 2.5 s
  // and records that silence.
  if (odometry && added != nullptr && added->chance(0.15)) {
    auto& o = drive.of(Stream::Odometry);
    const double from = added->uniform(p.odometry_from, p.first_cloud + 2.0);
    const double pause = added->uniform(0.2, 2.5);
    std::erase_if(o, [&](const Message& m) { return m.time < from; });
    if (!o.empty()) {
      const double first = o.front().time;
      // The 1 ns margin keeps the first sample itself.
      erase_between(o, first + 1e-9, first + pause);
      drive.longest_silence[2] = std::max(drive.longest_silence[2], pause);
      odometry_start = fmt::format("; odometry starts on one sample at {:.2f}, then pauses {:.2f} s", first, pause);
    }
  }
  std::uint64_t scan_id = 1;
  // One cloud every lidar period from first_cloud through `end`, with ids from 1.
  for (std::int64_t h = to_ns(p.first_cloud); h <= to_ns(end); h += p.lidar_period) {
    Message c;
    c.stamp = h + (p.cloud_jitter ? draw.integer(-1, 1) * kTick : 0);
    c.scan_id = scan_id++;
    c.reading = static_cast<std::int64_t>(c.scan_id);
    c.first_time = p.first_time;
    c.last_time = p.last_time;
    c.time = seconds_of(c.stamp);
    // A cloud is delivered 2 ms after its last point.
    c.arrival = seconds_of(c.stamp + c.last_time) + 0.002;
    drive.of(Stream::Clouds).push_back(c);
  }
  drive.insert_only = p.insert_only;
  drive.cap_case = p.cap_case;
  drive.lidar_rate = 1e9 / static_cast<double>(p.lidar_period);
  drive.most_imu_rate = 1e9 / static_cast<double>(p.imu_period);
  drive.most_odometry_rate = odometry ? 1e9 / static_cast<double>(p.odometry_period) : 0.0;

  description = fmt::format(
      "lidar {:.2f} Hz (points {:.4f}…{:.4f} s){}, IMU {:.1f} Hz{}{}, odometry {}, {} insert-only, first cloud {:.2f} s, "
      "end {:.1f} s, origin {} s",
      drive.lidar_rate, seconds_of(p.first_time), seconds_of(p.last_time), p.cloud_jitter ? " jittered" : "",
      drive.most_imu_rate, p.imu_on_grid ? " on the lidar's grid" : p.imu_jitter > 0.0 ? " jittered" : "",
      p.imu_from > 0.0 ? fmt::format(" from {:.2f} s", p.imu_from) : std::string(),
      odometry ? fmt::format("{:.1f} Hz{}{}", drive.most_odometry_rate, p.odometry_jitter > 0.0 ? " jittered" : "",
                             p.odometry_from > 0.0 ? fmt::format(" from {:.2f} s", p.odometry_from) : std::string())
               : std::string("none"),
      p.insert_only, p.first_cloud, end, p.origin_s);
  if (p.cap_case) description += "; the held-samples cap: a cloud in the filtering while the IMU runs 400 s at 1 kHz";
  description += odometry_start;
  // Faults run in drawing order on the clean streams, each on what the earlier ones left.
  for (const Fault& f : faults) {
    f.apply(drive);
    description += "; " + f.name;
    // The rate is multiplied by 4 for every rate-up fault, whichever factor it drew.
    if (f.name.starts_with("imu rate x")) drive.most_imu_rate *= 4.0;
  }
  // Slow odometry stamped a little ahead for a while, then on time again (a driver's clock off by
  // about a period): the step onto the detour, two to two and a half periods, leaves an anchor
  // that the stream comes back to; a step back of a slow stream's period would leave its base.
  if (odometry && added != nullptr && p.odometry_period > 140 * rules::kMillisecond && added->chance(0.5)) {
    const double periods = added->uniform(1.05, 1.45);
    // The detour starts no earlier than the first fault and, when the drive allows, at least 4 s
    // before its end.
    const double from = added->uniform(fault_from, std::max(fault_from, end - 4.0));
    const double lasting = added->uniform(0.5, 3.0);
    const auto shift = static_cast<std::int64_t>(std::llround(periods * static_cast<double>(p.odometry_period)));
    for (Message& m : drive.of(Stream::Odometry)) {
      if (m.time >= from && m.time < from + lasting) m.stamp += shift;
    }
    description += fmt::format("; odometry stamped {:.2f} periods ahead from {:.2f} for {:.2f} s", periods, from, lasting);
  }

  // A driver's garbage stamps at start-up: the first samples far off.
  if (!p.cap_case && draw.chance(0.1)) {
    auto& imu = drive.of(Stream::Imu);
    const auto k = static_cast<std::size_t>(draw.integer(1, 5));
    const double off = draw.sign() * (draw.chance(0.5) ? draw.uniform(0.3, 3.0) : draw.log_uniform(10.0, 1e5));
    for (std::size_t i = 0; i < k && i < imu.size(); ++i) imu[i].stamp += to_ns(off);
    description += fmt::format("; the first {} IMU samples {:+.3f} s", k, off);
  }
  // 10% of drives with odometry move its first one or two samples by 20 to 1e5 s.
  if (odometry && draw.chance(0.1)) {
    auto& o = drive.of(Stream::Odometry);
    const auto k = static_cast<std::size_t>(draw.integer(1, 2));
    const double off = draw.sign() * draw.log_uniform(20.0, 1e5);
    for (std::size_t i = 0; i < k && i < o.size(); ++i) o[i].stamp += to_ns(off);
    description += fmt::format("; the first {} odometry samples {:+.3f} s", k, off);
  }

  // The origin is added after every fault, so all the seconds above stay relative; each arrival is
  // then raised to its predecessor's, since copies and moved samples may carry earlier ones.
  for (auto& stream : drive.streams) {
    for (std::size_t i = 0; i < stream.size(); ++i) {
      stream[i].stamp += p.origin_s * kNs;
      // A stream arrives in its own order.
      if (i > 0) stream[i].arrival = std::max(stream[i].arrival, stream[i - 1].arrival);
    }
  }
  if (milliseconds) {
    // A driver that writes milliseconds into the nanoseconds field.
    for (Message& m : drive.of(Stream::Imu)) m.stamp = m.stamp / kNs * kNs + (m.stamp % kNs) / rules::kMillisecond;
    description += "; imu nanosec in milliseconds";
  } else if (too_small) {
    // Scales every stamp of every stream by 1e-3 or 1e-6.
    const double scale = draw.chance(0.5) ? 1e-3 : 1e-6;
    for (auto& stream : drive.streams) {
      for (Message& m : stream) m.stamp = static_cast<std::int64_t>(static_cast<double>(m.stamp) * scale);
    }
    description += fmt::format("; every stamp {:g} times too small", scale);
  } else {
    // Edges are nudged only in the ordinary case, on stamps that already include the origin.
    keep_off_span_edges(drive);
  }
  return drive;
}

}  // namespace tovara::fuzz
