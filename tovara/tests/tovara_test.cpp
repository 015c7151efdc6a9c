#include "tovara/tovara.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <fstream>

#include <unistd.h>

#include "cloud_fixture.hpp"
#include "front_end_support.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/thread_failure.hpp"
#include "tovara/cloud_decoding.hpp"
#include "tovara/cloud_reader.hpp"
#include "tovara/intake_bound.hpp"

// The front end end to end: intake on the test's thread, the filtering thread and the sync
// worker behind it, a scripted deskew callable in place of registration.
namespace tovara {
namespace {

using namespace ostrel_core;
using namespace tovara::testing;
using log::Level;

constexpr double kH = 100.0;  // header stamp of the first test cloud
constexpr double kG = 9.81;

PreprocessingParameters settings_with(std::size_t insert_only, LidarVendor vendor = LidarVendor::Ouster) {
  PreprocessingParameters settings;
  settings.initial_scan_accumulate = insert_only;
  settings.lidar_vendor = vendor;
  settings.downsample.voxel_size = 0.5f;
  settings.ahrs_method = MadgwickSetting::Disable;
  return settings;
}

void stamp(PointCloudMessage& message, double h) {
  message.stamp_sec = whole_seconds(h);
  message.stamp_nanosec = nanoseconds(h);
}

// Three points 1 m apart (one voxel each), at 0, 0.0625 and 0.125 s after the header.
PointCloudMessage ouster_cloud(double h) {
  PointCloudMessage message = ouster_message({{3.0f, 0.0f, 0.0f, 100.0f, 125000000u},
                                              {1.0f, 0.0f, 0.0f, 100.0f, 0u},
                                              {2.0f, 0.0f, 0.0f, 100.0f, 62500000u}});
  stamp(message, h);
  return message;
}

class TovaraTest : public ::testing::Test {
 protected:
  Tovara& start(const PreprocessingParameters& settings, std::optional<UndistortCallback> deskew = std::nullopt) {
    auto [ready_tx, ready_rx] = channel<ReadyToken>();
    ready_.emplace(std::move(ready_tx));
    front_end_.emplace(
        Tovara::create(settings, std::move(ready_rx), deskew ? std::move(*deskew) : deskew_.callback()));
    std::optional<Receiver<ProcessedCloud>> frames = front_end_->take_frame_receiver();
    EXPECT_TRUE(frames.has_value());
    frames_.emplace(std::move(*frames));
    return *front_end_;
  }

  // Whatever state a test leaves, dropping the front end and the token sender ends both
  // threads and closes the frame queue.
  void TearDown() override {
    if (!frames_) return;
    front_end_.reset();
    ready_.reset();
    EXPECT_TRUE(closes_within(*frames_));
  }

  ProcessedCloud frame() {
    std::optional<ProcessedCloud> next = next_within(*frames_);
    return next ? std::move(*next) : ProcessedCloud{};
  }

  // The samples that start the IMU stream, all before `until`.
  void imu_lead_in(double until) {
    for (const ImuMessage& sample : testing::imu_lead_in(until)) ASSERT_TRUE(front_end_->add_imu(sample).has_value());
  }

  ScriptedDeskew deskew_;
  log::Capture capture_;
  std::optional<Sender<ReadyToken>> ready_;
  std::optional<Tovara> front_end_;
  std::optional<Receiver<ProcessedCloud>> frames_;
};

TEST_F(TovaraTest, CloudsBecomeInsertOnlyFramesThenDeskewedFramesWithTheirSpansSamples) {
  Tovara& tovara = start(settings_with(1));
  const std::uint64_t first = tovara.add_pointcloud(ouster_cloud(kH - 0.5));
  const ProcessedCloud inserted = frame();
  EXPECT_TRUE(inserted.insert_only);
  EXPECT_EQ(inserted.scan_id, first);
  EXPECT_EQ(inserted.timestamp_sec, 99);
  EXPECT_EQ(inserted.timestamp_nanosec, 625000000u);
  ASSERT_EQ(inserted.points.size(), 3u);
  // Decoded, ordered by time, not deskewed; the full cloud rides along.
  EXPECT_EQ(inserted.points[0].x, 1.0f);
  EXPECT_EQ(inserted.points[2].x, 3.0f);
  ASSERT_TRUE(inserted.full_resolution_points.has_value());
  EXPECT_EQ(inserted.full_resolution_points->size(), 3u);
  EXPECT_NE(inserted.timing.find("filter_downsample"), nullptr);

  imu_lead_in(kH);
  ASSERT_TRUE(tovara.add_imu(imu_at(kH + 0.0625, {0.0, 0.0, 0.5})).has_value());
  ASSERT_TRUE(tovara.add_imu(imu_at(kH + 0.25)).has_value());
  // Odometry runs once three samples follow its first: then a scan waits for the odometry
  // sample after its span too. The first lies before the span, left behind by the start.
  tovara.add_odom(odom_at(kH - 0.0625, 1.0));
  tovara.add_odom(odom_at(kH + 0.03125, 2.0));
  tovara.add_odom(odom_at(kH + 0.09375, 3.0));
  tovara.add_odom(odom_at(kH + 0.25, 4.0));
  // The insert-only cloud's stamp confirms this one's.
  const std::uint64_t second = tovara.add_pointcloud(ouster_cloud(kH));
  EXPECT_EQ(second, first + 1);
  EXPECT_TRUE(stays_quiet(*frames_));  // no token yet
  ready_->send(ReadyToken{});

  const ProcessedCloud regular = frame();
  EXPECT_FALSE(regular.insert_only);
  EXPECT_EQ(regular.scan_id, second);
  EXPECT_EQ(regular.frame_id, "lidar");
  EXPECT_EQ(regular.points[0].x, 1.0f + ScriptedDeskew::kShift);
  EXPECT_EQ((*regular.full_resolution_points)[2].x, 3.0f + ScriptedDeskew::kShift);
  // The time of its pose: the header stamp plus its last point time (125,000,000 ns).
  EXPECT_EQ(regular.timestamp_sec, 100);
  EXPECT_EQ(regular.timestamp_nanosec, 125000000u);
  EXPECT_EQ(regular.angular_velocity, (std::array<double, 3>{0.0, 0.0, 0.5}));

  const auto calls = deskew_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(stamps_us(calls[0].imu), (std::vector<long long>{us(kH + 0.0625)}));
  EXPECT_EQ(stamps_us(calls[0].odometry), (std::vector<long long>{us(kH + 0.03125), us(kH + 0.09375)}));
  EXPECT_EQ(calls[0].point_count, 3u);
  EXPECT_EQ(calls[0].full_point_count, std::optional<std::size_t>(3u));

  EXPECT_FALSE(tovara.take_frame_receiver().has_value());
}

// Every vendor's point times reach the sync worker counted from the header stamp, so the
// first span is [h + f, h + l] and the deskew's time base is h, whether the cloud stamps its
// points relative to the header or with absolute epoch times.
struct VendorCase {
  const char* name;
  LidarVendor vendor;
  std::function<PointCloudMessage(double h)> cloud;
};

template <typename P, typename Make>
std::function<PointCloudMessage(double)> vendor_cloud(Make make) {
  return [make](double h) {
    std::vector<P> points;
    for (const double t : {0.0, 0.0625, 0.125}) points.push_back(make(static_cast<float>(1.0 + 16.0 * t), h, t));
    PointCloudMessage message = pack(points);
    stamp(message, h);
    return message;
  };
}

class VendorSpans : public TovaraTest, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorSpans, FirstSpanRunsFromTheFirstToTheLastPointAfterTheHeader) {
  const VendorCase& c = GetParam();
  Tovara& tovara = start(settings_with(0, c.vendor));
  ready_->send(ReadyToken{});
  imu_lead_in(kH);
  tovara.add_imu(imu_at(kH + 0.0625));
  tovara.add_imu(imu_at(kH + 0.25));
  tovara.add_pointcloud(c.cloud(kH));
  // The next scan confirms the first one's stamp, and waits for the IMU beyond its own span.
  tovara.add_pointcloud(c.cloud(kH + 0.125));
  const ProcessedCloud regular = frame();
  EXPECT_EQ(regular.points.size(), 3u);

  const auto calls = deskew_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NEAR(calls[0].span_start, kH, 1e-6);
  EXPECT_EQ(calls[0].scan_start, kH);
  EXPECT_NEAR(calls[0].last_point_time, 0.125, 1e-6);
  EXPECT_EQ(stamps_us(calls[0].imu), (std::vector<long long>{us(kH + 0.0625)}));
}

INSTANTIATE_TEST_SUITE_P(
    Tovara, VendorSpans,
    ::testing::Values(
        VendorCase{"velodyne", LidarVendor::Velodyne,
                   vendor_cloud<VelodynePoint>([](float x, double, double t) {
                     return VelodynePoint{x, 0.0f, 0.0f, 100.0f, static_cast<float>(t)};
                   })},
        VendorCase{"livox", LidarVendor::Livox,
                   vendor_cloud<LivoxPoint>([](float x, double, double t) {
                     return LivoxPoint{x, 0.0f, 0.0f, static_cast<std::uint32_t>(std::llround(t * 1e9)), 100u};
                   })},
        VendorCase{"livox_mid360", LidarVendor::LivoxMid360,
                   vendor_cloud<LivoxMid360Point>([](float x, double h, double t) {
                     return LivoxMid360Point{x, 0.0f, 0.0f, 100.0f, (h + t) * 1e9};
                   })},
        VendorCase{"ouster", LidarVendor::Ouster,
                   vendor_cloud<OusterPoint>([](float x, double, double t) {
                     return OusterPoint{x, 0.0f, 0.0f, 100.0f, static_cast<std::uint32_t>(std::llround(t * 1e9))};
                   })},
        VendorCase{"robosense", LidarVendor::Robosense,
                   vendor_cloud<RobosensePoint>([](float x, double h, double t) {
                     return RobosensePoint{x, 0.0f, 0.0f, std::uint8_t{100}, h + t};
                   })}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TovaraTest, CloudsThatFailOrAreFilteredOutAreLoggedAndCostOnlyThemselves) {
  Tovara& tovara = start(settings_with(1));
  PointCloudMessage unreadable = ouster_cloud(kH);
  unreadable.fields.erase(unreadable.fields.begin());  // no "x"
  std::string decoder_text;
  try {
    (void)decode_and_filter_cloud<LidarVendor::Ouster>(unreadable, settings_with(1));
  } catch (const CloudDecodeError& error) {
    decoder_text = error.what();
  }
  ASSERT_FALSE(decoder_text.empty());

  PointCloudMessage timeless =
      ouster_message({{1.0f, 0.0f, 0.0f, 100.0f, 0u}, {2.0f, 0.0f, 0.0f, 100.0f, 0u}});

  tovara.add_pointcloud(unreadable);
  tovara.add_pointcloud(timeless);
  const std::uint64_t good = tovara.add_pointcloud(ouster_cloud(kH));
  EXPECT_EQ(frame().scan_id, good);  // the scan numbers of the lost clouds leave a gap
  EXPECT_EQ(count_records(capture_, Level::Error, "Error processing pointcloud: " + decoder_text), 1u);
  EXPECT_EQ(count_records(capture_, Level::Warn, "Pointcloud of scan " + std::to_string(good - 1) + " stamped 1700000000.250 s "
                                                 "dropped: the times of its 2 points span 0 s"),
            1u);
}

// A Mid-360 stamped at the end of its scans: the points before the stamp are taken at 0, and
// the short span they leave is told with that cause, not as times in another unit.
TEST_F(TovaraTest, TimesBeforeTheStampAreToldAsSuch) {
  Tovara& tovara = start(settings_with(5, LidarVendor::LivoxMid360));
  const auto stamped_at_end = vendor_cloud<LivoxMid360Point>([](float x, double h, double t) {
    return LivoxMid360Point{x, 0.0f, 0.0f, 100.0f, (h + (t < 0.125 ? t - 0.125 : 1e-6)) * 1e9};
  });
  const std::uint64_t first = tovara.add_pointcloud(stamped_at_end(kH));
  tovara.add_pointcloud(stamped_at_end(kH + 0.1));
  EXPECT_EQ(frame().scan_id, first);
  frame();
  EXPECT_EQ(count_records(capture_, Level::Warn, "Pointcloud of scan " + std::to_string(first) + " stamped 100.000 s: 2 "
                                                 "of its 3 points have times before its header stamp (from -0.125 s), "
                                                 "taken as 0: is the header stamp the scan's end?"),
            1u);
  for (const auto& record : capture_.records(Level::Warn, "tovara")) {
    EXPECT_EQ(record.message.find("another unit"), std::string::npos) << record.message;
  }
}

TEST_F(TovaraTest, DroppingTheFrontEndStillDeliversTheCloudsAlreadyQueued) {
  Tovara& tovara = start(settings_with(5));
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(tovara.add_pointcloud(ouster_cloud(kH + i)));
  front_end_.reset();
  for (const std::uint64_t id : ids) EXPECT_EQ(frame().scan_id, id);
  EXPECT_TRUE(closes_within(*frames_));
  EXPECT_TRUE(capture_.records(Level::Error, "tovara").empty());
}

TEST_F(TovaraTest, DroppingTheFrontEndWhileTheWorkerWaitsForImuEndsIt) {
  Tovara& tovara = start(settings_with(0));
  tovara.add_pointcloud(ouster_cloud(kH));
  front_end_.reset();
  EXPECT_TRUE(closes_within(*frames_));
  // How a front end ends with a scan still waiting: no error.
  EXPECT_TRUE(capture_.records(Level::Error, "tovara").empty());
  EXPECT_EQ(count_records(capture_, Level::Info, "Imu receiver closed: receiving on a closed channel"), 1u);
}

TEST_F(TovaraTest, AWorkerWaitingForATokenEndsWhenTheTokenSendersGo) {
  Tovara& tovara = start(settings_with(0));
  imu_lead_in(kH);
  tovara.add_imu(imu_at(kH + 0.0625));
  tovara.add_imu(imu_at(kH + 0.25));
  tovara.add_pointcloud(ouster_cloud(kH));
  tovara.add_pointcloud(ouster_cloud(kH + 0.125));  // confirms the first one's stamp
  EXPECT_TRUE(stays_quiet(*frames_));
  ready_.reset();
  EXPECT_TRUE(closes_within(*frames_));
  EXPECT_EQ(count_records(capture_, Level::Info, "Could not wait for next sync"), 1u);
  EXPECT_TRUE(deskew_.calls().empty());
}

// The text of the ThreadsStopped that `intake` throws; empty when it throws none.
std::string refusal(const std::function<void()>& intake) {
  try {
    intake();
  } catch (const ThreadsStopped& e) {
    return e.what();
  }
  return {};
}

TEST_F(TovaraTest, AfterTheWorkerHasEndedIntakeIsRefusedWithoutALogLine) {
  Tovara& tovara = start(settings_with(0));
  ready_.reset();
  imu_lead_in(kH);
  tovara.add_imu(imu_at(kH + 0.0625));
  tovara.add_imu(imu_at(kH + 0.25));
  tovara.add_pointcloud(ouster_cloud(kH));
  tovara.add_pointcloud(ouster_cloud(kH + 0.125));  // confirms the first one's stamp
  ASSERT_TRUE(closes_within(*frames_));
  EXPECT_EQ(count_records(capture_, Level::Info, "Could not wait for next sync"), 1u);

  // An end without a failure: nothing to tell but that the threads have gone.
  const std::string ended = "the front end's threads have ended";
  EXPECT_EQ(refusal([&] { tovara.add_odom(odom_at(kH)); }), ended);
  EXPECT_EQ(refusal([&] { (void)tovara.add_imu(imu_at(kH + 1.0)); }), ended);
  // The filtering thread ends at the next cloud it cannot pass on; from then on clouds are
  // refused too.
  EXPECT_TRUE(eventually([&] { return refusal([&] { tovara.add_pointcloud(ouster_cloud(kH + 1.0)); }) == ended; }));
  EXPECT_TRUE(capture_.records(Level::Error, "tovara").empty());
}

TEST_F(TovaraTest, AThreadThatFailsStopsTheIntakeWithItsFailure) {
  Tovara& tovara = start(settings_with(0), [](auto&&...) -> ostrel_core::SpanReport { throw Error("the deskew failed"); });
  imu_lead_in(kH);
  tovara.add_imu(imu_at(kH + 0.0625));
  tovara.add_imu(imu_at(kH + 0.25));
  tovara.add_pointcloud(ouster_cloud(kH));
  tovara.add_pointcloud(ouster_cloud(kH + 0.125));  // confirms the first one's stamp
  ready_->send({});
  ASSERT_TRUE(closes_within(*frames_));
  ASSERT_TRUE(eventually([&] { return tovara.thread_failure()->failed(); }));

  const std::string failure = "the sync worker ended after an error: the deskew failed";
  EXPECT_EQ(tovara.thread_failure()->failure(), failure);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(refusal([&] { (void)tovara.add_imu(imu_at(kH + 1.0 + i)); }), failure);
    EXPECT_EQ(refusal([&] { tovara.add_odom(odom_at(kH + 1.0 + i)); }), failure);
    EXPECT_EQ(refusal([&] { tovara.add_pointcloud(ouster_cloud(kH + 1.0 + i)); }), failure);
  }
  // Told once, when the thread ended; the refusals add no line.
  EXPECT_EQ(capture_.records(Level::Error, "tovara").size(), 1u);
  EXPECT_EQ(count_records(capture_, Level::Error, "sync worker: the thread ends after an error: the deskew failed"),
            1u);
}

// ---- the intake's bound ------------------------------------------------------------------------

// IMU samples every 1/32 s up to `until`, then scans of 1/8 s from kH on: each ready as it
// arrives, none registered until a token comes.
void feed_ready_scans(Tovara& tovara, std::size_t scans) {
  for (double t = kH + 1.0 / 32.0; t <= kH + 0.125 * static_cast<double>(scans) + 0.0625; t += 1.0 / 32.0) {
    (void)tovara.add_imu(imu_at(t));
  }
  for (std::size_t i = 0; i < scans; ++i) tovara.add_pointcloud(ouster_cloud(kH + 0.125 * static_cast<double>(i)));
}

TEST_F(TovaraTest, DroppedCloudsAndScansWaitingForTheirSamplesHoldNoPlace) {
  Tovara& tovara = start(settings_with(0));
  PointCloudMessage timeless = ouster_message({{1.0f, 0.0f, 0.0f, 100.0f, 0u}, {2.0f, 0.0f, 0.0f, 100.0f, 0u}});
  tovara.add_pointcloud(timeless);
  for (int i = 0; i < 3; ++i) tovara.add_pointcloud(ouster_cloud(kH + 0.125 * i));
  EXPECT_TRUE(eventually([&] { return tovara.intake()->held() == 0; }));
}

// Ready as they arrive, scans hold their places from the feed until registration takes them,
// whether they wait in the queues or for a token.
TEST_F(TovaraTest, ScansWhoseSamplesAreInHoldTheirPlacesUntilRegistrationTakesThem) {
  Tovara& tovara = start(settings_with(0));
  feed_ready_scans(tovara, 3);
  EXPECT_EQ(tovara.intake()->held(), 3u);
  EXPECT_TRUE(stays_quiet(*frames_));
  EXPECT_EQ(tovara.intake()->held(), 3u);
  for (int i = 0; i < 3; ++i) {
    ready_->send({});
    frame();
  }
  EXPECT_TRUE(eventually([&] { return tovara.intake()->held() == 0; }));
}

class IntakeRelease;

struct Release {
  const char* name;
  void (*act)(IntakeRelease&);  // what ends the wait
  std::optional<std::string> failure;  // recorded by then
};

class IntakeRelease : public TovaraTest, public ::testing::WithParamInterface<Release> {
 public:
  void drop_front_end() { front_end_.reset(); }
  void send_token() { ready_->send({}); }
};

// A caller that waits for a place outside the front end (as the handle does, without its locks)
// is let go at once when the front end is dropped or one of its threads fails: nothing would
// make room any more.
TEST_P(IntakeRelease, ACallerWaitingForAPlaceIsLetGo) {
  Tovara& tovara = start(settings_with(0), [](auto&&...) -> ostrel_core::SpanReport { throw Error("the deskew failed"); });
  feed_ready_scans(tovara, kIntakeScans);
  ASSERT_TRUE(settles([&] { return tovara.intake()->held() == kIntakeScans; }));
  const std::shared_ptr<Room> intake = tovara.intake();
  std::future<Room::Outcome> waiter =
      std::async(std::launch::async, [intake] { return intake->take_within(std::chrono::milliseconds(kPatience)); });
  EXPECT_EQ(waiter.wait_for(kQuietPeriod), std::future_status::timeout);

  const std::shared_ptr<ThreadFailure> failure = tovara.thread_failure();
  GetParam().act(*this);
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiter.get(), Room::Outcome::Closed);
  EXPECT_EQ(failure->failure(), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(
    Intake, IntakeRelease,
    ::testing::Values(Release{"front_end_dropped", [](IntakeRelease& t) { t.drop_front_end(); }, std::nullopt},
                      // The token lets the failing deskew run.
                      Release{"thread_failed", [](IntakeRelease& t) { t.send_token(); },
                              "the sync worker ended after an error: the deskew failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TovaraCreate, AnUnreadableCalibrationFileFailsAndStartsNothing) {
  ScriptedDeskew deskew;
  auto [ready_tx, ready_rx] = channel<ReadyToken>();
  PreprocessingParameters settings = settings_with(0);
  settings.imu_calibration.parameter_file = "/nonexistent/imu_calibration.txt";
  EXPECT_THROW((void)Tovara::create(settings, std::move(ready_rx), deskew.callback()), Error);
  EXPECT_EQ(deskew.owners(), 1);                        // the callable was dropped
  EXPECT_THROW(ready_tx.send(ReadyToken{}), Error);       // and so was the token receiver
}

// What the AHRS step of the intake writes into each sample, against a filter stepped by hand
// with the same readings. The first step uses dt = 0, not the first sample's stamp.
struct AhrsModeCase {
  const char* name;
  MadgwickSetting mode;
  bool writes_orientation;
  bool writes_acceleration;
};

class AhrsModes : public TovaraTest, public ::testing::WithParamInterface<AhrsModeCase> {};

TEST_P(AhrsModes, WriteWhatTheModeSaysAndNothingElse) {
  const AhrsModeCase& c = GetParam();
  PreprocessingParameters settings = settings_with(0);
  settings.ahrs_method = c.mode;
  settings.gravity = kG;
  Tovara& tovara = start(settings);

  imu::ImuMadgwick reference{kG, ahrs::FusionAhrs{}};
  double previous = 0.0;
  for (int i = 0; i < 50; ++i) {
    const double t = 1.7e9 + 0.01 * i;
    ImuMessage sample = imu_at(t, {0.1, -0.2, 0.3}, {0.5, 0.2, kG});
    sample.orientation = {0.0, 0.0, 0.0, 1.0};
    const std::optional<ImuMessage> queued = tovara.add_imu(sample);
    ASSERT_TRUE(queued.has_value());
    const double dt = i == 0 ? 0.0 : t - previous;
    previous = t;
    reference.update_no_magnetometer_ros(sample.angular_velocity, sample.linear_acceleration,
                                         static_cast<float>(dt));

    const ahrs::FusionQuaternion q = reference.ahrs.quaternion();
    const std::array<double, 4> ahrs_orientation{q.w, q.x, q.y, q.z};
    EXPECT_EQ(queued->orientation, c.writes_orientation ? ahrs_orientation : sample.orientation) << i;
    EXPECT_EQ(queued->linear_acceleration,
              c.writes_acceleration ? reference.get_linear_acceleration_ros() : sample.linear_acceleration)
        << i;
    EXPECT_EQ(queued->angular_velocity, sample.angular_velocity);
    EXPECT_EQ(queued->stamp_sec, sample.stamp_sec);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tovara, AhrsModes,
    ::testing::Values(AhrsModeCase{"create_orientation_only", MadgwickSetting::CreateOrientationOnly, true, false},
                      AhrsModeCase{"filter_acceleration_only", MadgwickSetting::FilterAccelerationOnly, false, true},
                      AhrsModeCase{"filter_acceleration_and_create_orientation",
                                   MadgwickSetting::FilterAccelerationAndCreateOrientation, true, true},
                      AhrsModeCase{"disable", MadgwickSetting::Disable, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TovaraTest, AtRestTheFilteredAccelerationSettlesNearZero) {
  PreprocessingParameters settings = settings_with(0);
  settings.ahrs_method = MadgwickSetting::FilterAccelerationOnly;
  Tovara& tovara = start(settings);
  std::optional<ImuMessage> last;
  for (int i = 0; i < 400; ++i) last = tovara.add_imu(imu_at(10.0 + 0.01 * i, {0.0, 0.0, 0.0}, {0.0, 0.0, 9.81}));
  ASSERT_TRUE(last.has_value());
  for (const double a : last->linear_acceleration) EXPECT_NEAR(a, 0.0, 0.01);
}

TEST_F(TovaraTest, GyroscopeWarmUpHoldsBackItsSamplesButAdvancesTheStamp) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("tovara_test_imu_calibration_" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(file);
    out << "SM = [1, 0, 0, 0, 1, 0, 0, 0, 1, ]\nbias = [0.5, 0, 0, ]\n";
  }
  PreprocessingParameters settings = settings_with(0);
  settings.ahrs_method = MadgwickSetting::CreateOrientationOnly;
  settings.imu_calibration = {file.string(), 3, true};
  Tovara& tovara = start(settings);
  std::filesystem::remove(file);

  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(tovara.add_imu(imu_at(kH + 0.0625 * i, {0.0, 0.0, 0.25}, {0.0, 0.0, kG})).has_value());
  }
  const ImuMessage sample = imu_at(kH + 0.25, {0.0, 0.0, 0.75}, {1.0, 0.0, kG});
  const std::optional<ImuMessage> queued = tovara.add_imu(sample);
  ASSERT_TRUE(queued.has_value());

  // One AHRS step over the time since the last warm-up sample, with the calibrated readings:
  // gyroscope bias 0.25 (the warm-up mean), acceleration less the file's bias.
  imu::ImuMadgwick reference{kG, ahrs::FusionAhrs{}};
  reference.update_no_magnetometer_ros({0.0, 0.0, 0.5}, {0.5, 0.0, kG}, 0.125f);
  const ahrs::FusionQuaternion q = reference.ahrs.quaternion();
  EXPECT_EQ(queued->orientation, (std::array<double, 4>{q.w, q.x, q.y, q.z}));
  // The sample itself keeps its own readings.
  EXPECT_EQ(queued->angular_velocity, sample.angular_velocity);
  EXPECT_EQ(queued->linear_acceleration, sample.linear_acceleration);

  // Only the sample after the warm-up reaches the sync worker: it starts the IMU stream with the
  // samples after it.
  for (const ImuMessage& later : imu_run(kH + 0.5, kImuLeadInSamples - 1, kImuLeadInStep)) tovara.add_imu(later);
  tovara.add_pointcloud(ouster_cloud(kH + 0.125));
  tovara.add_pointcloud(ouster_cloud(kH + 0.25));  // confirms the first one's stamp
  ready_->send(ReadyToken{});
  frame();
  const auto calls = deskew_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(stamps_us(calls[0].imu), (std::vector<long long>{us(kH + 0.25)}));
}

TEST_F(TovaraTest, ANonFiniteImuSampleIsSkippedWithoutHarmingTheAhrsState) {
  PreprocessingParameters settings = settings_with(0);
  settings.ahrs_method = MadgwickSetting::FilterAccelerationAndCreateOrientation;
  Tovara& tovara = start(settings);
  imu_lead_in(kH);
  ASSERT_TRUE(tovara.add_imu(imu_at(kH, {0.0, 0.0, 0.1})).has_value());
  EXPECT_FALSE(tovara.add_imu(imu_at(kH + 0.0625, {std::nan(""), 0.0, 0.0})).has_value());
  EXPECT_FALSE(tovara.add_imu(imu_at(kH + 0.0625, {0.0, 0.0, 0.0}, {0.0, INFINITY, kG})).has_value());
  const std::optional<ImuMessage> next = tovara.add_imu(imu_at(kH + 0.125, {0.0, 0.0, 0.1}));
  ASSERT_TRUE(next.has_value());
  for (const double v : next->orientation) EXPECT_TRUE(std::isfinite(v));
  for (const double v : next->linear_acceleration) EXPECT_TRUE(std::isfinite(v));
  EXPECT_LE(count_records(capture_, Level::Warn, "IMU msg with non-finite readings, skipped."), 1u);

  // The skipped samples never reach the sync worker.
  tovara.add_imu(imu_at(kH + 0.25));
  tovara.add_pointcloud(ouster_cloud(kH));
  tovara.add_pointcloud(ouster_cloud(kH + 0.125));  // confirms the first one's stamp
  ready_->send(ReadyToken{});
  frame();
  EXPECT_EQ(stamps_us(deskew_.calls().at(0).imu), (std::vector<long long>{us(kH), us(kH + 0.125)}));
}

}  // namespace
}  // namespace tovara
