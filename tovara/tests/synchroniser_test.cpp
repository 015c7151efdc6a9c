#include "sync/synchroniser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "front_end_support.hpp"
#include "sync/sync_bounds.hpp"
#include "sync_test_clouds.hpp"

// How scans and samples meet, decided from the stamps alone: the synchroniser fed by hand in
// any order.
namespace tovara {
namespace {

using namespace ostrel_core;
using namespace tovara::testing;
using log::Level;

// Scans every 1/8 s, each with points over 15/128 s; IMU every 1/128 s; odometry every 1/32 s.
// Every stamp and sum below is exact in binary.
constexpr double kScanPeriod = 0.125;
constexpr double kLast = 15.0 / 128.0;
constexpr double kImuPeriod = 1.0 / 128.0;
constexpr double kOdometryPeriod = 1.0 / 32.0;
constexpr double kStart = 100.0;
// 25 s of scans: long enough for a lag beyond the IMU's lead to show.
constexpr std::size_t kLagScans = 200;

// One message of a stamped stream, with the time it arrives in some feed.
struct Message {
  enum Kind { Cloud, Imu, Odometry } kind;
  double stamp;    // header stamp for a cloud
  double arrival;  // by default the time the message is complete: a cloud at its last point
  std::uint64_t scan_id = 0;
};

struct Drive {
  std::vector<Message> messages;  // each stream in its own order
};

// `scans` scans from kStart on, IMU from kStart - 1 s to the end, odometry when asked; `imu`
// may drop or move a sample (stamp -> stamp, or nothing), `scan_stamp` may move a scan.
Drive drive(int scans, bool odometry = false, const std::function<std::optional<double>(double)>& imu = nullptr,
            const std::function<double(int, double)>& scan_stamp = nullptr) {
  Drive d;
  const double end = kStart + scans * kScanPeriod + 0.25;
  for (double t = kStart - 1.0; t <= end; t += kImuPeriod) {
    const std::optional<double> stamp = imu ? imu(t) : std::optional<double>(t);
    if (stamp) d.messages.push_back({Message::Imu, *stamp, t});
  }
  if (odometry) {
    for (double t = kStart - 1.0; t <= end; t += kOdometryPeriod) d.messages.push_back({Message::Odometry, t, t});
  }
  for (int j = 0; j < scans; ++j) {
    double h = kStart + j * kScanPeriod;
    if (scan_stamp) h = scan_stamp(j, h);
    d.messages.push_back({Message::Cloud, h, kStart + j * kScanPeriod + kLast, static_cast<std::uint64_t>(j + 1)});
  }
  return d;
}

// A frame as text: "insert 1", "scan 5 [100.5, 100.6171875] imu 100.5 … 100.6171875 (16) odom
// [100.53125, …]", "scan 9 [...] no imu".
std::string describe(const SyncedFrame& frame) {
  if (const auto* insert = std::get_if<InsertOnlyFrame>(&frame)) return fmt::format("insert {}", insert->cloud.scan_id);
  const auto& regular = std::get<RegularFrame>(frame);
  std::string imu = "no imu";
  if (!regular.imu.empty()) {
    imu = fmt::format("imu {} … {} ({})", regular.imu.front().stamp(), regular.imu.back().stamp(), regular.imu.size());
  }
  std::vector<double> odometry;
  for (const auto& o : regular.odometry) odometry.push_back(o.stamp());
  return fmt::format("scan {} [{}, {}] {} odom {}", regular.cloud.scan_id, regular.span.start, regular.span.end, imu,
                     odometry);
}

struct Fed {
  std::vector<std::string> frames;
  std::size_t waiting = 0;
  std::size_t messages = 0;
};

// Feeds the messages in the order of their arrival (each stream keeps its own order), taking
// every frame as soon as the synchroniser gives it, or asking for frames only every `ask_every`
// messages (and at the end).
Fed feed(std::vector<Message> messages, std::size_t insert_only = 2, std::size_t ask_every = 1) {
  std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) { return a.arrival < b.arrival; });
  Synchroniser sync(SynchroniserSettings{insert_only, false});
  Fed fed;
  for (const Message& m : messages) {
    switch (m.kind) {
      case Message::Cloud: sync.add_cloud(scan_cloud(m.stamp, 0.0, kLast, m.scan_id)); break;
      case Message::Imu: sync.add_imu(imu_at(m.stamp)); break;
      case Message::Odometry: sync.add_odometry(odom_at(m.stamp)); break;
    }
    if (++fed.messages % ask_every != 0) continue;
    while (std::optional<SyncedFrame> frame = sync.next()) fed.frames.push_back(describe(*frame));
  }
  while (std::optional<SyncedFrame> frame = sync.next()) fed.frames.push_back(describe(*frame));
  fed.waiting = sync.waiting_scans();
  if (std::getenv("SYNC_TEST_PRINT") != nullptr) {
    for (const auto& f : fed.frames) fmt::print("  {}\n", f);
    fmt::print("  waiting {}\n", fed.waiting);
  }
  return fed;
}

// ---- arrival order and pace never change a result ------------------------------------------

using Reorder = std::function<void(std::vector<Message>&)>;

Reorder lag(Message::Kind kind, double seconds) {
  return [=](std::vector<Message>& messages) {
    for (Message& m : messages) {
      if (m.kind == kind) m.arrival += seconds;
    }
  };
}

Reorder first(Message::Kind kind) {
  return [=](std::vector<Message>& messages) {
    for (Message& m : messages) m.arrival = m.kind == kind ? m.arrival - 1000.0 : m.arrival;
  };
}

// Clouds first, then the IMU, in batches of the given length.
Reorder batches(double seconds) {
  return [=](std::vector<Message>& messages) {
    for (Message& m : messages) {
      const double batch = std::floor((m.arrival - kStart) / seconds);
      m.arrival = batch * 10.0 + (m.kind == Message::Cloud ? 0.0 : 5.0) + (m.arrival - kStart) / 1000.0;
    }
  };
}

// Any interleaving that keeps each stream's own order.
Reorder shuffled(unsigned seed) {
  return [=](std::vector<Message>& messages) {
    std::mt19937 random(seed);
    std::vector<std::vector<Message>> streams(3);
    for (const Message& m : messages) streams[m.kind].push_back(m);
    std::vector<std::size_t> at(3, 0);
    messages.clear();
    double arrival = 0.0;
    while (at[0] < streams[0].size() || at[1] < streams[1].size() || at[2] < streams[2].size()) {
      const std::size_t pick = random() % 3;
      if (at[pick] == streams[pick].size()) continue;
      Message m = streams[pick][at[pick]++];
      m.arrival = arrival++;
      messages.push_back(m);
    }
  };
}

struct OrderCase {
  const char* name;
  Reorder reorder;
};

class ArrivalOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ArrivalOrderTest, GivesTheFramesOfTheInterleavedFeed) {
  log::Capture capture;
  const Drive d = drive(40, /*odometry=*/true);
  const Fed interleaved = feed(d.messages);
  // Every scan gives a frame.
  ASSERT_EQ(interleaved.frames.size(), 40u);
  EXPECT_EQ(interleaved.frames[2], "scan 3 [100.25, 100.3671875] imu 100.25 … 100.3671875 (16) odom [100.25, 100.28125, "
                                   "100.3125, 100.34375]");
  EXPECT_EQ(interleaved.frames[3], "scan 4 [100.3671875, 100.4921875] imu 100.375 … 100.4921875 (16) odom [100.375, "
                                   "100.40625, 100.4375, 100.46875]");

  std::vector<Message> messages = d.messages;
  GetParam().reorder(messages);
  EXPECT_EQ(feed(messages).frames, interleaved.frames);
  // A stream fed late is silent while the clouds go on: that is told, and nothing else.
  for (const auto& w : capture.records(Level::Warn, "tovara")) {
    EXPECT_TRUE(w.message.starts_with("The IMU is silent since") || w.message.starts_with("The odometry is silent since") ||
                w.message.find("more silences of the") != std::string::npos)
        << w.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ArrivalOrderTest,
    ::testing::Values(OrderCase{"imu_1_2_s_late", lag(Message::Imu, 1.2)},
                      OrderCase{"imu_9_s_late", lag(Message::Imu, 9.0)},
                      OrderCase{"clouds_1_2_s_late", lag(Message::Cloud, 1.2)},
                      OrderCase{"odometry_0_8_s_late", lag(Message::Odometry, 0.8)},
                      OrderCase{"all_clouds_first", first(Message::Cloud)},
                      OrderCase{"imu_first", first(Message::Imu)},
                      OrderCase{"odometry_first", first(Message::Odometry)},
                      OrderCase{"clouds_then_imu_in_1_5_s_batches", batches(1.5)},
                      OrderCase{"clouds_then_imu_in_0_5_s_batches", batches(0.5)},
                      OrderCase{"shuffled_1", shuffled(1)}, OrderCase{"shuffled_2", shuffled(2)},
                      OrderCase{"shuffled_3", shuffled(3)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what a scan becomes ---------------------------------------------------------------------

TEST(Synchroniser, ScansBeforeTheImuStartsAreDroppedQuietly) {
  log::Capture capture;
  // The IMU samples after the initial window start in the middle of scan 4.
  const Drive d = drive(8, false, [](double t) { return t >= kStart + 0.4375 ? std::optional(t) : std::nullopt; });
  const Fed fed = feed(d.messages);
  // Two insert-only frames, scan 3 dropped, scans 4 to 8.
  ASSERT_EQ(fed.frames.size(), 7u);
  EXPECT_EQ(fed.frames[2], "scan 4 [100.375, 100.4921875] imu 100.4375 … 100.4921875 (8) odom []");
  EXPECT_TRUE(capture.records(Level::Warn, "tovara").empty());
  EXPECT_EQ(capture.records(Level::Info, "tovara").size(), 1u);
}

TEST(Synchroniser, ScansOfAnImuOutageGoOutWithoutSamples) {
  log_debouncer::set_default_debounce_secs(0.0);
  log::Capture capture;
  // No IMU sample from scan 10's start to 1.5 s later. The samples after the silence are taken
  // once they span the hold.
  const double from = kStart + 10 * kScanPeriod;
  const double to = from + 1.5;
  const Drive d = drive(40, false, [&](double t) { return t >= from && t < to ? std::nullopt : std::optional(t); });
  const Fed fed = feed(d.messages);
  ASSERT_EQ(fed.frames.size(), 40u);
  EXPECT_EQ(fed.frames[9], "scan 10 [101.1171875, 101.2421875] imu 101.125 … 101.2421875 (16) odom []");
  EXPECT_EQ(fed.frames[10], "scan 11 [101.2421875, 101.3671875] no imu odom []");
  EXPECT_EQ(fed.frames[21], "scan 22 [102.6171875, 102.7421875] no imu odom []");
  // The first scan after the outage takes the samples from where they start again.
  EXPECT_EQ(fed.frames[22], "scan 23 [102.7421875, 102.8671875] imu 102.75 … 102.8671875 (16) odom []");
  // One line for each scan of the outage (with every line let through), saying since when, and one
  // when the silence passed a second while the clouds went on.
  EXPECT_EQ(count_records(capture, Level::Warn, "The IMU is silent since 101.242 s while the other streams have gone on to"), 1u);
  std::vector<log::Record> warnings;
  for (const auto& w : capture.records(Level::Warn, "tovara")) {
    if (w.message.starts_with("IMU silent since")) warnings.push_back(w);
  }
  ASSERT_EQ(warnings.size(), 12u);
  EXPECT_TRUE(warnings[0].message.starts_with("IMU silent since 101.242 s (0.1 s without a sample): scan 11 is registered "
                                              "from the lidar alone"))
      << warnings[0].message;
  EXPECT_TRUE(warnings[11].message.starts_with("IMU silent since 101.242 s (1.5 s without a sample): scan 22")) << warnings[11].message;
  log_debouncer::set_default_debounce_secs(1.0);
}

// A scan waits for the IMU sample after its span as long as the clouds have not gone more than
// the IMU's lead beyond the IMU's latest sample: at exactly the lead it still waits. Then the IMU
// is silent, and no scan waits for it until it delivers again: an IMU that stops costs its lead
// once, and the scans of its silence are registered from the lidar alone.
TEST(Synchroniser, AStoppedImuIsWaitedForOnce) {
  log_debouncer::set_default_debounce_secs(0.0);
  log::Capture capture;
  Synchroniser sync(SynchroniserSettings{0, false});
  // The IMU starts (its witnesses and hold) and stops inside the first span.
  for (int i = -13; i <= 8; ++i) sync.add_imu(imu_at(kStart + i * kImuPeriod));
  const double last_imu = kStart + 8 * kImuPeriod;
  sync.add_cloud(scan_cloud(kStart, 0.0, kLast, 1));
  // Clouds every 1/8 s up to one whose span ends exactly the lead beyond the last sample.
  std::uint64_t id = 2;
  double h = kStart + kScanPeriod;
  for (; h + kLast <= last_imu + kImuLead; h += kScanPeriod) sync.add_cloud(scan_cloud(h, 0.0, kLast, id++));
  EXPECT_FALSE(sync.next().has_value());
  EXPECT_EQ(sync.waiting_scans(), id - 1);
  EXPECT_EQ(count_records(capture, Level::Warn, "The IMU is silent since 100.062 s while the other streams have gone on to"), 1u);
  // One cloud more, beyond the lead: every scan waiting goes out, the first with the samples it
  // has, the others without any.
  sync.add_cloud(scan_cloud(h, 0.0, kLast, id++));
  std::vector<std::string> frames;
  while (std::optional<SyncedFrame> frame = sync.next()) frames.push_back(describe(*frame));
  ASSERT_EQ(frames.size(), id - 1);
  EXPECT_EQ(frames[0], "scan 1 [100, 100.1171875] imu 100 … 100.0625 (9) odom []");
  EXPECT_EQ(frames[1], "scan 2 [100.1171875, 100.2421875] no imu odom []");
  EXPECT_EQ(count_records(capture, Level::Warn, "The IMU is silent since 100.062 s and the other streams have gone on to"), 1u);
  // And the next scan goes at once.
  sync.add_cloud(scan_cloud(h + kScanPeriod, 0.0, kLast, id++));
  const std::optional<SyncedFrame> next = sync.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(describe(*next).ends_with("no imu odom []")) << describe(*next);
  log_debouncer::set_default_debounce_secs(1.0);
}

struct DropCase {
  const char* name;
  std::function<Drive()> make;
  std::vector<std::string> frames;  // the frames after the insert-only ones
  std::size_t waiting;
  const char* warning;  // the start of a warning expected, or empty for none at all
};

class DecisionTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(DecisionTest, FramesAndWarnings) {
  log_debouncer::set_default_debounce_secs(0.0);
  const DropCase& c = GetParam();
  std::vector<std::string> frames;
  std::size_t waiting = 0;
  std::vector<log::Record> warnings;
  {
    log::Capture capture;
    Fed fed = feed(c.make().messages);
    frames.assign(fed.frames.begin() + 2, fed.frames.end());
    waiting = fed.waiting;
    warnings = capture.records(Level::Warn, "tovara");
  }
  EXPECT_EQ(frames, c.frames);
  EXPECT_EQ(waiting, c.waiting);
  if (std::string(c.warning).empty()) {
    EXPECT_TRUE(warnings.empty()) << warnings.front().message;
  } else {
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const auto& w) { return w.message.starts_with(c.warning); }));
  }
  log_debouncer::set_default_debounce_secs(1.0);
}

std::string scan(int id, double b, double e, double first, double last, int n) {
  return fmt::format("scan {} [{}, {}] imu {} … {} ({}) odom []", id, b, e, first, last, n);
}
constexpr double h(int j) { return kStart + j * kScanPeriod; }

// The frames of scans `first` to `last` of a clean drive whose stamps are moved by `shift`:
// each scan continues the one before it.
std::vector<std::string> steady_scans(int first, int last, double shift) {
  std::vector<std::string> out;
  for (int id = first; id <= last; ++id) {
    out.push_back(scan(id, h(id - 2) + kLast + shift, h(id - 1) + kLast + shift, h(id - 1) + shift,
                       h(id - 1) + kLast + shift, 16));
  }
  return out;
}

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A jump of a stream's clock is taken within its hold: the drives below go on a few scans after it.
constexpr int kScansBeyondTheHold = 8;

INSTANTIATE_TEST_SUITE_P(
    Cases, DecisionTest,
    ::testing::Values(
        DropCase{"clean", [] { return drive(5); },
                 {scan(3, h(2), h(2) + kLast, h(2), h(2) + kLast, 16),
                  scan(4, h(2) + kLast, h(3) + kLast, h(3), h(3) + kLast, 16),
                  scan(5, h(3) + kLast, h(4) + kLast, h(4), h(4) + kLast, 16)},
                 0, ""},
        // One scan's stamp half a second ahead: that scan only is dropped, and the next span
        // covers its time.
        DropCase{"cloud_stamp_ahead", [] { return drive(6, false, nullptr, [](int j, double t) { return j == 3 ? t + 0.5 : t; }); },
                 {scan(3, h(2), h(2) + kLast, h(2), h(2) + kLast, 16),
                  scan(5, h(2) + kLast, h(4) + kLast, h(3), h(4) + kLast, 32),
                  scan(6, h(4) + kLast, h(5) + kLast, h(5), h(5) + kLast, 16)},
                 0, "Pointcloud of scan 4 dropped: its stamp 100.875 s lies 0.625 s after that of the scan before it"},
        // One IMU sample half a second ahead, inside scan 4's span: skipped, no scan lost.
        DropCase{"imu_stamp_ahead", [] { return drive(5, false, [](double t) { return t == h(3) + 0.0625 ? t + 0.5 : t; }); },
                 {scan(3, h(2), h(2) + kLast, h(2), h(2) + kLast, 16),
                  scan(4, h(2) + kLast, h(3) + kLast, h(3), h(3) + kLast, 15),
                  scan(5, h(3) + kLast, h(4) + kLast, h(4), h(4) + kLast, 16)},
                 0, "IMU msg stamped 100.938 s skipped"},
        // The clocks of both streams jump back by 50 s, the IMU's in the middle of scan 3: the
        // samples of scan 3 end there, and the chain starts afresh at scan 4.
        DropCase{"both_clocks_jump_back",
                 [] {
                   return drive(
                       3 + kScansBeyondTheHold, false, [](double t) { return t >= h(3) - 0.0625 ? t - 50.0 : t; },
                       [](int j, double t) { return j >= 3 ? t - 50.0 : t; });
                 },
                 joined({scan(3, h(2), h(2) + kLast, h(2), h(3) - 0.0625 - kImuPeriod, 8),
                         scan(4, h(3) - 50.0, h(3) + kLast - 50.0, h(3) - 50.0, h(3) + kLast - 50.0, 16)},
                        steady_scans(5, 3 + kScansBeyondTheHold, -50.0)),
                 0, "IMU stamps jumped by -49.992 s"},
        // The lidar pauses for 25 s while the IMU goes on: the samples of the pause further back
        // than the reach kept are let go, so the first scan after it cannot join the chain and
        // starts at its own start.
        DropCase{"lidar_pause_beyond_the_reach",
                 [] {
                   Drive d = drive(5);
                   const double pause = 25.0;
                   const double end = h(4 + kScansBeyondTheHold) + pause + 0.25;
                   for (double t = h(5) + 0.25 + kImuPeriod; t <= end; t += kImuPeriod) d.messages.push_back({Message::Imu, t, t});
                   for (int j = 5; j < 5 + kScansBeyondTheHold; ++j) {
                     const double stamp = h(j) + pause;
                     d.messages.push_back({Message::Cloud, stamp, stamp + kLast, static_cast<std::uint64_t>(j + 1)});
                   }
                   return d;
                 },
                 joined({scan(3, h(2), h(2) + kLast, h(2), h(2) + kLast, 16),
                         scan(4, h(2) + kLast, h(3) + kLast, h(3), h(3) + kLast, 16),
                         scan(5, h(3) + kLast, h(4) + kLast, h(4), h(4) + kLast, 16),
                         scan(6, h(5) + 25.0, h(5) + 25.0 + kLast, h(5) + 25.0, h(5) + 25.0 + kLast, 16)},
                        steady_scans(7, 5 + kScansBeyondTheHold, 25.0)),
                 0, "No pointcloud arrives for the IMU and odometry samples"},
        // The clouds' clock jumps back, the IMU's does not: the scans on the clouds' new time base
        // wait for the IMU to step too, until the clouds have gone on beyond its lead there; then
        // they find no IMU sample of theirs and are dropped, and the later ones wait no more.
        DropCase{"only_the_clouds_clock_jumps_back",
                 [] { return drive(3 + 90, false, nullptr, [](int j, double t) { return j >= 3 ? t - 50.0 : t; }); },
                 {scan(3, h(2), h(2) + kLast, h(2), h(2) + kLast, 16)},
                 0,
                 "Pointcloud of scan 4 dropped: no IMU sample before the end of its span at 50.492 s: the clouds' "
                 "clock stepped to a new time base, and the IMU's has not"}),
    [](const auto& info) { return std::string(info.param.name); });

// The lidar pauses for longer than the IMU's lead while the IMU goes on, and the first cloud after
// the pause is stamped far back. The IMU then leads both that cloud and the latest scan by more
// than its lead, yet the lidar has not stopped: the next cloud judges the stamp a glitch, and
// the scans after the pause go on where they are, with their samples.
TEST(Synchroniser, AGlitchRightAfterALongLidarPauseIsJudgedByTheNextCloud) {
  log_debouncer::set_default_debounce_secs(0.0);
  log::Capture capture;
  const double resume = kStart + 12.0;
  const int before = 4;
  const int after = 6;
  Drive d;
  for (double t = kStart - 1.0; t <= resume + after * kScanPeriod + 0.25; t += kImuPeriod) d.messages.push_back({Message::Imu, t, t});
  for (int j = 0; j < before; ++j) {
    d.messages.push_back({Message::Cloud, h(j), h(j) + kLast, static_cast<std::uint64_t>(j + 1)});
  }
  for (int j = 0; j < after; ++j) {
    const double stamp = resume + j * kScanPeriod;
    d.messages.push_back({Message::Cloud, j == 0 ? stamp - 40.0 : stamp, stamp + kLast, static_cast<std::uint64_t>(before + j + 1)});
  }
  const Fed fed = feed(d.messages);
  // Two insert-only frames, scans 3 and 4; the glitch (scan 5) dropped; scans 6 to 10, the
  // first spanning the pause back to the end of scan 4: the IMU went on over it.
  ASSERT_EQ(fed.frames.size(), 2u + 2u + (after - 1u));
  EXPECT_EQ(fed.frames[4], scan(6, h(3) + kLast, resume + kScanPeriod + kLast, h(3) + kLast + kImuPeriod,
                                resume + kScanPeriod + kLast, 1504));
  EXPECT_EQ(fed.frames.back(), scan(10, resume + 4 * kScanPeriod + kLast, resume + 5 * kScanPeriod + kLast,
                                    resume + 5 * kScanPeriod, resume + 5 * kScanPeriod + kLast, 16));
  EXPECT_EQ(fed.waiting, 0u);
  EXPECT_EQ(count_records(capture, Level::Warn, "Pointcloud stamps jumped by -"), 0u);
  log_debouncer::set_default_debounce_secs(1.0);
}

// ---- memory stays bounded ----------------------------------------------------------------------

TEST(Synchroniser, ImuWithoutCloudsIsLetGoBeyondTheReachKept) {
  log_debouncer::set_default_debounce_secs(3600.0);
  log::Capture capture;
  Synchroniser sync(SynchroniserSettings{0, false});
  std::size_t most = 0;
  for (int i = 0; i < 200 * 120; ++i) {
    sync.add_imu(imu_at(kStart + i * 0.005));
    sync.add_odometry(odom_at(kStart + i * 0.005));
    EXPECT_FALSE(sync.next().has_value());
    most = std::max(most, sync.held_samples());
  }
  // Both streams hold at most the reach kept of samples.
  EXPECT_LE(most, 2 * static_cast<std::size_t>(kReachKept / 0.005) + 4);
  // Told (or held back by the rate limit, should an earlier test have told it within the hour).
  EXPECT_LE(count_records(capture, Level::Warn, "No pointcloud arrives for the IMU and odometry samples"), 1u);
  log_debouncer::set_default_debounce_secs(1.0);
}

// A sample exactly the reach kept behind the latest is kept; one further is let go.
TEST(Synchroniser, LetsGoSamplesJustBeyondTheirReach) {
  log::Capture capture;
  Synchroniser sync(SynchroniserSettings{0, false});
  constexpr int kReachSteps = static_cast<int>(kReachKept * 128.0);
  for (int i = 0; i <= kReachSteps; ++i) sync.add_imu(imu_at(kStart + i * kImuPeriod));
  EXPECT_FALSE(sync.next().has_value());
  EXPECT_EQ(sync.held_samples(), static_cast<std::size_t>(kReachSteps + 1));
  sync.add_imu(imu_at(kStart + (kReachSteps + 1) * kImuPeriod));
  EXPECT_FALSE(sync.next().has_value());
  EXPECT_EQ(sync.held_samples(), static_cast<std::size_t>(kReachSteps + 1));
}

// The lidar bridges an IMU silence however long it lasts: the scans over it are registered from the
// lidar alone, and the IMU's return (far ahead, where the clouds already are) is no new time base.
class SilenceTest : public ::testing::TestWithParam<double> {};

TEST_P(SilenceTest, IsBridgedWhateverItsLength) {
  log_debouncer::set_default_debounce_secs(0.0);
  log::Capture capture;
  const double silence = GetParam();
  Synchroniser sync(SynchroniserSettings{0, false});
  std::vector<std::string> frames;
  const auto take = [&] {
    while (std::optional<SyncedFrame> frame = sync.next()) frames.push_back(describe(*frame));
  };
  const double first_end = 99.5 + kLast;
  for (double t = 99.0; t <= first_end; t += kImuPeriod) sync.add_imu(imu_at(t));
  sync.add_cloud(scan_cloud(99.5 - kScanPeriod, 0.0, kLast, 0));
  sync.add_cloud(scan_cloud(99.5, 0.0, kLast, 1));
  take();
  // The lidar goes on; the IMU is silent for `silence` seconds, then goes on too.
  std::uint64_t id = 2;
  const double back = first_end + silence;
  double h = 99.5 + kScanPeriod;
  for (; h + kLast < back; h += kScanPeriod) {
    sync.add_cloud(scan_cloud(h, 0.0, kLast, id++));
    take();
  }
  for (int i = 0; i < 24; ++i, h += kScanPeriod) {
    for (double t = std::max(back, h - kScanPeriod + kLast); t <= h + kLast; t += kImuPeriod) sync.add_imu(imu_at(t));
    sync.add_cloud(scan_cloud(h, 0.0, kLast, id++));
    take();
  }
  ASSERT_GE(frames.size(), id - 4);
  EXPECT_EQ(frames[1], "scan 1 [99.4921875, 99.6171875] imu 99.5 … 99.6171875 (16) odom []");
  EXPECT_EQ(frames[2], "scan 2 [99.6171875, 99.7421875] no imu odom []");
  // Every scan of the silence went out, and those after it take their samples again.
  std::size_t without = 0;
  for (const std::string& f : frames) without += f.ends_with("no imu odom []") ? 1 : 0;
  EXPECT_NEAR(static_cast<double>(without), silence / kScanPeriod, 2.0);
  EXPECT_TRUE(frames.back().find(" imu ") != std::string::npos) << frames.back();
  EXPECT_EQ(count_records(capture, Level::Warn, "Pointcloud of scan"), 0u);
  log_debouncer::set_default_debounce_secs(1.0);
}

INSTANTIATE_TEST_SUITE_P(Silences, SilenceTest, ::testing::Values(3.0, kImuLead, kImuLead + 2.0),
                         [](const auto& info) {
                           return info.param < kImuLead ? "shorter_than_the_lead"
                                  : info.param == kImuLead ? "of_the_lead"
                                                           : "longer_than_the_lead";
                         });

// ---- an IMU that lags beyond its lead ----------------------------------------------------------

// Every IMU sample reaches the merge `late` seconds after its stamp, the clouds on time; from
// `caught_up` on (a driver's backlog delivered at once) on time again.
Reorder imu_late(double late, double caught_up = 1e9) {
  return [=](std::vector<Message>& messages) {
    for (Message& m : messages) {
      if (m.kind == Message::Imu) m.arrival = m.stamp <= caught_up ? std::min(m.stamp + late, caught_up) : m.stamp;
    }
  };
}

struct LagCase {
  const char* name;
  std::function<std::vector<Message>()> messages;
  // Of the scans after the two insert-only ones:
  std::size_t dropped;     // for want of IMU samples
  std::size_t bridged;     // registered from the lidar alone
  std::size_t with_imu;    // with their IMU samples
  const char* told;        // the start of a warning expected
  const char* never_told;  // the start of a warning not expected
};

class ImuLagTest : public ::testing::TestWithParam<LagCase> {};

// An IMU that lags the clouds by more than its lead costs at most the scans of one lead: each
// scan waits its lead for the IMU's first sample, and once the IMU delivers, the scans go on from
// the lidar alone while it lags beyond its lead, and with its samples once it is back within.
TEST_P(ImuLagTest, CostsAtMostOneLead) {
  log_debouncer::set_default_debounce_secs(0.0);
  const LagCase& c = GetParam();
  std::vector<std::string> frames;
  std::size_t waiting = 0;
  std::vector<log::Record> warnings;
  {
    log::Capture capture;
    const Fed fed = feed(c.messages());
    frames.assign(fed.frames.begin() + 2, fed.frames.end());
    waiting = fed.waiting;
    warnings = capture.records(Level::Warn, "tovara");
  }
  if (std::getenv("SYNC_TEST_PRINT") != nullptr) {
    for (const auto& w : warnings) fmt::print("  {}\n", w.message);
  }
  std::size_t bridged = 0;
  std::size_t with_imu = 0;
  for (const std::string& f : frames) (f.ends_with("no imu odom []") ? bridged : with_imu) += 1;
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(kLagScans - 2 - frames.size(), c.dropped);
  EXPECT_EQ(bridged, c.bridged);
  EXPECT_EQ(with_imu, c.with_imu);
  const auto told = [&](const char* start) {
    return std::any_of(warnings.begin(), warnings.end(), [&](const auto& w) { return w.message.starts_with(start); });
  };
  EXPECT_TRUE(told(c.told)) << c.told;
  EXPECT_FALSE(told(c.never_told)) << c.never_told;
  log_debouncer::set_default_debounce_secs(1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImuLagTest,
    ::testing::Values(
        // The IMU's first samples (from 99 s) are in at 111.1 s, once its judge has their witnesses
        // and hold: the scans ending more than the lead before that (scans 3 to 7) are dropped,
        // and every later one goes on from the lidar alone. (The clouds arrive as their last point
        // is taken, so that the IMU lags them by 11.9 s as they arrive.)
        LagCase{"twelve_seconds_late_throughout",
                [] {
                  std::vector<Message> m = drive(kLagScans).messages;
                  imu_late(12.0)(m);
                  return m;
                },
                5, kLagScans - 2 - 5, 0,
                "The IMU lags the others by 11.9 s: its latest sample is stamped 99.102 s, the others have gone on to "
                "110.992 s, more than its lead of 10 s: scans go on without it, registered from the lidar alone",
                "Pointcloud of scan 8 dropped"},
        // Lagging so, the IMU misses half a second of samples, and scan 141 comes up while its
        // judge holds the samples after that gap: the IMU's position has moved on, its latest
        // has not. It lags still, and that scan too goes on from the lidar alone.
        LagCase{"twelve_seconds_late_with_a_gap",
                [] {
                  std::vector<Message> m =
                      drive(kLagScans, false, [](double t) {
                        return t >= kStart + 5.0 && t < kStart + 5.5625 ? std::nullopt : std::optional(t);
                      }).messages;
                  imu_late(12.0)(m);
                  return m;
                },
                5, kLagScans - 2 - 5, 0, "The IMU lags the others by", "Pointcloud of scan 141 dropped"},
        // Within its lead the IMU is waited for: every scan but the first has its samples.
        LagCase{"nine_seconds_late_throughout",
                [] {
                  std::vector<Message> m = drive(kLagScans).messages;
                  imu_late(9.0)(m);
                  return m;
                },
                0, 0, kLagScans - 2, "The IMU is silent since", "The IMU lags"},
        // The backlog comes at once at 120 s: the scans from 8 to 160 go on from the lidar alone, the
        // later ones take their samples.
        LagCase{"twelve_seconds_late_then_caught_up",
                [] {
                  std::vector<Message> m = drive(kLagScans).messages;
                  imu_late(12.0, kStart + 20.0)(m);
                  return m;
                },
                5, 153, kLagScans - 2 - 5 - 153,
                "The IMU lags the clouds by 11.9 s, more than its lead of 10 s: scan 8 is registered from the lidar alone",
                "IMU silent since"},
        // An IMU that stopped before the clouds started does not lag: the scans more than its
        // lead after its last sample find samples of another clock only, and are dropped.
        LagCase{"stopped_before_the_clouds",
                [] {
                  return drive(kLagScans, false, [](double t) { return t <= kStart - 0.5 ? std::optional(t) : std::nullopt; })
                      .messages;
                },
                kLagScans - 2 - 74, 74, 0,
                "Pointcloud of scan 77 dropped: no IMU sample before the end of its span at 109.617 s: the latest IMU "
                "sample is stamped 99.500 s",
                "The IMU lags"}),
    [](const auto& info) { return std::string(info.param.name); });

// Clouds whose stamp no longer advances: each is a repeat once the stream has started, and a
// start that nothing confirms before; either way the scans waiting stay few, and every other
// one is counted as dropped.
struct FrozenCase {
  const char* name;
  std::size_t clean_scans;  // before the stamp freezes
  std::size_t most_waiting;
};

class FrozenCloudStamps : public ::testing::TestWithParam<FrozenCase> {};

TEST_P(FrozenCloudStamps, DoNotPileUp) {
  const FrozenCase& c = GetParam();
  log::Capture capture;
  Synchroniser sync(SynchroniserSettings{0, false});
  std::uint64_t id = 1;
  const auto stamp = [](std::uint64_t scan) { return kStart + static_cast<double>(scan) * kScanPeriod; };
  for (; id <= c.clean_scans; ++id) sync.add_cloud(scan_cloud(stamp(id), 0.0, kLast, id));
  const double frozen = stamp(c.clean_scans);
  for (; id <= 2000; ++id) {
    sync.add_cloud(scan_cloud(frozen, 0.0, kLast, id));
    EXPECT_FALSE(sync.next().has_value());
    ASSERT_LE(sync.waiting_scans(), c.most_waiting) << "scan " << id;
  }
  EXPECT_EQ(sync.waiting_scans() + sync.counts().stamp_judged, 2000u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrozenCloudStamps,
    // From the start, the judge holds a handful of competing first stamps.
    ::testing::Values(FrozenCase{"after_two_scans", 2, 2}, FrozenCase{"from_the_start", 0, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- odometry ----------------------------------------------------------------------------------

// Odometry is judged in its own order: a sample sent again is old news, skipped and told at info;
// one out of order is a glitch; the others go to the span they lie in.
TEST(Synchroniser, OdometryIsCollectedPerSpanHeldWhenLateAndSkippedWhenRepeatedOrOutOfOrder) {
  log_debouncer::set_default_debounce_secs(0.0);
  log::Capture capture;
  Synchroniser sync(SynchroniserSettings{0, false});
  std::vector<RegularFrame> frames;
  const auto take = [&] {
    while (std::optional<SyncedFrame> f = sync.next()) frames.push_back(std::get<RegularFrame>(std::move(*f)));
  };
  sync.add_odometry(odom_at(kStart - 0.5));             // before the first span: passed over
  sync.add_odometry(odom_at(kStart + 0.03125, 1.0));
  sync.add_odometry(odom_at(kStart + 0.09375, 2.0));
  sync.add_odometry(odom_at(kStart + 0.1875, 3.0));     // beyond the first span: held; odometry runs
  sync.add_odometry(odom_at(kStart + 0.0625, 4.0));     // out of order: a glitch
  sync.add_odometry(odom_at(kStart + 0.1875, 3.0));     // sent again: old news
  sync.add_odometry(odom_at(kStart + 0.2421875, 6.0));  // held, then exactly at the second span's end
  for (double t = kStart; t <= kStart + 0.3; t += kImuPeriod) sync.add_imu(imu_at(t));
  sync.add_cloud(scan_cloud(kStart, 0.0, kLast, 1));
  sync.add_cloud(scan_cloud(kStart + kScanPeriod, 0.0, kLast, 2));
  take();
  // The second scan waits for the odometry sample after its span.
  ASSERT_EQ(frames.size(), 1u);
  sync.add_odometry(odom_at(kStart + 0.5, 8.0));        // the evidence that the second span's are in
  take();
  ASSERT_EQ(frames.size(), 2u);
  const auto tags = [](const std::vector<OdometryMessage>& odometry) {
    std::vector<double> out;
    for (const auto& o : odometry) out.push_back(o.linear_velocity[0]);
    return out;
  };
  EXPECT_EQ(tags(frames[0].odometry), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(tags(frames[1].odometry), (std::vector<double>{3.0, 6.0}));
  EXPECT_EQ(count_records(capture, Level::Warn, "Odom msg stamped 100.062 s skipped: it is 0.125 s older than the sample "
                                                "before it (100.188 s): samples out of order"),
            1u);
  EXPECT_EQ(count_records(capture, Level::Info, "Odom msg stamped 100.188 s skipped: it repeats one taken"), 1u);
  log_debouncer::set_default_debounce_secs(1.0);
}

// Odometry starts late, fed ahead of the IMU, with a stamp far back among its first samples that
// the IMU's stamps already cover when it comes: whatever starts it, it starts so whether frames
// are asked for after every message or now and then.
TEST(Synchroniser, OdometryStartsAloneOfWhenFramesAreAskedFor) {
  log::Capture capture;
  Drive d = drive(24);
  for (Message& m : d.messages) m.arrival += m.kind == Message::Imu ? 0.05 : 0.0;
  const double start = kStart + 0.5;
  for (int i = 0; start + i * kOdometryPeriod <= kStart + 3.25; ++i) {
    const double t = start + i * kOdometryPeriod;
    d.messages.push_back({Message::Odometry, i == 3 ? t - 1.25 : t, t - 0.2});
  }
  const Fed asked_always = feed(d.messages);
  ASSERT_EQ(asked_always.frames.size(), 24u);
  for (const std::size_t every : {7u, 40u, 100000u}) EXPECT_EQ(feed(d.messages, 2, every).frames, asked_always.frames) << every;
}

// Once odometry has started, a scan waits for the odometry sample after its span too; before,
// nothing waits for it (it may never come). Odometry that starts while the IMU runs is started by
// the IMU's stamps around its first sample, without waiting for its own witnesses.
TEST(Synchroniser, WaitsForOdometryOnceItHasDelivered) {
  const auto start = [](Synchroniser& sync) {
    for (double t = kStart - 0.25; t <= kStart + 0.3; t += kImuPeriod) sync.add_imu(imu_at(t));
    sync.add_cloud(scan_cloud(kStart, 0.0, kLast, 1));
    sync.add_cloud(scan_cloud(kStart + kScanPeriod, 0.0, kLast, 2));
  };
  {
    Synchroniser sync(SynchroniserSettings{0, false});
    start(sync);
    const std::optional<SyncedFrame> frame = sync.next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(std::get<RegularFrame>(*frame).odometry.empty());
  }
  Synchroniser sync(SynchroniserSettings{0, false});
  start(sync);
  sync.add_odometry(odom_at(kStart + 0.0625));
  EXPECT_FALSE(sync.next().has_value());
  sync.add_odometry(odom_at(kStart + 0.125));
  const std::optional<SyncedFrame> frame = sync.next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(stamps_us(std::get<RegularFrame>(*frame).odometry), (std::vector<long long>{us(kStart + 0.0625)}));
}

// Odometry that stops is waited for once: for its lead of a second, then no more until it
// delivers again.
TEST(Synchroniser, OdometryThatStopsIsWaitedForOnce) {
  log_debouncer::set_default_debounce_secs(0.0);
  log::Capture capture;
  Synchroniser sync(SynchroniserSettings{0, false});
  for (double t = kStart - 0.25; t <= kStart + 0.3; t += kOdometryPeriod) sync.add_odometry(odom_at(t));
  std::vector<std::string> frames;
  double imu = kStart - 0.25;
  for (int j = 0; j < 40; ++j) {
    const double h = kStart + j * kScanPeriod;
    for (; imu <= h + kLast + kImuPeriod; imu += kImuPeriod) sync.add_imu(imu_at(imu));
    sync.add_cloud(scan_cloud(h, 0.0, kLast, static_cast<std::uint64_t>(j + 1)));
    while (std::optional<SyncedFrame> frame = sync.next()) frames.push_back(describe(*frame));
    // The scans ending before the odometry's last sample go at once (the first once the cloud
    // after it has judged its stamp); the next waits until the clouds lead the odometry by its
    // lead; then none waits.
    const double led_by = h + kLast - (kStart + 0.28125);
    const std::size_t judged = j == 0 ? 0 : static_cast<std::size_t>(j + 1);
    if (h + kLast < kStart + 0.28125 || led_by > kOdometryLead) {
      EXPECT_EQ(frames.size(), judged) << "scan " << j + 1;
    } else {
      EXPECT_LT(frames.size(), judged) << "scan " << j + 1;
    }
  }
  EXPECT_EQ(count_records(capture, Level::Warn, "The odometry is silent since 100.281 s and the other streams have gone on to"), 1u);
  log_debouncer::set_default_debounce_secs(1.0);
}

// Odometry found silent stays silent until it delivers again, whatever the IMU's position (its
// reference) does meanwhile: a jump run of the IMU's stamps moves that position on while it is
// judged and takes it back once it turns out a glitch. A stopped odometry costs its lead once,
// not the clouds' lead of ten seconds.
TEST(Synchroniser, OdometryFoundSilentStaysSilentWhileTheImuFallsBack) {
  Synchroniser sync(SynchroniserSettings{0, false});
  // The IMU stops at 100.3 s; odometry at 105 s.
  for (double t = kStart - 0.25; t <= kStart + 0.3; t += kImuPeriod) sync.add_imu(imu_at(t));
  for (double t = kStart - 0.25; t <= kStart + 5.0; t += kOdometryPeriod) sync.add_odometry(odom_at(t));
  std::vector<std::string> frames;
  std::uint64_t id = 1;
  for (double h = kStart; h + kLast <= kStart + 11.0; h += kScanPeriod) {
    sync.add_cloud(scan_cloud(h, 0.0, kLast, id++));
    while (std::optional<SyncedFrame> frame = sync.next()) frames.push_back(describe(*frame));
  }
  // The clouds lead the IMU by more than its lead: the scans up to the odometry's last sample
  // went out; scan 41, past it, waits for odometry (the clouds lead it by 6 s, the IMU not at all).
  ASSERT_EQ(frames.size(), 40u);
  EXPECT_EQ(frames[39], "scan 40 [104.8671875, 104.9921875] no imu odom [104.875, 104.90625, 104.9375, 104.96875]");
  // Two IMU samples stamped a little behind the clouds: the IMU is judged there, is silent no
  // more, and odometry lags both it and the clouds by more than its lead: silent.
  sync.add_imu(imu_at(kStart + 10.0));
  sync.add_imu(imu_at(kStart + 10.0 + kImuPeriod));
  EXPECT_FALSE(sync.next().has_value());
  // The next IMU stamp is a second further on: the two were a glitch, and the IMU is silent
  // again at 100.3 s. Odometry has not moved on: still silent, and every scan goes out.
  sync.add_imu(imu_at(kStart + 11.0));
  while (std::optional<SyncedFrame> frame = sync.next()) frames.push_back(describe(*frame));
  ASSERT_EQ(frames.size(), id - 1);
  EXPECT_EQ(frames[40], "scan 41 [104.9921875, 105.1171875] no imu odom [105]");
  EXPECT_EQ(sync.waiting_scans(), 0u);
}

// ---- the end -----------------------------------------------------------------------------------

TEST(Synchroniser, AtTheEndSaysWhatTheWaitingScansWaitedFor) {
  log_debouncer::set_default_debounce_secs(0.0);
  log::Capture capture;
  {
    Synchroniser sync(SynchroniserSettings{0, false});
    for (std::uint64_t id = 1; id <= 50; ++id) sync.add_cloud(scan_cloud(kStart + id * kScanPeriod, 0.0, kLast, id));
    EXPECT_FALSE(sync.next().has_value());
    sync.report_end();
  }
  EXPECT_EQ(count_records(capture, Level::Warn, "50 scans were still waiting for IMU samples when the front end ended; no "
                                                "IMU sample has arrived"),
            1u);
  log_debouncer::set_default_debounce_secs(1.0);
}

// What a rate limit held back is told when the owner ends.
TEST(Synchroniser, WarningsHeldBackAreToldAtTheEnd) {
  log_debouncer::set_default_debounce_secs(3600.0);
  log::Capture capture;
  {
    const Drive d = drive(12, false, nullptr, [](int j, double t) { return j == 4 || j == 8 ? t + 0.5 : t; });
    feed(d.messages);
  }
  // Two scans dropped; whether the first line came through depends on the process-wide key,
  // which an earlier test may have let through within the hour: the lines count both either way.
  std::size_t told = 0;
  for (const auto& w : capture.records(Level::Warn, "tovara")) {
    if (w.message.starts_with("Pointcloud of scan ")) {
      told += 1;
    } else {
      std::size_t held = 0;
      ASSERT_EQ(std::sscanf(w.message.c_str(), "%zu more scans dropped since ", &held), 1) << w.message;
      EXPECT_NE(w.message.find(": their stamps lie far from the stream's"), std::string::npos) << w.message;
      told += held;
    }
  }
  EXPECT_EQ(told, 2u);
  log_debouncer::set_default_debounce_secs(1.0);
}

}  // namespace
}  // namespace tovara
