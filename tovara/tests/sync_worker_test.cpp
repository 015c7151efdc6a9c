#include "sync_worker.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "front_end_support.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/thread_guard.hpp"

// The sync worker driven directly through its queues, on a thread the test owns.
namespace tovara {
namespace {

using namespace ostrel_core;
using namespace tovara::testing;
using log::Level;

constexpr double kH = 100.0;  // header stamp of the first test cloud

PointXYZIT point(float x, float t) { return {x, 0.0f, 0.0f, 1.0f, t}; }

// A filtered cloud stamped h whose points run from `first` to `last` seconds after h.
FilteredCloud filtered_cloud(double h, double first, double last, std::uint64_t scan_id, bool full = true) {
  FilteredCloud c;
  c.cloud.points = {point(1.0f, static_cast<float>(first)), point(2.0f, static_cast<float>(last))};
  if (full) {
    c.cloud.full_resolution_points = std::vector<PointXYZIT>{
        point(1.0f, static_cast<float>(first)), point(1.5f, static_cast<float>(first)),
        point(2.0f, static_cast<float>(last))};
  }
  c.cloud.first_time = first;
  c.cloud.last_time = last;
  c.cloud.frame_id = "lidar";
  c.cloud.stamp_sec = whole_seconds(h);
  c.cloud.stamp_nanosec = nanoseconds(h);
  c.scan_id = scan_id;
  c.timing.start("filter_downsample");
  c.timing.stop("filter_downsample");
  return c;
}

class SyncWorkerTest : public ::testing::Test {
 protected:
  // Every warning is let through, so that a test counts its own whatever the tests before it
  // logged within the process-wide window; a test that checks the rate limit sets its own.
  void SetUp() override { log_debouncer::set_default_debounce_secs(0.0); }

  void start(std::size_t insert_only, bool as_sync = false) {
    auto [frames_tx, frames_rx] = channel<ProcessedCloud>();
    auto [filtered_tx, filtered_rx] = channel<FilteredCloud>();
    auto [imu_tx, imu_rx] = channel<ImuMessage>();
    auto [odom_tx, odom_rx] = channel<OdometryMessage>();
    auto [ready_tx, ready_rx] = channel<ReadyToken>();
    frames_.emplace(std::move(frames_rx));
    filtered_.emplace(std::move(filtered_tx));
    imu_.emplace(std::move(imu_tx));
    odom_.emplace(std::move(odom_tx));
    ready_.emplace(std::move(ready_tx));
    done_ = finished_.get_future();
    thread_ = std::thread([links = SyncWorkerLinks{std::move(frames_tx), std::move(filtered_rx), std::move(imu_rx),
                                                   std::move(odom_rx), std::move(ready_rx)},
                           settings = SyncWorkerSettings{9.81, insert_only, as_sync},
                           undistort = undistort_.callback(), finished = std::move(finished_)]() mutable {
      run_guarded("tovara", "sync worker", [&] { sync_thread_main(std::move(links), settings, std::move(undistort)); });
      finished.set_value();
    });
  }

  void TearDown() override {
    log_debouncer::set_default_debounce_secs(1.0);
    if (!thread_.joinable()) return;
    // Every input closed: a worker that is not stuck ends, so the join is bounded.
    filtered_->close();
    imu_->close();
    odom_->close();
    ready_->close();
    frames_->close();
    thread_.join();
  }

  bool worker_ended() { return done_.wait_for(kPatience) == std::future_status::ready; }

  void token() { ready_->send(ReadyToken{}); }
  ProcessedCloud frame() {
    std::optional<ProcessedCloud> next = next_within(*frames_);
    return next ? std::move(*next) : ProcessedCloud{};
  }

  ScriptedUndistort undistort_;
  log::Capture capture_;
  std::optional<Receiver<ProcessedCloud>> frames_;
  std::optional<Sender<FilteredCloud>> filtered_;
  std::optional<Sender<ImuMessage>> imu_;
  std::optional<Sender<OdometryMessage>> odom_;
  std::optional<Sender<ReadyToken>> ready_;
  std::promise<void> finished_;
  std::future<void> done_;
  std::thread thread_;
};

// Times below are binary fractions of a second, so that sums such as h + l hit the sample
// stamps exactly and the span bounds can be tested to the last bit.
TEST_F(SyncWorkerTest, InsertOnlyFramesGoOutAtOnceThenTokensPaceTheRegularOnes) {
  start(2);
  imu_->send(imu_at(kH + 0.0625));
  imu_->send(imu_at(kH + 0.5));
  filtered_->send(filtered_cloud(kH, 0.0, 0.125, 7));
  filtered_->send(filtered_cloud(kH + 0.125, 0.0, 0.125, 8, false));

  for (std::uint64_t id : {7u, 8u}) {
    const ProcessedCloud f = frame();
    EXPECT_TRUE(f.insert_only);
    EXPECT_EQ(f.scan_id, id);
    // Stamped at the end of their own span, as every frame.
    EXPECT_EQ(f.timestamp_sec, 100);
    EXPECT_EQ(f.timestamp_nanosec, id == 7u ? 125000000u : 250000000u);
    EXPECT_EQ(f.angular_velocity, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(f.frame_id, "lidar");
    ASSERT_EQ(f.points.size(), 2u);
    EXPECT_EQ(f.points[0].x, 1.0f);  // not deskewed
    EXPECT_EQ(f.full_resolution_points.has_value(), id == 7u);
    EXPECT_NE(f.timing.find("filter_downsample"), nullptr);
  }
  EXPECT_TRUE(undistort_.calls().empty());

  // The third cloud is regular: its samples are there, but it waits for a token.
  filtered_->send(filtered_cloud(kH, 0.0, 0.125, 9));
  EXPECT_TRUE(stays_quiet(*frames_));
  EXPECT_TRUE(undistort_.calls().empty());

  token();
  const ProcessedCloud f = frame();
  EXPECT_FALSE(f.insert_only);
  EXPECT_EQ(f.scan_id, 9u);
  EXPECT_EQ(f.points[0].x, 1.0f + ScriptedUndistort::kShift);
  ASSERT_TRUE(f.full_resolution_points.has_value());
  EXPECT_EQ((*f.full_resolution_points)[1].x, 1.5f + ScriptedUndistort::kShift);
  // Stamped at the span end h + l, the time of its pose (not at the span's last sample, 100.0625
  // s); the rate of the span's last sample; the deskew's timing.
  EXPECT_EQ(f.timestamp_sec, 100);
  EXPECT_EQ(f.timestamp_nanosec, 125000000u);
  EXPECT_NE(f.timing.find("deskew"), nullptr);
  EXPECT_EQ(undistort_.calls().size(), 1u);

  // One token, one regular frame: the next one waits again.
  imu_->send(imu_at(kH + 0.875));
  filtered_->send(filtered_cloud(kH + 0.375, 0.0, 0.25, 10));
  EXPECT_TRUE(stays_quiet(*frames_));
  token();
  EXPECT_EQ(frame().scan_id, 10u);
}

// The first regular span starts at the scan's own start h + f; the points' time base handed to
// the deskew is the header stamp h whatever the first point time.
struct FirstSpanCase {
  const char* name;
  double first;
  double last;
};

class FirstSpanTest : public SyncWorkerTest, public ::testing::WithParamInterface<FirstSpanCase> {};

TEST_P(FirstSpanTest, StartsAtTheScanStartAndCountsPointTimesFromTheHeader) {
  const FirstSpanCase c = GetParam();
  start(0);
  token();
  imu_->send(imu_at(kH + c.first - 0.015625));  // before the span
  imu_->send(imu_at(kH + c.first));             // exactly at its start
  imu_->send(imu_at(kH + c.last));              // exactly at its end
  imu_->send(imu_at(kH + c.last + 0.015625));   // beyond: ends the collection
  filtered_->send(filtered_cloud(kH, c.first, c.last, 1));
  frame();

  const auto calls = undistort_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].span_start, kH + c.first);
  EXPECT_EQ(calls[0].scan_start, kH);
  EXPECT_EQ(calls[0].last_point_time, c.last);
  EXPECT_EQ(stamps_us(calls[0].imu), (std::vector<long long>{us(kH + c.first), us(kH + c.last)}));
  // Samples before the first span are what the start left behind: skipped without a word.
  EXPECT_EQ(count_records(capture_, Level::Warn, "IMU msg too early, skipped."), 0u);
}

INSTANTIATE_TEST_SUITE_P(Spans, FirstSpanTest,
                         ::testing::Values(FirstSpanCase{"points_from_the_header", 0.0, 0.125},
                                           FirstSpanCase{"first_point_after_the_header", 0.0625, 0.125},
                                           FirstSpanCase{"first_point_before_the_header", -0.0625, 0.0625}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncWorkerTest, EachSpanStartsWhereTheLastOneEndedAndTakesThePendingSample) {
  start(0);
  for (double t : {0.0625, 0.1875, 0.3125, 0.4375}) imu_->send(imu_at(kH + t));
  // The second scan's points begin 0.0625 s after its header: its span still begins at the
  // end of the first.
  filtered_->send(filtered_cloud(kH, 0.0, 0.125, 1));
  filtered_->send(filtered_cloud(kH + 0.125, 0.0625, 0.25, 2));
  token();
  token();
  frame();
  frame();

  const auto calls = undistort_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(stamps_us(calls[0].imu), (std::vector<long long>{us(kH + 0.0625)}));
  EXPECT_EQ(calls[1].span_start, kH + 0.125);
  EXPECT_EQ(calls[1].scan_start, kH + 0.125);
  // 0.1875 was the pending sample of the first span, 0.3125 the first from the queue; 0.4375
  // lies beyond and waits for the next span.
  EXPECT_EQ(stamps_us(calls[1].imu), (std::vector<long long>{us(kH + 0.1875), us(kH + 0.3125)}));
}

TEST_F(SyncWorkerTest, PendingSampleAtTheNextSpansEndIsDiscarded) {
  start(0);
  imu_->send(imu_at(kH + 0.0625));
  imu_->send(imu_at(kH + 0.25));  // pending, then exactly the end of the second span
  imu_->send(imu_at(kH + 0.3125));
  filtered_->send(filtered_cloud(kH, 0.0, 0.125, 1));
  filtered_->send(filtered_cloud(kH + 0.125, 0.0, 0.125, 2));
  token();
  token();
  frame();
  filtered_->close();
  EXPECT_TRUE(closes_within(*frames_));
  EXPECT_EQ(count_records(capture_, Level::Warn, "No imu data in span"), 1u);
  EXPECT_EQ(undistort_.calls().size(), 1u);
}

// A cloud whose span ends before the sample already found beyond the last span (an IMU gap, a
// stale cloud) is dropped, but that sample is kept for the span it belongs to.
TEST_F(SyncWorkerTest, PendingSampleBeyondTheSpanIsKeptForALaterSpan) {
  start(0);
  for (double t : {0.0625, 0.5, 0.75, 0.875}) imu_->send(imu_at(kH + t));  // a gap after 0.0625
  filtered_->send(filtered_cloud(kH, 0.0, 0.125, 1));
  filtered_->send(filtered_cloud(kH + 0.125, 0.0, 0.125, 2));  // inside the gap: dropped
  filtered_->send(filtered_cloud(kH + 0.25, 0.0, 0.5, 3));     // ends at 100.75
  token();
  token();
  EXPECT_EQ(frame().scan_id, 1u);
  EXPECT_EQ(frame().scan_id, 3u);

  const auto calls = undistort_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The dropped cloud left the span start where it was: the third span covers its time too.
  EXPECT_EQ(calls[1].span_start, kH + 0.125);
  EXPECT_EQ(stamps_us(calls[1].imu), (std::vector<long long>{us(kH + 0.5), us(kH + 0.75)}));
  EXPECT_EQ(count_records(capture_, Level::Warn, "No imu data in span"), 1u);
}

TEST_F(SyncWorkerTest, OdometryIsCollectedPerSpanSortedHeldWhenLateAndSkippedWhenEarly) {
  start(0);
  log_debouncer::set_default_debounce_secs(3600.0);
  odom_->send(odom_at(kH - 0.5));            // before the first span: skipped
  odom_->send(odom_at(kH + 0.09375, 1.0));
  odom_->send(odom_at(kH + 0.03125, 2.0));
  odom_->send(odom_at(kH + 0.03125, 3.0));   // equal stamp: keeps its place after tag 2
  odom_->send(odom_at(kH + 0.1875, 4.0));    // beyond the first span: held
  odom_->send(odom_at(kH + 0.25, 5.0));      // held, then exactly at the second span's end
  for (double t : {0.0625, 0.1875, 0.3125}) imu_->send(imu_at(kH + t));
  filtered_->send(filtered_cloud(kH, 0.0, 0.125, 1));
  token();
  frame();

  odom_->send(odom_at(kH + 0.15625, 6.0));   // drained with the second span, after the held ones
  filtered_->send(filtered_cloud(kH + 0.125, 0.0, 0.125, 2));
  token();
  frame();

  const auto calls = undistort_.calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto tags = [](const std::vector<OdometryMessage>& odometry) {
    std::vector<double> out;
    for (const auto& o : odometry) out.push_back(o.linear_velocity[0]);
    return out;
  };
  EXPECT_EQ(tags(calls[0].odometry), (std::vector<double>{2.0, 3.0, 1.0}));
  EXPECT_EQ(tags(calls[1].odometry), (std::vector<double>{6.0, 4.0, 5.0}));
  // Rate-limited: whether this process already let the keys through is not this test's to know.
  EXPECT_LE(count_records(capture_, Level::Warn, "Odom msg too early, skipped."), 1u);
  EXPECT_LE(count_records(capture_, Level::Warn, "Odom msg too late, will be picked up in next frame."), 1u);
  log_debouncer::set_default_debounce_secs(1.0);
}

TEST_F(SyncWorkerTest, NonBlockingCollectionTakesWhatIsQueuedAndLaterArrivalsCountAsTooEarly) {
  start(0, /*as_sync=*/true);
  imu_->send(imu_at(kH + 0.0625));
  filtered_->send(filtered_cloud(kH, 0.0, 0.125, 1));
  token();
  frame();  // no sample beyond the span was needed

  imu_->send(imu_at(kH + 0.1875));
  filtered_->send(filtered_cloud(kH + 0.125, 0.0, 0.125, 2));
  token();
  frame();

  imu_->send(imu_at(kH + 0.21875));  // belonged to the second span, arrives too late
  imu_->send(imu_at(kH + 0.3125));
  filtered_->send(filtered_cloud(kH + 0.25, 0.0, 0.125, 3));
  token();
  frame();

  // An empty queue drops the cloud without waiting.
  filtered_->send(filtered_cloud(kH + 0.375, 0.0, 0.125, 4));
  token();
  EXPECT_TRUE(stays_quiet(*frames_));

  imu_->close();
  filtered_->send(filtered_cloud(kH + 0.5, 0.0, 0.125, 5));
  EXPECT_TRUE(closes_within(*frames_));

  const auto calls = undistort_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(stamps_us(calls[0].imu), (std::vector<long long>{us(kH + 0.0625)}));
  EXPECT_EQ(stamps_us(calls[1].imu), (std::vector<long long>{us(kH + 0.1875)}));
  EXPECT_EQ(stamps_us(calls[2].imu), (std::vector<long long>{us(kH + 0.3125)}));
  EXPECT_EQ(count_records(capture_, Level::Warn, "IMU msg too early, skipped."), 0u);
  EXPECT_EQ(count_records(capture_, Level::Warn, "No imu data in span"), 1u);
  // A closed queue is how the front end ends: said, but as no fault.
  EXPECT_EQ(count_records(capture_, Level::Info, "Imu receiver closed"), 1u);
}

// A scan whose IMU samples do not come is not kept for ever while later scans pile up behind
// it: once a cloud ending more than a second after it has arrived, it is dropped, and the
// samples it took go to the next.
TEST_F(SyncWorkerTest, ScansWhoseImuSamplesDoNotComeAreDroppedAsLaterCloudsArrive) {
  log_debouncer::set_default_debounce_secs(0.0);
  start(0);
  token();
  imu_->send(imu_at(kH + 0.0625));  // then the IMU stops
  for (int i = 0; i < 20; ++i) filtered_->send(filtered_cloud(kH + 0.125 * i, 0.0, 0.125, i + 1));
  // Clouds 1 … 11 end more than a second before cloud 20 does: each is dropped in its turn.
  EXPECT_TRUE(eventually([&] { return count_records(capture_, Level::Warn, "Pointcloud of scan 11 ") == 1; }));
  EXPECT_EQ(count_records(capture_, Level::Warn, "Pointcloud of scan "), 11u);
  EXPECT_TRUE(undistort_.calls().empty());
  log_debouncer::set_default_debounce_secs(1.0);
}

// Collecting without waiting, a scan whose samples end far before its span does (its stamp is
// far ahead of the IMU) is dropped rather than propagated for seconds past its last sample, and
// its samples serve the next scan.
TEST_F(SyncWorkerTest, NonBlockingCollectionDropsAScanFarBeyondItsSamples) {
  start(0, /*as_sync=*/true);
  for (double t : {0.0625, 0.125, 0.1875}) imu_->send(imu_at(kH + t));
  filtered_->send(filtered_cloud(kH, 0.0, 10.0, 1));  // ends 10 s after the samples
  filtered_->send(filtered_cloud(kH, 0.0, 0.125, 2));
  token();
  token();
  EXPECT_EQ(frame().scan_id, 2u);
  const auto calls = undistort_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(stamps_us(calls[0].imu), (std::vector<long long>{us(kH + 0.0625), us(kH + 0.125)}));
}

// Every place where the worker waits ends it when its queue closes, and the frame queue then
// closes behind it.
TEST_F(SyncWorkerTest, EndsSilentlyWhenTheFilteredQueueClosesInEitherPhase) {
  start(1);
  filtered_->send(filtered_cloud(kH, 0.0, 0.1, 1));
  frame();
  filtered_->close();
  EXPECT_TRUE(closes_within(*frames_));
  EXPECT_TRUE(capture_.records(Level::Error, "tovara").empty());
  EXPECT_TRUE(capture_.records(Level::Warn, "tovara").empty());
}

TEST_F(SyncWorkerTest, EndsQuietlyWhenTheImuQueueClosesDuringCollection) {
  start(0);
  imu_->send(imu_at(kH + 0.05));
  filtered_->send(filtered_cloud(kH, 0.0, 0.1, 1));
  imu_->close();
  EXPECT_TRUE(closes_within(*frames_));
  // The front end being dropped with a scan still waiting is no fault.
  EXPECT_TRUE(capture_.records(Level::Error, "tovara").empty());
  EXPECT_EQ(count_records(capture_, Level::Info, "Imu receiver closed: receiving on a closed channel"), 1u);
  EXPECT_TRUE(undistort_.calls().empty());
}

TEST_F(SyncWorkerTest, EndsSilentlyWhenTheOdometryQueueIsFoundClosed) {
  start(0);
  odom_->close();
  token();
  imu_->send(imu_at(kH + 0.05));
  imu_->send(imu_at(kH + 0.15));
  filtered_->send(filtered_cloud(kH, 0.0, 0.1, 1));
  EXPECT_TRUE(closes_within(*frames_));
  EXPECT_TRUE(capture_.records(Level::Error, "tovara").empty());
  EXPECT_TRUE(undistort_.calls().empty());
}

TEST_F(SyncWorkerTest, EndsWithoutAWarningWhenTheTokenChannelCloses) {
  start(0);
  imu_->send(imu_at(kH + 0.05));
  imu_->send(imu_at(kH + 0.15));
  filtered_->send(filtered_cloud(kH, 0.0, 0.1, 1));
  ready_->close();
  EXPECT_TRUE(closes_within(*frames_));
  EXPECT_EQ(count_records(capture_, Level::Info, "Could not wait for next sync"), 1u);
  EXPECT_TRUE(undistort_.calls().empty());
}

TEST_F(SyncWorkerTest, EndsWhenNoOneReceivesItsFrames) {
  start(1);
  frames_->close();
  filtered_->send(filtered_cloud(kH, 0.0, 0.1, 1));
  EXPECT_TRUE(worker_ended());
  EXPECT_EQ(undistort_.owners(), 1);  // the worker let go of the callable
}

TEST_F(SyncWorkerTest, AFailingDeskewEndsTheWorkerAndClosesTheFrameQueue) {
  // What registration's callable does when its lock is poisoned.
  auto [frames_tx, frames_rx] = channel<ProcessedCloud>();
  auto [filtered_tx, filtered_rx] = channel<FilteredCloud>();
  auto [imu_tx, imu_rx] = channel<ImuMessage>();
  auto [odom_tx, odom_rx] = channel<OdometryMessage>();
  auto [ready_tx, ready_rx] = channel<ReadyToken>();
  UndistortCallback failing = [](auto&&...) { throw BrokenInvariant("poisoned lock"); };
  std::thread worker([links = SyncWorkerLinks{std::move(frames_tx), std::move(filtered_rx), std::move(imu_rx),
                                              std::move(odom_rx), std::move(ready_rx)},
                      failing]() mutable {
    run_guarded("tovara", "sync worker",
                [&] { sync_thread_main(std::move(links), SyncWorkerSettings{9.81, 0, false}, failing); });
  });
  ready_tx.send(ReadyToken{});
  imu_tx.send(imu_at(kH + 0.05));
  imu_tx.send(imu_at(kH + 0.15));
  filtered_tx.send(filtered_cloud(kH, 0.0, 0.1, 1));
  EXPECT_TRUE(closes_within(frames_rx));
  filtered_tx.close();
  imu_tx.close();
  odom_tx.close();
  ready_tx.close();
  worker.join();
  EXPECT_EQ(capture_.records(Level::Error, "tovara").size(), 1u);
}

}  // namespace
}  // namespace tovara
