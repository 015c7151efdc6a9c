#include "sync/sync_worker.hpp"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <future>
#include <thread>

#include "front_end_support.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/thread_guard.hpp"
#include "sync_test_clouds.hpp"

// The sync worker driven through its queues, on a thread the test owns.
namespace tovara {
namespace {

using namespace ostrel_core;
using namespace tovara::testing;
using log::Level;

constexpr double kH = 100.0;  // header stamp of the first test cloud

// A sync worker on a thread of its own, with the ends of its queues.
class WorkerRig {
 public:
  explicit WorkerRig(std::size_t insert_only, bool as_sync = false, UndistortCallback deskew = nullptr,
                     std::shared_ptr<Room> intake = nullptr) {
    auto inputs = std::make_shared<Doorbell>();
    auto [frames_tx, frames_rx] = channel<ProcessedCloud>();
    auto [filtered_tx, filtered_rx] = channel<FilteredCloud>(inputs);
    auto [imu_tx, imu_rx] = channel<ImuMessage>(inputs);
    auto [odom_tx, odom_rx] = channel<OdometryMessage>(inputs);
    auto [ready_tx, ready_rx] = channel<ReadyToken>();
    frames.emplace(std::move(frames_rx));
    filtered.emplace(std::move(filtered_tx));
    imu.emplace(std::move(imu_tx));
    odom.emplace(std::move(odom_tx));
    ready.emplace(std::move(ready_tx));
    done_ = finished_.get_future();
    thread_ = std::thread([links = SyncWorkerLinks{std::move(frames_tx), std::move(filtered_rx), std::move(imu_rx),
                                                   std::move(odom_rx), std::move(ready_rx), inputs,
                                                   std::make_shared<CloudsInFlight>(), nullptr, std::move(intake)},
                           settings = SyncWorkerSettings{9.81, insert_only, as_sync},
                           deskew = deskew ? std::move(deskew) : deskew_.callback(),
                           finished = std::move(finished_)]() mutable {
      run_guarded("tovara", "sync worker", [&] { sync_thread_main(std::move(links), settings, std::move(deskew)); });
      finished.set_value();
    });
  }
  WorkerRig(const WorkerRig&) = delete;
  WorkerRig& operator=(const WorkerRig&) = delete;

  // Every input closed: a worker that is not stuck ends, so the join is bounded.
  ~WorkerRig() {
    filtered->close();
    imu->close();
    odom->close();
    ready->close();
    frames->close();
    thread_.join();
  }

  bool ended() { return done_.wait_for(kPatience) == std::future_status::ready; }
  // The samples that start the IMU stream, all before `until`.
  void imu_lead_in(double until) {
    for (ImuMessage& sample : testing::imu_lead_in(until)) imu->send(std::move(sample));
  }
  void token() { ready->send(ReadyToken{}); }
  ProcessedCloud frame() {
    std::optional<ProcessedCloud> next = next_within(*frames);
    return next ? std::move(*next) : ProcessedCloud{};
  }
  std::vector<DeskewCall> calls() const { return deskew_.calls(); }
  long deskew_owners() const { return deskew_.owners(); }

  std::optional<Receiver<ProcessedCloud>> frames;
  std::optional<Sender<FilteredCloud>> filtered;
  std::optional<Sender<ImuMessage>> imu;
  std::optional<Sender<OdometryMessage>> odom;
  std::optional<Sender<ReadyToken>> ready;

 private:
  ScriptedDeskew deskew_;
  std::promise<void> finished_;
  std::future<void> done_;
  std::thread thread_;
};

class SyncWorkerTest : public ::testing::Test {
 protected:
  // Every warning is let through, so that a test counts its own whatever the tests before it
  // logged within the process-wide window.
  void SetUp() override { log_debouncer::set_default_debounce_secs(0.0); }
  void TearDown() override { log_debouncer::set_default_debounce_secs(1.0); }

  log::Capture capture_;
};

// Times below are binary fractions of a second, so that sums such as h + l hit the sample
// stamps exactly.
TEST_F(SyncWorkerTest, InsertOnlyFramesGoOutAtOnceThenTokensPaceTheRegularOnes) {
  WorkerRig w(2);
  w.imu_lead_in(kH);
  w.imu->send(imu_at(kH + 0.0625));
  w.imu->send(imu_at(kH + 0.125));
  w.imu->send(imu_at(kH + 0.1875));
  w.filtered->send(scan_cloud(kH - 0.25, 0.0, 0.125, 7));
  w.filtered->send(scan_cloud(kH - 0.125, 0.0, 0.125, 8, false));

  for (std::uint64_t id : {7u, 8u}) {
    const ProcessedCloud f = w.frame();
    EXPECT_TRUE(f.insert_only);
    EXPECT_EQ(f.scan_id, id);
    // Stamped at the end of their own span, as every frame.
    EXPECT_EQ(f.timestamp_sec, id == 7u ? 99 : 100);
    EXPECT_EQ(f.timestamp_nanosec, id == 7u ? 875000000u : 0u);
    EXPECT_EQ(f.angular_velocity, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(f.frame_id, "lidar");
    ASSERT_EQ(f.points.size(), 2u);
    EXPECT_EQ(f.points[0].x, 1.0f);  // not deskewed
    EXPECT_EQ(f.full_resolution_points.has_value(), id == 7u);
    EXPECT_NE(f.timing.find("filter_downsample"), nullptr);
  }
  EXPECT_TRUE(w.calls().empty());

  // The third cloud is regular: its samples are there, but it waits for a token.
  w.filtered->send(scan_cloud(kH, 0.0, 0.125, 9));
  EXPECT_TRUE(stays_quiet(*w.frames));
  EXPECT_TRUE(w.calls().empty());

  w.token();
  const ProcessedCloud f = w.frame();
  EXPECT_FALSE(f.insert_only);
  EXPECT_EQ(f.scan_id, 9u);
  EXPECT_EQ(f.points[0].x, 1.0f + ScriptedDeskew::kShift);
  ASSERT_TRUE(f.full_resolution_points.has_value());
  EXPECT_EQ((*f.full_resolution_points)[1].x, 1.5f + ScriptedDeskew::kShift);
  // Stamped at the span end h + l, the time of its pose; the rate of the span's last sample;
  // the deskew's timing.
  EXPECT_EQ(f.timestamp_sec, 100);
  EXPECT_EQ(f.timestamp_nanosec, 125000000u);
  EXPECT_NE(f.timing.find("deskew"), nullptr);
  // What the deskew found of the span travels with the scan's own frame.
  EXPECT_EQ(f.span.carried, ScriptedDeskew::report_of(kH).carried);
  const auto calls = w.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The first span starts at the scan's start; the points' times count from the header stamp.
  EXPECT_EQ(calls[0].span_start, kH);
  EXPECT_EQ(calls[0].scan_start, kH);
  EXPECT_EQ(calls[0].last_point_time, 0.125);
  EXPECT_EQ(stamps_us(calls[0].imu), (std::vector<long long>{us(kH + 0.0625), us(kH + 0.125)}));

  // One token, one regular frame: the next one waits again.
  w.imu->send(imu_at(kH + 0.25));
  w.imu->send(imu_at(kH + 0.3125));
  w.filtered->send(scan_cloud(kH + 0.125, 0.0, 0.125, 10));
  EXPECT_TRUE(stays_quiet(*w.frames));
  w.token();
  const ProcessedCloud next = w.frame();
  EXPECT_EQ(next.scan_id, 10u);
  EXPECT_EQ(next.span.carried, ScriptedDeskew::report_of(kH + 0.125).carried);
  EXPECT_EQ(w.calls()[1].span_start, kH + 0.125);
}

// A scan waits for the IMU sample after its span, whenever it comes: not a frame before it.
TEST_F(SyncWorkerTest, AScanWaitsForTheImuSampleBeyondItsSpan) {
  WorkerRig w(0);
  w.token();
  w.imu_lead_in(kH);
  w.imu->send(imu_at(kH + 0.0625));
  w.filtered->send(scan_cloud(kH, 0.0, 0.125, 1));
  // The scan after it confirms its stamp.
  w.filtered->send(scan_cloud(kH + 0.125, 0.0, 0.125, 2));
  EXPECT_TRUE(stays_quiet(*w.frames));
  w.imu->send(imu_at(kH + 0.125));  // exactly at the span's end: inside it
  EXPECT_TRUE(stays_quiet(*w.frames));
  w.imu->send(imu_at(kH + 0.1875));
  EXPECT_EQ(w.frame().scan_id, 1u);
  EXPECT_EQ(stamps_us(w.calls()[0].imu), (std::vector<long long>{us(kH + 0.0625), us(kH + 0.125)}));
}

TEST_F(SyncWorkerTest, NonBlockingCollectionTakesWhatIsQueuedAndLaterArrivalsCountAsTooEarly) {
  WorkerRig w(0, /*as_sync=*/true);
  w.imu_lead_in(kH);
  w.imu->send(imu_at(kH + 0.0625));
  w.filtered->send(scan_cloud(kH, 0.0, 0.125, 1));
  // The second scan confirms the first one's stamp; both come up with the samples queued.
  w.filtered->send(scan_cloud(kH + 0.125, 0.0, 0.125, 2));
  w.token();
  w.frame();  // no sample beyond the span was needed
  w.token();
  w.frame();  // nor any sample in it

  // A sample of the second span that arrives after it went is not carried into the third.
  w.imu->send(imu_at(kH + 0.15625));
  w.filtered->send(scan_cloud(kH + 0.25, 0.0, 0.125, 3));
  w.token();
  w.frame();

  const auto calls = w.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(stamps_us(calls[0].imu), (std::vector<long long>{us(kH + 0.0625)}));
  EXPECT_TRUE(calls[1].imu.empty());
  EXPECT_EQ(calls[1].span_start, kH + 0.125);
  EXPECT_TRUE(calls[2].imu.empty());
  EXPECT_EQ(calls[2].span_start, kH + 0.25);
}

// ---- at the pace data arrives ---------------------------------------------------------------

// A feed of `scans` scans of 1/8 s with IMU at 1/128 s, handed over as a live system would: each
// message at its own time (a scan once its last point is taken), the IMU `imu_lag` seconds late,
// the whole run `speed` times faster than real time; an IMU sample stamped 10^6 s ahead goes in
// with the sample after `glitch_at` when that is set. Returns the frames' spans and samples.
std::vector<std::string> paced_feed(int scans, double imu_lag, double speed, std::optional<double> glitch_at = std::nullopt) {
  WorkerRig test(0);
  struct Timed {
    double at;
    std::function<void()> give;
  };
  std::vector<Timed> feed;
  for (double t = kH - 0.5; t <= kH + scans * 0.125 + 0.1; t += 1.0 / 128.0) {
    feed.push_back({t + imu_lag, [&test, t] { test.imu->send(imu_at(t)); }});
    if (glitch_at && t == *glitch_at) feed.push_back({t + imu_lag, [&test, t] { test.imu->send(imu_at(t + 1e6)); }});
  }
  for (int j = 0; j < scans; ++j) {
    const double h = kH + j * 0.125;
    feed.push_back({h + 0.125, [&test, h, j] { test.filtered->send(scan_cloud(h, 0.0, 0.1171875, j + 1)); }});
  }
  std::stable_sort(feed.begin(), feed.end(), [](const Timed& a, const Timed& b) { return a.at < b.at; });
  const auto started = std::chrono::steady_clock::now();
  for (const Timed& m : feed) {
    std::this_thread::sleep_until(started + std::chrono::duration<double>((m.at - feed.front().at) / speed));
    m.give();
  }
  std::vector<std::string> out;
  for (int j = 0; j < scans; ++j) {
    test.token();
    const ProcessedCloud f = test.frame();
    out.push_back(fmt::format("scan {}", f.scan_id));
  }
  for (const DeskewCall& call : test.calls()) {
    out.push_back(fmt::format("[{}, {}] {}", call.span_start, call.scan_start + call.last_point_time, stamps_us(call.imu)));
  }
  return out;
}

struct PaceCase {
  const char* name;
  double imu_lag;
  double speed;
  std::optional<double> glitch_at;
};

class PaceTest : public SyncWorkerTest, public ::testing::WithParamInterface<PaceCase> {};

// The frames of a feed at live pace are those of the same messages fed at once, in any order.
TEST_P(PaceTest, GivesTheFramesOfAFeedAtOnce) {
  const PaceCase& c = GetParam();
  const std::vector<std::string> paced = paced_feed(24, c.imu_lag, c.speed, c.glitch_at);
  // All at once, in stamp order without lag.
  EXPECT_EQ(paced_feed(24, 0.0, 1e9, c.glitch_at), paced);
  EXPECT_EQ(paced.size(), 48u);
}

INSTANTIATE_TEST_SUITE_P(
    Paces, PaceTest,
    ::testing::Values(PaceCase{"interleaved_at_live_pace", 0.0, 1.0, std::nullopt},
                      PaceCase{"imu_a_second_late_at_live_pace", 1.0, 1.0, std::nullopt},
                      PaceCase{"clouds_a_second_late_at_twice_the_pace", -1.0, 2.0, std::nullopt},
                      // A sample far ahead waits for its judgement; it never closes a span early.
                      PaceCase{"imu_glitch_far_ahead_at_live_pace", 0.0, 1.0, kH + 1.0 + 1.0 / 128.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the places of the intake -----------------------------------------------------------------

// A filtered cloud comes with its place in the intake. Waiting for samples it needs from the
// caller's other streams, it holds none, or a caller that feeds its streams in turn would wait
// for a place that only its next IMU sample can free. Released by samples that were only in
// flight (fed right after it), it takes a place again, so that a feeder running ahead stays
// within the intake's bound. Released after a silence of the IMU (an outage), it comes out with
// every scan that waited with it and holds none: a caller feeding at the sensor's pace never
// waits for them. A scan ready as it arrives holds its place until its frame has gone to
// registration. A room of one place shows each step.
TEST_F(SyncWorkerTest, AScanHoldsAPlaceWhileItNeedsNothingMoreFromTheCaller) {
  const auto intake = std::make_shared<Room>(1);
  WorkerRig w(1, false, nullptr, intake);
  const auto hand_in = [&](FilteredCloud cloud) {
    ASSERT_TRUE(eventually([&] { return intake->held() == 0; }));
    ASSERT_EQ(intake->take_within(0ms), Room::Outcome::Taken);
    w.filtered->send(std::move(cloud));
  };
  const auto imu_until = [&](double from, double to) {
    for (double t = from; t <= to; t += 0.0625) w.imu->send(imu_at(t));
  };
  w.imu_lead_in(kH - 0.125);
  // Insert-only: sent at once, its place free again.
  hand_in(scan_cloud(kH - 0.125, 0.0, 0.1, 1));
  w.frame();

  // A scan whose samples come right after it: it frees its place while it waits, and takes one
  // again once they are in.
  hand_in(scan_cloud(kH, 0.0, 0.1, 2));
  EXPECT_TRUE(eventually([&] { return intake->held() == 0; }));
  EXPECT_TRUE(stays_quiet(*w.frames));
  imu_until(kH - 0.0625, kH + 0.125);
  EXPECT_TRUE(eventually([&] { return intake->held() == 1; }));
  w.token();
  EXPECT_EQ(w.frame().scan_id, 2u);
  EXPECT_TRUE(eventually([&] { return intake->held() == 0; }));

  // An outage of the IMU, longer than a second: twelve scans wait, each freeing its place for
  // the next. The samples after it release them together: they hold no place, and the caller
  // goes on.
  for (std::uint64_t j = 0; j < 12; ++j) hand_in(scan_cloud(kH + 0.125 * static_cast<double>(j + 1), 0.0, 0.1, 3 + j));
  EXPECT_TRUE(eventually([&] { return intake->held() == 0; }));
  EXPECT_TRUE(stays_quiet(*w.frames));
  imu_until(kH + 0.1875, kH + 1.75);
  w.token();
  EXPECT_EQ(w.frame().scan_id, 3u);
  EXPECT_EQ(intake->held(), 0u);
  // A scan whose samples are in when it arrives holds its place until registration takes it.
  hand_in(scan_cloud(kH + 1.625, 0.0, 0.1, 15));
  EXPECT_TRUE(stays_quiet(*w.frames));
  EXPECT_EQ(intake->take_within(0ms), Room::Outcome::Full);
  for (std::uint64_t j = 4; j <= 15; ++j) {
    w.token();
    EXPECT_EQ(w.frame().scan_id, j);
  }
  EXPECT_TRUE(eventually([&] { return intake->held() == 0; }));
  EXPECT_EQ(intake->take_within(0ms), Room::Outcome::Taken);
}

// ---- the end -------------------------------------------------------------------------------------

TEST_F(SyncWorkerTest, EndsSilentlyWhenTheFilteredQueueClosesInEitherPhase) {
  WorkerRig w(1);
  w.filtered->send(scan_cloud(kH, 0.0, 0.1, 1));
  w.frame();
  w.filtered->close();
  EXPECT_TRUE(closes_within(*w.frames));
  EXPECT_TRUE(capture_.records(Level::Error, "tovara").empty());
  EXPECT_TRUE(capture_.records(Level::Warn, "tovara").empty());
}

TEST_F(SyncWorkerTest, EndsQuietlyWhenTheImuQueueClosesAndSaysWhatWaited) {
  WorkerRig w(0);
  w.imu_lead_in(kH);
  w.imu->send(imu_at(kH + 0.05));
  w.filtered->send(scan_cloud(kH, 0.0, 0.1, 1));
  w.filtered->send(scan_cloud(kH + 0.125, 0.0, 0.1, 2));
  // Both clouds are in before the IMU queue closes.
  ASSERT_TRUE(eventually([&] { return stays_quiet(*w.frames); }));
  w.imu->close();
  EXPECT_TRUE(closes_within(*w.frames));
  // The front end being dropped with scans still waiting is no fault, but it is told.
  EXPECT_TRUE(capture_.records(Level::Error, "tovara").empty());
  EXPECT_EQ(count_records(capture_, Level::Info, "Imu receiver closed: receiving on a closed channel"), 1u);
  EXPECT_EQ(count_records(capture_, Level::Warn, "2 scans were still waiting for IMU samples when the front end ended; the "
                                                 "latest IMU sample is stamped 100.050 s"),
            1u);
  EXPECT_TRUE(w.calls().empty());
}

TEST_F(SyncWorkerTest, EndsWhenTheOdometryQueueIsFoundClosedWhileAScanWaits) {
  // One insert-only cloud before the scan that waits: its stamp confirms the scan's.
  WorkerRig w(1);
  w.odom->close();
  w.token();
  w.imu_lead_in(kH);
  w.imu->send(imu_at(kH + 0.05));
  w.filtered->send(scan_cloud(kH - 0.125, 0.0, 0.1, 1));
  w.filtered->send(scan_cloud(kH, 0.0, 0.1, 2));
  EXPECT_TRUE(closes_within(*w.frames));
  EXPECT_TRUE(capture_.records(Level::Error, "tovara").empty());
  EXPECT_TRUE(capture_.records(Level::Warn, "tovara").empty());
  EXPECT_TRUE(w.calls().empty());
}

TEST_F(SyncWorkerTest, EndsWithoutAWarningWhenTheTokenChannelCloses) {
  WorkerRig w(0);
  w.imu_lead_in(kH);
  w.imu->send(imu_at(kH + 0.05));
  w.imu->send(imu_at(kH + 0.125));
  w.filtered->send(scan_cloud(kH, 0.0, 0.1, 1));
  w.filtered->send(scan_cloud(kH + 0.125, 0.0, 0.1, 2));
  w.ready->close();
  EXPECT_TRUE(closes_within(*w.frames));
  EXPECT_EQ(count_records(capture_, Level::Info, "Could not wait for next sync"), 1u);
  EXPECT_TRUE(w.calls().empty());
}

TEST_F(SyncWorkerTest, EndsWhenNoOneReceivesItsFrames) {
  WorkerRig w(1);
  w.frames->close();
  w.filtered->send(scan_cloud(kH, 0.0, 0.1, 1));
  EXPECT_TRUE(w.ended());
  EXPECT_EQ(w.deskew_owners(), 1);  // the worker let go of the callable
}

TEST_F(SyncWorkerTest, AFailingDeskewEndsTheWorkerAndClosesTheFrameQueue) {
  // What registration's callable does when its lock is poisoned.
  WorkerRig w(0, false, [](auto&&...) -> ostrel_core::SpanReport { throw BrokenInvariant("poisoned lock"); });
  w.token();
  w.imu_lead_in(kH);
  w.imu->send(imu_at(kH + 0.05));
  w.imu->send(imu_at(kH + 0.125));
  w.filtered->send(scan_cloud(kH, 0.0, 0.1, 1));
  w.filtered->send(scan_cloud(kH + 0.125, 0.0, 0.1, 2));
  EXPECT_TRUE(closes_within(*w.frames));
  EXPECT_TRUE(w.ended());
  EXPECT_EQ(capture_.records(Level::Error, "tovara").size(), 1u);
}

}  // namespace
}  // namespace tovara
