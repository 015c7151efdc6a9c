#include "schedules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "model_rules.hpp"

namespace tovara::fuzz {

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

struct Arrival {
  double at = 0.0;
  int rank = 0;
  Stream stream = Stream::Imu;
  std::size_t index = 0;
};

// Each message at its arrival plus its stream's lag; with `batch`, delivered in batches of that
// many seconds, the streams of a batch in the order of `rank`.
std::vector<Arrival> arrivals(const Drive& drive, const std::array<double, 3>& lag, double batch = 0.0,
                              const std::array<int, 3>& rank = {0, 1, 2}) {
  std::vector<Arrival> all;
  for (const Stream s : {Stream::Clouds, Stream::Imu, Stream::Odometry}) {
    const auto k = static_cast<std::size_t>(s);
    const auto& stream = drive.of(s);
    for (std::size_t i = 0; i < stream.size(); ++i) {
      double at = stream[i].arrival + lag[k];
      if (batch > 0.0) at = std::floor(at / batch) * batch;
      all.push_back({at, rank[k], s, i});
    }
  }
  std::sort(all.begin(), all.end(), [](const Arrival& a, const Arrival& b) {
    if (a.at != b.at) return a.at < b.at;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.index < b.index;
  });
  return all;
}

// A random interleaving: each pick among the streams whose next message arrives within
// `window` of the earliest, and that put no waited stream behind by more than its room.
std::vector<Arrival> random_interleaving(Draw& draw, const Drive& drive, double window, const std::array<double, 3>& room) {
  std::array<std::size_t, 3> at{0, 0, 0};
  std::vector<Arrival> out;
  while (true) {
    std::array<double, 3> next{};
    double earliest = kNever;
    for (std::size_t s = 0; s < 3; ++s) {
      const auto& stream = drive.streams[s];
      next[s] = at[s] < stream.size() ? stream[at[s]].arrival : kNever;
      earliest = std::min(earliest, next[s]);
    }
    if (earliest == kNever) break;
    std::vector<std::size_t> allowed;
    for (std::size_t s = 0; s < 3; ++s) {
      if (next[s] == kNever || next[s] > earliest + window) continue;
      bool keeps_room = true;
      for (std::size_t w = 1; w < 3; ++w) {
        if (w != s && next[w] != kNever && next[s] > next[w] + room[w]) keeps_room = false;
      }
      if (keeps_room) allowed.push_back(s);
    }
    if (allowed.empty()) {
      allowed.push_back(static_cast<std::size_t>(std::min_element(next.begin(), next.end()) - next.begin()));
    }
    const std::size_t s = allowed[static_cast<std::size_t>(draw.integer(0, static_cast<std::int64_t>(allowed.size()) - 1))];
    out.push_back({drive.streams[s][at[s]].arrival, 0, static_cast<Stream>(s), at[s]});
    ++at[s];
  }
  return out;
}

// The fed order: clouds pass the filtering (`filtering` seconds each, first in first out; the
// first scan's cloud for the whole drive with `hold_first_scan`), samples go straight in.
std::vector<FedMessage> fed_order(const Drive& drive, const std::vector<Arrival>& order, double filtering,
                                  bool hold_first_scan = false) {
  struct InFlight {
    std::size_t index;
    double until;
  };
  std::deque<InFlight> filtering_queue;
  std::vector<FedMessage> fed;
  fed.reserve(order.size());
  double now = 0.0;
  double last_until = 0.0;
  const auto release = [&](double t) {
    while (!filtering_queue.empty() && filtering_queue.front().until <= t) {
      const std::size_t index = filtering_queue.front().index;
      filtering_queue.pop_front();
      fed.push_back({Stream::Clouds, index, !filtering_queue.empty()});
    }
  };
  for (const Arrival& a : order) {
    now = std::max(now, a.at);
    release(now);
    if (a.stream == Stream::Clouds) {
      double until = now + filtering;
      if (hold_first_scan && a.index == drive.insert_only) until = kNever;
      until = std::max(until, last_until);
      last_until = until;
      filtering_queue.push_back({a.index, until});
      release(now);
    } else {
      fed.push_back({a.stream, a.index, !filtering_queue.empty()});
    }
  }
  release(kNever);
  return fed;
}

}  // namespace

std::vector<Schedule> draw_schedules(Draw& draw, const Drive& drive) {
  const bool odometry = !drive.of(Stream::Odometry).empty();
  const double lidar_period = 1.0 / drive.lidar_rate;
  // How late a stream may come without the rules taking it for silent (its lead, less its
  // silences and its period; the clouds are waited for by nothing, but their samples must stay
  // within the reach).
  const double imu_period = 1.0 / drive.most_imu_rate;
  const double odometry_period = odometry ? 1.0 / drive.most_odometry_rate : 0.0;
  std::array<double, 3> room{};
  const double ahead = drive.longest_jump_ahead;
  room[0] = std::max(0.0, static_cast<double>(rules::kImu.lead) / 1e9 - drive.longest_silence[0] - ahead - lidar_period - 0.6);
  room[1] = std::max(0.0, static_cast<double>(rules::kImu.lead) / 1e9 - drive.longest_silence[1] - ahead - 4.0 * imu_period - 0.05);
  room[2] = odometry ? std::max(0.0, static_cast<double>(rules::kOdometry.lead) / 1e9 - drive.longest_silence[2] - ahead -
                                          2.0 * odometry_period - 0.02)
                     : kNever;
  // Late by up to the room, often into its last second.
  const auto lateness = [&](double r) { return draw.chance(0.5) ? draw.uniform(std::max(0.0, r - 1.0), r) : draw.uniform(0.0, r); };

  std::vector<Schedule> schedules;
  schedules.push_back({"interleaved", fed_order(drive, arrivals(drive, {0.0, 0.0, 0.0}), 0.0), 1, false});
  // A cap case's drive is long: its interleaved order and the held-samples schedule suffice.
  for (int i = 0; i < (drive.cap_case ? 0 : 3); ++i) {
    Schedule s;
    std::vector<Arrival> order;
    const int kind = static_cast<int>(draw.integer(0, odometry ? 5 : 4));
    switch (kind) {
      case 0: {
        const double lag = lateness(room[1]);
        s.name = fmt::format("IMU {:.2f} s late", lag);
        order = arrivals(drive, {0.0, lag, 0.0});
        break;
      }
      case 1: {
        const double lag = lateness(room[0]);
        s.name = fmt::format("clouds {:.2f} s late", lag);
        order = arrivals(drive, {lag, 0.0, 0.0});
        break;
      }
      case 2: {
        const double most = std::min(room[1], room[2]);
        const double batch = draw.uniform(std::min(0.05, most), most);
        std::array<int, 3> rank{0, 1, 2};
        std::array<int, 3> names{0, 1, 2};
        std::shuffle(names.begin(), names.end(), std::mt19937_64(static_cast<std::uint64_t>(draw.integer(0, 1 << 30))));
        for (int r = 0; r < 3; ++r) rank[static_cast<std::size_t>(names[static_cast<std::size_t>(r)])] = r;
        s.name = fmt::format("batches of {:.2f} s, {} first", batch, stream_name(static_cast<Stream>(names[0])));
        order = arrivals(drive, {0.0, 0.0, 0.0}, batch, rank);
        break;
      }
      case 3: {
        const double window = draw.uniform(0.0, std::min(room[0], room[1]));
        s.name = fmt::format("random within {:.2f} s", window);
        order = random_interleaving(draw, drive, window, room);
        break;
      }
      case 4: {
        const double lag = lateness(room[1]);
        s.name = fmt::format("IMU {:.2f} s late, clouds first", lag);
        order = arrivals(drive, {0.0, lag, 0.0}, 0.0, {0, 2, 1});
        break;
      }
      default: {
        const double lag = lateness(room[2]);
        s.name = fmt::format("odometry {:.3f} s late", lag);
        order = arrivals(drive, {0.0, 0.0, lag});
        break;
      }
    }
    s.ask_every = draw.chance(0.5) ? 1 : static_cast<std::size_t>(draw.integer(2, 60));
    const double filtering = draw.chance(0.5) ? 0.0 : draw.uniform(0.0, 0.5);
    s.name += fmt::format(", frames asked every {} messages, {:.2f} s in the filtering", s.ask_every, filtering);
    s.fed = fed_order(drive, order, filtering);
    schedules.push_back(std::move(s));
  }
  if (drive.cap_case) {
    schedules.push_back({"the first scan's cloud in the filtering for the whole drive",
                         fed_order(drive, arrivals(drive, {0.0, 0.0, 0.0}), 0.0, true), 1, true});
  }
  return schedules;
}

}  // namespace tovara::fuzz
