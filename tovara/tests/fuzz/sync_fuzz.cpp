#include "sync_fuzz.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel_core/messages.hpp"
#include "sync/sync_bounds.hpp"
#include "sync/synchroniser.hpp"

namespace tovara::fuzz {
namespace {

using ostrel_core::ImuMessage;
using ostrel_core::OdometryMessage;

constexpr std::int64_t kNs = 1'000'000'000;

enum class Kind : std::uint8_t { Cloud, Imu, Odometry };

// One message as fed: its stamp (nanoseconds from the drive's origin), when it becomes
// available (seconds from the origin), the time base it is on, and who it is.
struct Message {
  Kind kind = Kind::Imu;
  std::int64_t stamp_ns = 0;
  double truth = 0.0;
  std::int64_t tag = -1;  // index in the clean stream; -1 for a message a fault made up
  std::uint64_t scan_id = 0;
  int base = 0;
};

struct Drive {
  std::int64_t origin_s = 0;
  double lidar_period = 0.1;
  double first_time = 0.0;
  double last_time = 0.09;
  double imu_period = 0.005;
  double odometry_period = 0.0;  // 0: no odometry
  std::size_t insert_only = 0;
  double first_cloud = 1.0;  // seconds from the origin
  double end = 10.0;
  std::vector<Message> clouds, imu, odometry;
};

// What the judges should accept of a faulted drive: its samples and clouds, each on its base;
// clouds that open a new base start a chain of their own.
struct Intended {
  std::vector<Message> clouds, imu, odometry;
  bool modelled = true;           // false: no model predicts the frames
  bool same_for_every_order = true;  // false: a stream leads another beyond the lead
  // The longest silence of a stream's stamps: a stream that arrives late by more than the lead
  // less its silence cannot be told from one that has stopped.
  double longest_silence = 0.0;
};

std::pair<std::int32_t, std::uint32_t> split(const Drive& d, std::int64_t ns) {
  std::int64_t sec = ns / kNs;
  std::int64_t nanosec = ns % kNs;
  if (nanosec < 0) {
    nanosec += kNs;
    sec -= 1;
  }
  return {static_cast<std::int32_t>(d.origin_s + sec), static_cast<std::uint32_t>(nanosec)};
}

double seconds(const Drive& d, std::int64_t ns) {
  const auto [sec, nanosec] = split(d, ns);
  return ostrel_core::stamp_seconds(sec, nanosec);
}

ImuMessage imu_message(const Drive& d, const Message& m) {
  ImuMessage s;
  const auto [sec, nanosec] = split(d, m.stamp_ns);
  s.stamp_sec = sec;
  s.stamp_nanosec = nanosec;
  s.angular_velocity = {static_cast<double>(m.tag), 0.0, 0.0};
  s.linear_acceleration = {0.0, 0.0, 9.81};
  return s;
}

OdometryMessage odometry_message(const Drive& d, const Message& m) {
  OdometryMessage s;
  const auto [sec, nanosec] = split(d, m.stamp_ns);
  s.stamp_sec = sec;
  s.stamp_nanosec = nanosec;
  s.linear_velocity = {static_cast<double>(m.tag), 0.0, 0.0};
  return s;
}

FilteredCloud cloud_message(const Drive& d, const Message& m) {
  FilteredCloud c;
  const auto [sec, nanosec] = split(d, m.stamp_ns);
  c.cloud.stamp_sec = sec;
  c.cloud.stamp_nanosec = nanosec;
  c.cloud.first_time = d.first_time;
  c.cloud.last_time = d.last_time;
  c.cloud.frame_id = "lidar";
  c.cloud.points = {ostrel_core::PointXYZIT{1.0f, 0.0f, 0.0f, 1.0f, static_cast<float>(d.first_time)},
                    ostrel_core::PointXYZIT{2.0f, 0.0f, 0.0f, 1.0f, static_cast<float>(d.last_time)}};
  c.scan_id = m.scan_id;
  return c;
}

// ---- the frames ---------------------------------------------------------------------------------

struct Frame {
  std::uint64_t scan_id = 0;
  bool insert_only = false;
  double start = 0.0;
  double end = 0.0;
  std::vector<std::int64_t> imu;  // tags
  std::vector<std::int64_t> odometry;
  friend bool operator==(const Frame&, const Frame&) = default;
};

std::string describe(const Frame& f) {
  if (f.insert_only) return fmt::format("insert {}", f.scan_id);
  const auto tags = [](const std::vector<std::int64_t>& t) {
    if (t.empty()) return std::string("none");
    return fmt::format("{} ({}…{})", t.size(), t.front(), t.back());
  };
  return fmt::format("scan {} [{:.9f}, {:.9f}] imu {} odom {}", f.scan_id, f.start, f.end, tags(f.imu), tags(f.odometry));
}

Frame frame_of(const SyncedFrame& synced) {
  Frame f;
  if (const auto* insert = std::get_if<InsertOnlyFrame>(&synced)) {
    f.scan_id = insert->cloud.scan_id;
    f.insert_only = true;
    return f;
  }
  const auto& regular = std::get<RegularFrame>(synced);
  f.scan_id = regular.cloud.scan_id;
  f.start = regular.span.start;
  f.end = regular.span.end;
  for (const ImuMessage& m : regular.imu) f.imu.push_back(static_cast<std::int64_t>(m.angular_velocity[0]));
  for (const OdometryMessage& m : regular.odometry) f.odometry.push_back(static_cast<std::int64_t>(m.linear_velocity[0]));
  return f;
}

// The frames the stamps call for: the merge of the intended timelines, computed apart from the
// synchroniser.
std::vector<Frame> model(const Drive& d, const Intended& in) {
  std::vector<Frame> frames;
  std::optional<double> chain_end;
  std::optional<int> previous_base;
  std::size_t fed = 0;
  for (const Message& c : in.clouds) {
    if (fed++ < d.insert_only) {
      frames.push_back(Frame{c.scan_id, true, 0.0, 0.0, {}, {}});
      continue;
    }
    // A cloud on another time base than the one before it starts a chain of its own.
    if (previous_base && *previous_base != c.base) chain_end.reset();
    previous_base = c.base;
    const double h = seconds(d, c.stamp_ns);
    const double s = h + d.first_time;
    const double e = h + d.last_time;
    const double b = chain_end ? *chain_end : s;
    Frame f{c.scan_id, false, b, e, {}, {}};
    std::optional<double> before;
    for (const Message& m : in.imu) {
      if (m.base != c.base) continue;
      const double t = seconds(d, m.stamp_ns);
      if (t > e) break;
      // A continuing span takes what follows the one before it; the first of a chain, all of
      // its own time.
      if (chain_end ? t > b : t >= b) {
        f.imu.push_back(m.tag);
      } else {
        before = t;
      }
    }
    if (f.imu.empty() && !(before && e - *before <= kImuLead)) {
      if (before) chain_end.reset();  // a silence too long to bridge
      continue;
    }
    for (const Message& m : in.odometry) {
      if (m.base != c.base) continue;
      const double t = seconds(d, m.stamp_ns);
      if (t > e) break;
      if (chain_end ? t > b : t >= b) f.odometry.push_back(m.tag);
    }
    frames.push_back(f);
    chain_end = e;
  }
  return frames;
}

// ---- drawing the drive and its faults -----------------------------------------------------------

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : random_(seed) {}
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(random_); }
  double log_uniform(double a, double b) { return std::exp(uniform(std::log(a), std::log(b))); }
  std::int64_t integer(std::int64_t a, std::int64_t b) { return std::uniform_int_distribution<std::int64_t>(a, b)(random_); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }
  std::mt19937_64& engine() { return random_; }

 private:
  std::mt19937_64 random_;
};

std::int64_t to_ns(double s) { return std::llround(s * 1e9); }

// A periodic stream with jitter from `from` to `to` seconds.
std::vector<Message> periodic(Draw& draw, Kind kind, double period, double from, double to) {
  std::vector<Message> out;
  const double jitter = period * draw.uniform(0.0, 0.05);
  std::int64_t last = -1;
  std::int64_t tag = 0;
  for (double t = from; t <= to; t += period) {
    std::int64_t ns = to_ns(t + draw.uniform(-jitter, jitter));
    if (last >= 0 && ns <= last) ns = last + 1;
    last = ns;
    out.push_back(Message{kind, ns, ns / 1e9, tag++, 0, 0});
  }
  return out;
}

struct Fault {
  std::string name;
  // Changes the feed and what the judges should accept of it.
  std::function<void(Drive&, std::vector<Message>& clouds, std::vector<Message>& imu, std::vector<Message>& odometry,
                     Intended&)>
      apply;
};

// The first message at or after `t`, leaving one after it.
std::size_t index_after(const std::vector<Message>& stream, double t) {
  const auto i = static_cast<std::size_t>(std::lower_bound(stream.begin(), stream.end(), to_ns(t),
                                                           [](const Message& m, std::int64_t ns) { return m.stamp_ns < ns; }) -
                                          stream.begin());
  return std::min(i, stream.size() - 2);
}

void remove_tags(std::vector<Message>& stream, const std::vector<std::int64_t>& tags) {
  std::erase_if(stream, [&](const Message& m) { return std::find(tags.begin(), tags.end(), m.tag) != tags.end(); });
}

// The step within which a stream takes a sample at once, and a margin beyond it.
double beyond_step(double period, double periods, double floor) { return std::max(periods * period, floor) * 1.2 + period; }

// Faults that cost what the model says; `at` is where they start (seconds from the origin).
Fault draw_fault(Draw& draw, const Drive& d, double at, double& needs_after) {
  const double bound = beyond_step(d.imu_period, kImuStepPeriods, kImuStepFloor);
  switch (draw.integer(0, d.odometry_period > 0.0 ? 12 : 10)) {
    case 0: {  // one IMU stamp far off
      const double off = (draw.chance(0.5) ? 1.0 : -1.0) * (draw.chance(0.5) ? draw.uniform(bound, 3.0) : draw.log_uniform(10.0, 1e5));
      return {fmt::format("imu glitch {:+.3f} s at {:.2f}", off, at), [=](Drive&, auto&, auto& imu, auto&, Intended& in) {
                const std::size_t i = index_after(imu, at);
                imu[i].stamp_ns += to_ns(off);
                remove_tags(in.imu, {imu[i].tag});
              }};
    }
    case 1: {  // a burst of restamped samples that the stream returns from
      const double off_abs = draw.uniform(bound + 0.05, 4.0);
      const auto k = static_cast<std::int64_t>(std::max(2.0, std::floor(draw.uniform(2.0, (off_abs - bound) / d.imu_period))));
      const double off = draw.chance(0.5) ? off_abs : -off_abs;
      return {fmt::format("imu burst of {} {:+.3f} s at {:.2f}", k, off, at), [=](Drive&, auto&, auto& imu, auto&, Intended& in) {
                const std::size_t i = index_after(imu, at);
                std::vector<std::int64_t> lost;
                for (std::size_t j = i; j < i + static_cast<std::size_t>(k) && j < imu.size(); ++j) {
                  imu[j].stamp_ns += to_ns(off);
                  lost.push_back(imu[j].tag);
                }
                remove_tags(in.imu, lost);
              }};
    }
    case 2: {  // extra samples stamped ahead, among the stream's
      const double off = draw.uniform(bound + 0.05, 4.0);
      const auto k = static_cast<std::int64_t>(std::max(1.0, std::floor(draw.uniform(1.0, (off - bound) / d.imu_period))));
      return {fmt::format("imu {} extra samples {:+.3f} s at {:.2f}", k, off, at), [=](Drive&, auto&, auto& imu, auto&, Intended&) {
                const std::size_t i = index_after(imu, at);
                std::vector<Message> extra;
                for (std::int64_t j = 0; j < k; ++j) {
                  Message m = imu[i];
                  m.stamp_ns += to_ns(off + static_cast<double>(j) * d.imu_period);
                  m.tag = -1;
                  extra.push_back(m);
                }
                imu.insert(imu.begin() + static_cast<std::ptrdiff_t>(i) + 1, extra.begin(), extra.end());
              }};
    }
    case 3: {  // the last samples sent again (a driver reconnecting), or one repeated
      const std::int64_t k = draw.chance(0.3) ? 1 : draw.integer(2, 100);
      return {fmt::format("imu {} samples sent again at {:.2f}", k, at), [=](Drive&, auto&, auto& imu, auto&, Intended&) {
                const std::size_t i = index_after(imu, at);
                const std::size_t from = i + 1 > static_cast<std::size_t>(k) ? i + 1 - static_cast<std::size_t>(k) : 0;
                std::vector<Message> again(imu.begin() + static_cast<std::ptrdiff_t>(from), imu.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                for (Message& m : again) m.truth = imu[i].truth;
                imu.insert(imu.begin() + static_cast<std::ptrdiff_t>(i) + 1, again.begin(), again.end());
              }};
    }
    case 4: {  // two samples swapped: the later one is old news
      return {fmt::format("imu swap at {:.2f}", at), [=](Drive&, auto&, auto& imu, auto&, Intended& in) {
                const std::size_t i = index_after(imu, at);
                std::swap(imu[i].stamp_ns, imu[i + 1].stamp_ns);
                std::swap(imu[i].tag, imu[i + 1].tag);
                remove_tags(in.imu, {imu[i + 1].tag});
              }};
    }
    case 5: {  // an outage
      const double length = draw.chance(0.5) ? draw.uniform(0.1, 1.5) : draw.uniform(1.5, 9.0);
      needs_after = std::max(needs_after, length + 2.0 * length + 3.0);
      return {fmt::format("imu outage of {:.2f} s at {:.2f}", length, at), [=](Drive&, auto&, auto& imu, auto&, Intended& in) {
                const auto inside = [&](const Message& m) { return m.stamp_ns >= to_ns(at) && m.stamp_ns <= to_ns(at + length); };
                std::erase_if(imu, inside);
                std::erase_if(in.imu, inside);
                in.longest_silence = std::max(in.longest_silence, length);
              }};
    }
    case 6: {  // the rate drops for good
      // Down to 5 Hz: every IMU gives more than four samples a second.
      const std::int64_t keep_every = draw.integer(2, std::max<std::int64_t>(2, static_cast<std::int64_t>(0.2 / d.imu_period)));
      needs_after = std::max(needs_after, 3.0 + 12.0 * d.imu_period * static_cast<double>(keep_every));
      return {fmt::format("imu rate / {} from {:.2f}", keep_every, at), [=](Drive&, auto&, auto& imu, auto&, Intended& in) {
                const auto thinned = [&](const Message& m) { return m.stamp_ns >= to_ns(at) && m.tag % keep_every != 0; };
                std::erase_if(imu, thinned);
                std::erase_if(in.imu, thinned);
              }};
    }
    case 7: {  // one cloud's stamp far off
      const double p = d.lidar_period;
      const double sign = draw.chance(0.5) ? 1.0 : -1.0;
      const double off = sign * (draw.chance(0.4) ? draw.uniform(0.6 * p, 3.0 * p) : draw.log_uniform(3.0 * p, 1e5));
      return {fmt::format("cloud glitch {:+.3f} s at {:.2f}", off, at), [=](Drive&, auto& clouds, auto&, auto&, Intended& in) {
                const std::size_t j = index_after(clouds, at);
                clouds[j].stamp_ns += to_ns(off);
                const std::uint64_t id = clouds[j].scan_id;
                std::erase_if(in.clouds, [&](const Message& m) { return m.scan_id == id; });
              }};
    }
    case 8: {  // a cloud sent twice
      return {fmt::format("cloud repeated at {:.2f}", at), [=](Drive&, auto& clouds, auto&, auto&, Intended&) {
                const std::size_t j = index_after(clouds, at);
                Message again = clouds[j];
                again.scan_id = 100000 + clouds[j].scan_id;
                again.tag = -1;
                clouds.insert(clouds.begin() + static_cast<std::ptrdiff_t>(j) + 1, again);
              }};
    }
    case 9: {  // the lidar pauses
      const double length = draw.uniform(0.3, 9.0);
      needs_after = std::max(needs_after, 2.0 * length + 3.0);
      return {fmt::format("lidar pause of {:.2f} s at {:.2f}", length, at), [=](Drive&, auto& clouds, auto&, auto&, Intended& in) {
                const auto inside = [&](const Message& m) { return m.stamp_ns >= to_ns(at) && m.stamp_ns <= to_ns(at + length); };
                std::erase_if(clouds, inside);
                std::erase_if(in.clouds, inside);
                in.longest_silence = std::max(in.longest_silence, length);
              }};
    }
    case 10: {  // every clock jumps to a new time base
      const double jump = (draw.chance(0.5) ? 1.0 : -1.0) * draw.log_uniform(kReachKept + 4.0, 1e5);
      needs_after = std::max(needs_after, kImuLead + 4.0);
      return {fmt::format("every clock jumps {:+.1f} s at {:.2f}", jump, at),
              [=](Drive&, auto& clouds, auto& imu, auto& odometry, Intended& in) {
                for (auto* stream : {&clouds, &imu, &odometry, &in.clouds, &in.imu, &in.odometry}) {
                  for (Message& m : *stream) {
                    if (m.stamp_ns < to_ns(at) || m.base != 0) continue;
                    m.stamp_ns += to_ns(jump);
                    m.base = 1;
                  }
                }
              }};
    }
    case 11: {  // one odometry stamp far off
      const double obound = beyond_step(d.odometry_period, kOdometryStepPeriods, kOdometryStepFloor);
      const double off = (draw.chance(0.5) ? 1.0 : -1.0) * draw.log_uniform(obound + kReachKept, 1e5) *
                         (draw.chance(0.5) ? 1.0 : 0.0);
      const double far = off == 0.0 ? draw.uniform(obound, obound + 2.0) : off;
      return {fmt::format("odometry glitch {:+.3f} s at {:.2f}", far, at), [=](Drive&, auto&, auto&, auto& odometry, Intended& in) {
                const std::size_t i = index_after(odometry, at);
                odometry[i].stamp_ns += to_ns(far);
                remove_tags(in.odometry, {odometry[i].tag});
              }};
    }
    default: {  // odometry sent again
      const std::int64_t k = draw.integer(1, 20);
      return {fmt::format("odometry {} samples sent again at {:.2f}", k, at), [=](Drive&, auto&, auto&, auto& odometry, Intended&) {
                const std::size_t i = index_after(odometry, at);
                const std::size_t from = i + 1 > static_cast<std::size_t>(k) ? i + 1 - static_cast<std::size_t>(k) : 0;
                std::vector<Message> again(odometry.begin() + static_cast<std::ptrdiff_t>(from),
                                           odometry.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                for (Message& m : again) m.truth = odometry[i].truth;
                odometry.insert(odometry.begin() + static_cast<std::ptrdiff_t>(i) + 1, again.begin(), again.end());
              }};
    }
  }
}

// Faults that no model predicts: the oracle compares the schedules with one another.
Fault draw_unmodelled(Draw& draw, double at) {
  if (draw.chance(0.5)) {
    const double jump = (draw.chance(0.5) ? 1.0 : -1.0) * draw.log_uniform(20.0, 1e5);
    return {fmt::format("the IMU clock alone jumps {:+.1f} s at {:.2f}", jump, at),
            [=](Drive&, auto&, auto& imu, auto&, Intended& in) {
              for (Message& m : imu) {
                if (m.stamp_ns >= to_ns(at)) m.stamp_ns += to_ns(jump);
              }
              // The IMU's stamps now lead or lag the clouds' by more than the lead.
              in.modelled = false;
              in.same_for_every_order = false;
            }};
  }
  const double scale = draw.chance(0.5) ? 1e-3 : 1e-6;
  return {fmt::format("every stamp {:g} times too small", scale), [=](Drive&, auto& clouds, auto& imu, auto& odometry, Intended& in) {
            for (auto* stream : {&clouds, &imu, &odometry}) {
              for (Message& m : *stream) m.stamp_ns = static_cast<std::int64_t>(static_cast<double>(m.stamp_ns) * scale);
            }
            // The whole drive fits in less than a scan's stamps: no lead bounds the waiting but
            // the count of scans, and what a scan takes depends on what has arrived. The judges
            // tell the unit; the oracle checks only that every cloud is accounted for.
            in.modelled = false;
            in.same_for_every_order = false;
          }};
}

// ---- feeding ------------------------------------------------------------------------------------

struct Schedule {
  std::string name;
  std::vector<const Message*> order;  // each stream in its own order
  std::size_t next_every = 1;         // the processing side asks for frames after this many messages
  double filtering = 0.0;             // how long a cloud stays in the filtering, in arrival time
};

struct Fed {
  std::vector<Frame> frames;
  SyncCounts counts;
  std::size_t waiting = 0;
  std::size_t most_held = 0;
  std::size_t most_waiting = 0;
  std::size_t clouds = 0;
};

Fed feed(const Drive& d, const Schedule& schedule) {
  Synchroniser sync(SynchroniserSettings{d.insert_only, false});
  Fed fed;
  struct InFlight {
    const Message* cloud;
    double until;
  };
  std::deque<InFlight> filtering;
  const auto take = [&] {
    while (std::optional<SyncedFrame> frame = sync.next()) fed.frames.push_back(frame_of(*frame));
    fed.most_held = std::max(fed.most_held, sync.held_samples());
    fed.most_waiting = std::max(fed.most_waiting, sync.waiting_scans());
  };
  const auto release = [&](double now) {
    while (!filtering.empty() && filtering.front().until <= now) {
      sync.add_cloud(cloud_message(d, *filtering.front().cloud));
      ++fed.clouds;
      filtering.pop_front();
    }
    sync.set_clouds_in_flight(!filtering.empty());
  };
  std::size_t since = 0;
  double now = 0.0;
  for (const Message* m : schedule.order) {
    now = std::max(now, m->truth);
    release(now);
    switch (m->kind) {
      case Kind::Cloud: filtering.push_back({m, now + schedule.filtering}); break;
      case Kind::Imu: sync.add_imu(imu_message(d, *m)); break;
      case Kind::Odometry: sync.add_odometry(odometry_message(d, *m)); break;
    }
    release(now);
    if (++since >= schedule.next_every) {
      since = 0;
      take();
    }
  }
  release(1e300);
  take();
  fed.counts = sync.counts();
  fed.waiting = sync.waiting_scans();
  return fed;
}

// When each message of the faulted drive arrives: `lag` per stream (seconds), then batches of
// `batch` seconds (clouds first) when set.
std::vector<const Message*> arrivals(const std::vector<Message>& clouds, const std::vector<Message>& imu,
                                     const std::vector<Message>& odometry, const std::array<double, 3>& lag,
                                     double batch = 0.0) {
  struct Arrival {
    double at;
    int rank;
    std::size_t index;
    const Message* m;
  };
  std::vector<Arrival> all;
  std::size_t index = 0;
  const auto add = [&](const std::vector<Message>& stream, double l, int rank) {
    for (const Message& m : stream) {
      double at = m.truth + l;
      if (batch > 0.0) at = std::floor(at / batch) * batch + rank * 1e-3 * batch;
      all.push_back({at, rank, index++, &m});
    }
  };
  add(clouds, lag[0], 0);
  add(imu, lag[1], 1);
  // In a batch, odometry comes first: nothing waits for odometry before its first sample, so a
  // batch that gave the scans their IMU samples before the odometry's first would differ.
  add(odometry, lag[2], batch > 0.0 ? -1 : 2);
  std::stable_sort(all.begin(), all.end(), [](const Arrival& a, const Arrival& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.rank < b.rank;
  });
  std::vector<const Message*> out;
  for (const Arrival& a : all) out.push_back(a.m);
  return out;
}

// A random interleaving that keeps each stream's order and no stream more than `lead` seconds
// (of arrival time) ahead of another, odometry no more than `odometry_lag` behind the clouds.
std::vector<const Message*> random_interleaving(Draw& draw, const std::vector<Message>& clouds,
                                                const std::vector<Message>& imu, const std::vector<Message>& odometry,
                                                double lead, double odometry_lag) {
  const std::vector<Message>* streams[3] = {&clouds, &imu, &odometry};
  std::size_t at[3] = {0, 0, 0};
  std::vector<const Message*> out;
  while (true) {
    double next[3];
    double earliest = 1e300;
    for (int s = 0; s < 3; ++s) {
      next[s] = at[s] < streams[s]->size() ? (*streams[s])[at[s]].truth : 1e300;
      earliest = std::min(earliest, next[s]);
    }
    if (earliest == 1e300) break;
    std::vector<int> allowed;
    for (int s = 0; s < 3; ++s) {
      if (next[s] == 1e300 || next[s] > earliest + lead) continue;
      if (s == 0 && next[2] != 1e300 && next[0] > next[2] + odometry_lag) continue;
      allowed.push_back(s);
    }
    if (allowed.empty()) allowed.push_back(next[0] <= next[1] ? (next[0] <= next[2] ? 0 : 2) : (next[1] <= next[2] ? 1 : 2));
    const int s = allowed[static_cast<std::size_t>(draw.integer(0, static_cast<std::int64_t>(allowed.size()) - 1))];
    out.push_back(&(*streams[s])[at[s]++]);
  }
  return out;
}

// ---- the case -----------------------------------------------------------------------------------

std::string frames_diff(const std::vector<Frame>& got, const std::vector<Frame>& want) {
  std::string out;
  const std::size_t n = std::max(got.size(), want.size());
  std::size_t shown = 0;
  for (std::size_t i = 0; i < n && shown < 6; ++i) {
    const std::string g = i < got.size() ? describe(got[i]) : "-";
    const std::string w = i < want.size() ? describe(want[i]) : "-";
    if (i < got.size() && i < want.size() && got[i] == want[i]) continue;
    out += fmt::format("\n    #{}: got  {}\n         want {}", i, g, w);
    ++shown;
  }
  return out;
}

}  // namespace

CaseOutcome run_case(std::uint64_t seed) {
  Draw draw(seed);
  Drive d;
  d.origin_s = draw.chance(0.3) ? 200'000 : draw.integer(1'000'000, 1'700'000'000);
  d.lidar_period = 1.0 / draw.uniform(5.0, 20.0);
  d.first_time = draw.chance(0.7) ? 0.0 : draw.uniform(0.0, 0.01);
  d.last_time = d.lidar_period * draw.uniform(0.85, 0.99);
  d.imu_period = 1.0 / draw.log_uniform(100.0, 1000.0);
  d.odometry_period = draw.chance(0.5) ? 1.0 / draw.uniform(10.0, 100.0) : 0.0;
  d.insert_only = static_cast<std::size_t>(std::array<int, 3>{0, 1, 3}[static_cast<std::size_t>(draw.integer(0, 2))]);
  // Now and then the clouds start before the IMU's first samples (those scans are dropped).
  d.first_cloud = draw.uniform(0.7, 2.5);
  const bool clouds_before_imu = d.odometry_period == 0.0 && draw.chance(0.1);

  // Faults first: they decide how long the drive must run on after them.
  const int kinds = static_cast<int>(draw.integer(0, 2));
  const bool unmodelled = draw.chance(0.05);
  double needs_after = 0.0;
  std::vector<Fault> faults;
  const double fault_from = std::max(d.first_cloud + static_cast<double>(d.insert_only + 2) * d.lidar_period + 0.3,
                                     clouds_before_imu ? d.first_cloud + 2.0 : 0.0);
  // A second fault comes either while the first still has its say (its silence, its hold): no
  // model predicts what the two make together, and the oracle compares the arrival orders
  // alone; or once the first is settled, and the model predicts the frames.
  bool faults_meet = false;
  double at = fault_from + draw.uniform(0.0, 4.0);
  for (int i = 0; i < kinds; ++i) {
    double settles_after = 0.0;
    faults.push_back(draw_fault(draw, d, at, settles_after));
    // The faults are drawn for the IMU's first rate: after a change of rate, the model cannot
    // tell which of them the stream's new step holds.
    if (i > 0 && faults[0].name.starts_with("imu rate") && faults[1].name.starts_with("imu")) faults_meet = true;
    needs_after = std::max(needs_after, settles_after);
    if (i + 1 < kinds) {
      const bool meet = draw.chance(0.5);
      faults_meet = faults_meet || meet;
      at += meet ? draw.uniform(0.0, 4.0) : std::max(settles_after, kImuLead) + 1.0 + draw.uniform(0.0, 4.0);
    }
  }
  if (unmodelled) faults.push_back(draw_unmodelled(draw, fault_from + draw.uniform(0.0, 4.0)));
  d.end = at + std::max(3.0, needs_after) + draw.uniform(0.0, 2.0);

  const double imu_from = clouds_before_imu ? d.first_cloud + draw.uniform(0.0, 1.0) : 0.0;
  d.imu = periodic(draw, Kind::Imu, d.imu_period, imu_from, d.end + 1.5);
  if (d.odometry_period > 0.0) d.odometry = periodic(draw, Kind::Odometry, d.odometry_period, 0.0, d.end + 1.5);
  std::uint64_t scan_id = 1;
  for (double h = d.first_cloud; h <= d.end; h += d.lidar_period) {
    const std::int64_t ns = to_ns(h + draw.uniform(-0.01, 0.01) * d.lidar_period);
    d.clouds.push_back(Message{Kind::Cloud, ns, ns / 1e9 + d.last_time + 0.002, 0, scan_id++, 0});
  }

  std::vector<Message> clouds = d.clouds, imu = d.imu, odometry = d.odometry;
  Intended intended{d.clouds, d.imu, d.odometry, {}, !faults_meet};
  std::string description = fmt::format(
      "seed {}: lidar {:.1f} Hz (last point {:.4f} s), IMU {:.0f} Hz from {:.2f} s, odometry {}, {} insert-only, first "
      "cloud {:.2f} s, end {:.1f} s, origin {} s",
      seed, 1.0 / d.lidar_period, d.last_time, 1.0 / d.imu_period, imu_from,
      d.odometry_period > 0.0 ? fmt::format("{:.0f} Hz", 1.0 / d.odometry_period) : std::string("none"), d.insert_only,
      d.first_cloud, d.end, d.origin_s);
  for (const Fault& f : faults) {
    f.apply(d, clouds, imu, odometry, intended);
    description += "; " + f.name;
  }
  // A driver's garbage stamps at start-up: the first IMU samples far off. The stream starts with
  // the samples that follow them. (Not odometry's: until odometry has started nothing waits for
  // it, so when it starts depends on the arrival order by design.)
  if (draw.chance(0.15)) {
    const bool of_odometry = false;
    std::vector<Message>& stream = of_odometry ? odometry : imu;
    std::vector<Message>& kept = of_odometry ? intended.odometry : intended.imu;
    const double period = of_odometry ? d.odometry_period : d.imu_period;
    const double bound = of_odometry ? beyond_step(period, kOdometryStepPeriods, kOdometryStepFloor)
                                     : beyond_step(period, kImuStepPeriods, kImuStepFloor);
    // Several garbage samples hold the stream's start for as long as they lie off (up to 10 s of
    // stamps); a clock that jumps back within that hold is a seam this fuzz leaves out.
    const bool clock_jumps = description.find("every clock jumps") != std::string::npos;
    const auto k = static_cast<std::size_t>(draw.integer(1, clock_jumps ? 1 : 5));
    const double off = (draw.chance(0.5) ? 1.0 : -1.0) *
                       (draw.chance(0.5) ? draw.uniform(std::max(bound, kImuStepUnknownPeriod) + 0.05, 3.0)
                                         : draw.log_uniform(10.0, 1e5));
    std::vector<std::int64_t> lost;
    for (std::size_t i = 0; i < k && i < stream.size(); ++i) {
      stream[i].stamp_ns += to_ns(off);
      lost.push_back(stream[i].tag);
    }
    remove_tags(kept, lost);
    description += fmt::format("; the first {} {} samples {:+.3f} s", k, of_odometry ? "odometry" : "IMU", off);
  }

  // The schedules.
  const double odometry_lag_max = std::min(0.7, std::max(
      0.0, d.first_cloud + static_cast<double>(d.insert_only + 1) * d.lidar_period - 4.0 * d.odometry_period - 0.3));
  // What a schedule may delay a stream by, within the lead: less the longest silence, the time a
  // cloud may spend in the filtering and a lidar period (a cloud is judged by the one after it).
  double room = std::max(0.0, kImuLead - 1.0 - d.lidar_period - intended.longest_silence);
  if (d.odometry_period > 0.0) room = std::min(room, 0.7);
  std::vector<Schedule> schedules;
  schedules.push_back({"interleaved", arrivals(clouds, imu, odometry, {0.0, 0.0, 0.0}), 1, 0.0});
  for (int i = 0; i < 3; ++i) {
    Schedule s;
    switch (draw.integer(0, 5)) {
      case 0: {
        const double lag = draw.uniform(0.0, room);
        s = {fmt::format("IMU {:.2f} s late", lag), arrivals(clouds, imu, odometry, {0.0, lag, 0.0})};
        break;
      }
      case 1: {
        const double lag = draw.uniform(0.0, room);
        s = {fmt::format("clouds {:.2f} s late", lag), arrivals(clouds, imu, odometry, {lag, 0.0, 0.0})};
        break;
      }
      case 2: {
        const double lag = draw.uniform(0.0, odometry_lag_max);
        s = {fmt::format("odometry {:.2f} s late", lag), arrivals(clouds, imu, odometry, {0.0, 0.0, lag})};
        break;
      }
      case 3: {
        const double batch = draw.uniform(0.1, std::max(0.1, room - 0.5 - odometry_lag_max));
        s = {fmt::format("batches of {:.2f} s, clouds first", batch),
             arrivals(clouds, imu, odometry, {0.0, 0.0, -odometry_lag_max}, batch)};
        break;
      }
      default: {
        const double lead = draw.uniform(0.0, room);
        s = {fmt::format("random within {:.2f} s", lead),
             random_interleaving(draw, clouds, imu, odometry, lead, odometry_lag_max)};
        break;
      }
    }
    s.next_every = draw.chance(0.5) ? 1 : static_cast<std::size_t>(draw.integer(2, 60));
    s.filtering = draw.chance(0.5) ? 0.0 : draw.uniform(0.0, 0.5);
    s.name += fmt::format(", frames asked every {} messages, {:.2f} s in the filtering", s.next_every, s.filtering);
    schedules.push_back(std::move(s));
  }

  CaseOutcome outcome;
  outcome.description = description;
  const std::vector<Frame> expected = intended.modelled ? model(d, intended) : std::vector<Frame>{};
  std::optional<std::vector<Frame>> first;
  const double rate = 1.0 / d.imu_period + (d.odometry_period > 0.0 ? 1.0 / d.odometry_period : 0.0);
  const auto most_held = static_cast<std::size_t>((2.0 * kReachKept + kImuLead + 3.0) * rate) + 64;
  for (const Schedule& schedule : schedules) {
    const Fed fed = feed(d, schedule);
    const std::string where = fmt::format("\n  schedule: {}", schedule.name);
    const SyncCounts& c = fed.counts;
    const std::size_t accounted = c.insert_only + c.frames + c.outage_frames + c.stamp_judged + c.before_imu +
                                  c.unstamped + c.reversed + fed.waiting;
    std::string failure;
    if (accounted != fed.clouds) {
      failure = fmt::format("{} clouds fed, {} accounted for (insert {}, frames {}, outage {}, stamps {}, before IMU {}, "
                            "unstamped {}, reversed {}, waiting {})",
                            fed.clouds, accounted, c.insert_only, c.frames, c.outage_frames, c.stamp_judged, c.before_imu,
                            c.unstamped, c.reversed, fed.waiting);
    } else if (fed.most_waiting > kMostWaitingScans + 201) {
      failure = fmt::format("{} scans waited at once", fed.most_waiting);
    } else if (intended.modelled && fed.most_held > most_held) {
      failure = fmt::format("{} samples held at once, more than {}", fed.most_held, most_held);
    } else if (intended.modelled && fed.frames != expected) {
      failure = fmt::format("frames differ from the model's ({} got, {} wanted):{}", fed.frames.size(), expected.size(),
                            frames_diff(fed.frames, expected));
    } else if (intended.modelled && fed.waiting != 0) {
      failure = fmt::format("{} scans still waiting after everything was fed", fed.waiting);
    } else if (intended.same_for_every_order && first && fed.frames != *first) {
      failure = fmt::format("frames differ from the first schedule's:{}", frames_diff(fed.frames, *first));
    }
    if (!failure.empty()) {
      outcome.passed = false;
      outcome.failure = failure + where;
      return outcome;
    }
    if (!first) first = fed.frames;
    outcome.description += where;
  }
  return outcome;
}

}  // namespace tovara::fuzz
