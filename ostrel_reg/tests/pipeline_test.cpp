/*
 * Tests of the registration pipeline driven by a scripted motion through a box room. A fixture
 * builds each scan the way the sync worker would: the first scans as insert-only frames, later
 * ones as regular frames deskewed through the pipeline's undistort callable with the IMU samples
 * of their span, carrying the span's end from one call to the next. The tests check the odometry
 * output against the scripted truth, the ready tokens sent through a channel, and the creation,
 * sharing and release of the map across pipelines. They also cover the poisoned state lock after a
 * failed insertion and the refusal of bad settings.
 */
#include "ostrel_reg/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_core/channel.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/rotation.hpp"
#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_metal/add_to_map.hpp"
#include "ostrel_metal/buffer.hpp"
#include "ostrel_metal/device_faults.hpp"
#include "ostrel_metal/map.hpp"
#include "pipeline_support.hpp"

namespace ostrel_reg::pipeline {
namespace {

using namespace ostrel_reg::testing;
using ostrel_core::PointXYZIT;
using ostrel_metal::compute::DeviceFault;
using ostrel_metal::compute::ScopedDeviceFault;
using registration::ReadyToken;

// Runs the action and returns the message of a BrokenInvariant it throws, or an empty string when
// it returns normally; any other exception reaches the test.
template <typename Action>
std::string broken_invariant_of(Action&& action) {
  try {
    action();
  } catch (const ostrel_core::BrokenInvariant& e) {
    return e.what();
  }
  return "";
}

// Same as above for ostrel_core::Error, so a test can compare the exact message of a refused
// construction or call.
template <typename Action>
std::string error_of(Action&& action) {
  try {
    action();
  } catch (const ostrel_core::Error& e) {
    return e.what();
  }
  return "";
}

// Feeds one IMU batch to the pipeline's init callback under its lock and drops the callback's bool
// result; tests that need that result call the callback themselves.
void initialise(const Pipeline& pipeline, const std::vector<ostrel_core::ImuMessage>& batch) {
  const ImuInitCallback callback = pipeline.build_init_callback();
  auto function = callback->lock();
  (*function)(batch);
}

class PipelineTest : public ::testing::Test {
 protected:
  // Pipelines reuse a map that already exists, so clearing it before and after each test keeps one
  // test's voxels and capacity out of the next.
  void SetUp() override { ostrel_metal::cleanup_map(); }
  void TearDown() override { ostrel_metal::cleanup_map(); }

  // Drains every token queued since the last call and returns how many there were; an expectation
  // of 1 thus means exactly one token for the frame just registered.
  std::size_t tokens_sent() {
    std::size_t count = 0;
    while (tokens_.second.try_recv().has_item()) ++count;
    return count;
  }

  // What the sync worker does for one scan: an insert-only frame as captured, or a regular
  // frame whose span's IMU samples deskew it through the pipeline's callable.
  tovara::ProcessedCloud frame(const Pipeline& pipeline, int k, bool with_full_resolution) {
    const double h = scan_header(k);
    // Scans are 25 ticks apart, and each covers kScanLast seconds from its header, seen from the
    // scripted pose.
    const std::vector<PointXYZIT> captured = motion_.scan(h, kScanLast);
    tovara::ProcessedCloud frame;
    frame.frame_id = "lidar";
    // The offset of 1000 lets the output's scan_id be matched to the frame index k.
    frame.scan_id = static_cast<std::uint64_t>(1000 + k);
    // Every other sample for registration, all of them at full resolution.
    for (std::size_t i = 0; i < captured.size(); i += 2) frame.points.push_back(captured[i]);
    if (with_full_resolution) frame.full_resolution_points = captured;
    // Insert-only frames leave the fixture's span untouched and carry no IMU stamp, since no
    // deskewing is done for them.
    if (k < kInsertOnlyScans) {
      frame.insert_only = true;
      return frame;
    }
    const double end = h + kScanLast;
    // The first regular span starts at its own header; every later one starts where the previous
    // span ended, so IMU coverage has no gap between scans.
    const double start = previous_span_end_ > 0.0 ? previous_span_end_ : h;
    std::vector<ostrel_core::ImuMessage> imu;
    // One sample per tick from the rounded start up to and including the end, so the last sample's
    // stamp is the span's end whenever that end falls on a tick.
    for (long tick = std::lround(start / kTick); tick_time(tick) <= end; ++tick)
      imu.push_back(motion_.imu(tick_time(tick)));
    // The fourth argument is true only for the first span, while previous_span_end_ is still 0;
    // both point lists are deskewed in place.
    pipeline.build_undistort()(imu, {}, start, previous_span_end_ <= 0.0, h, kScanLast, frame.points,
                               frame.full_resolution_points);
    previous_span_end_ = end;
    // The frame takes its stamp and angular velocity from the span's last sample, which the
    // convergence test compares with the output.
    frame.timestamp_sec = imu.back().stamp_sec;
    frame.timestamp_nanosec = imu.back().stamp_nanosec;
    frame.angular_velocity = imu.back().angular_velocity;
    return frame;
  }

  const ostrel_core::LioConfig config_ = scripted_config();
  const ScriptedMotion motion_ = scripted_motion();
  // The sender half is handed to each registration; the receiver half is read only by tokens_sent.
  std::pair<registration::ReadySender, ostrel_core::Receiver<ReadyToken>> tokens_ = ostrel_core::channel<ReadyToken>();
  // Zero means no regular frame has been built yet in this test.
  double previous_span_end_ = 0.0;
};

TEST_F(PipelineTest, ScriptedRunConvergesAndReportsEveryRegularFrame) {
  Pipeline pipeline(config_);
  initialise(pipeline, initial_window(motion_));
  {
    // Start the estimate off the truth: the first regular frame must pull it back.
    auto state = pipeline.lock_state();
    // A few centimetres and 0.01 rad of yaw off the truth, so the first regular frame must correct
    // the estimate.
    state->iekf().state.pos += Eigen::Vector3d(0.05, -0.04, 0.03);
    state->iekf().state.rot = from_eigen(yaw(0.01));
  }

  // At rest, every insert-only scan covers the voxels of the first.
  std::vector<std::array<float, 3>> voxels;
  // Insert-only frames give no output and no token, but each adds to the map; with the lidar at
  // rest, the voxel count stays that of the first scan.
  for (int k = 0; k < kInsertOnlyScans; ++k) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(pipeline.register_processed_cloud(frame(pipeline, k, true), &tokens_.first).has_value());
    EXPECT_EQ(tokens_sent(), 0u);
    EXPECT_GT(ostrel_metal::get_map_size(), 0u);
    if (k == 0) voxels = ostrel_metal::get_map();
    EXPECT_EQ(ostrel_metal::get_map().size(), voxels.size());
  }

  for (int k = kInsertOnlyScans; k < kInsertOnlyScans + 8; ++k) {
    SCOPED_TRACE(k);
    // Odd frames carry full-resolution points, and the output must return those; even frames must
    // return the registration subset.
    const bool with_full_resolution = k % 2 == 1;
    tovara::ProcessedCloud processed = frame(pipeline, k, with_full_resolution);
    const std::vector<PointXYZIT> expected_points =
        with_full_resolution ? *processed.full_resolution_points : processed.points;
    const std::optional<OdometryOutput> output =
        pipeline.register_processed_cloud(std::move(processed), &tokens_.first);
    ASSERT_TRUE(output.has_value());
    // Exactly one token per regular frame.
    EXPECT_EQ(tokens_sent(), 1u);

    // The span ends with an IMU sample: the filter, the result's stamp and the truth agree.
    const double end = scan_header(k) + kScanLast;
    const ostrel_core::ImuMessage last = motion_.imu(end);
    EXPECT_EQ(output->timestamp_sec, last.stamp_sec);
    EXPECT_EQ(output->timestamp_nanosec, last.stamp_nanosec);
    EXPECT_EQ(output->angular_velocity, last.angular_velocity);
    EXPECT_EQ(output->frame_id, "lidar");
    EXPECT_EQ(output->scan_id, static_cast<std::uint64_t>(1000 + k));
    EXPECT_EQ(output->points, expected_points);

    const Eigen::Isometry3d truth = motion_.pose(end);
    const Eigen::Isometry3d lidar = isometry_of(output->pose);
    // 2 mm in position and 1e-3 rad in attitude after a start several centimetres off.
    EXPECT_LT((lidar.translation() - truth.translation()).norm(), 2e-3);
    EXPECT_LT(angle_between(lidar.linear(), truth.linear()), 1e-3);
    EXPECT_NEAR(ostrel_core::rotation::norm(ostrel_core::rotation::Quaternion::from_xyzw(output->pose.rotation)), 1.0,
                1e-12);
    const Eigen::Vector3d velocity(output->linear_velocity[0], output->linear_velocity[1], output->linear_velocity[2]);
    // Velocity within 5 cm/s of the scripted velocity at the span's end.
    EXPECT_LT((velocity - motion_.velocity(end)).norm(), 0.05);
    EXPECT_TRUE(is_symmetric_and_finite(output->pose_covariance));
    EXPECT_TRUE(is_symmetric_and_finite(output->twist_covariance));

    // Deskewed to the scan's end: placed with the true pose, every point lies on the room.
    double worst = 0.0;
    // Each output point is placed in the world with the true end pose; a worst distance from the
    // room under 5 mm shows that deskewing reached the scan's end.
    for (const PointXYZIT& p : output->points)
      worst = std::max(worst, distance_to_room(truth * Eigen::Vector3d(p.x, p.y, p.z)));
    EXPECT_LT(worst, 5e-3);
  }
}

TEST_F(PipelineTest, TokenGoesOutBeforeTheInsertionAndAFailureThereLeavesTheStateBroken) {
  Pipeline pipeline(config_);
  initialise(pipeline, initial_window(motion_));
  // A regular frame on an empty map goes straight to its insertion, which the device refuses.
  {
    // The fault is scoped to this block, so later failures come from the poisoned state, not from
    // the device.
    const ScopedDeviceFault refuse(DeviceFault::NoCommandBuffer);
    EXPECT_THROW(pipeline.register_processed_cloud(frame(pipeline, kInsertOnlyScans, false), &tokens_.first),
                 ostrel_core::Error);
  }
  // The token has already gone out although the insertion failed, and the map stays empty.
  EXPECT_EQ(tokens_sent(), 1u);
  EXPECT_EQ(ostrel_metal::get_map_size(), 0u);

  // Every way into the registration state now ends its thread as a broken invariant.
  std::vector<PointXYZIT> points{xyzit({1, 2, 3})};
  std::optional<std::vector<PointXYZIT>> no_full_points;
  const std::vector<ostrel_core::ImuMessage> imu{motion_.imu(200.0)};
  // Each entry reaches the registration state by a different route; every one must throw a
  // BrokenInvariant whose message contains "poisoned".
  const std::vector<std::function<void()>> lock_sites{
      [&] { pipeline.register_processed_cloud(frame(pipeline, 0, false), &tokens_.first); },
      [&] { pipeline.build_undistort()(imu, {}, 200.0, false, 200.0, 0.05, points, no_full_points); },
      [&] { initialise(pipeline, initial_window(motion_)); },
      [&] { pipeline.set_base_to_lidar({}); },
      [&] { (void)pipeline.lock_state(); },
  };
  for (std::size_t i = 0; i < lock_sites.size(); ++i) {
    EXPECT_NE(broken_invariant_of(lock_sites[i]).find("poisoned"), std::string::npos) << "lock site " << i;
  }
}

TEST_F(PipelineTest, FrameBeforeTheImuInitialisationGivesNoPoseAndStaysOutOfTheMap) {
  Pipeline pipeline(config_);
  // Insert-only frame 0 is inserted even though the filter has not been initialised.
  EXPECT_FALSE(pipeline.register_processed_cloud(frame(pipeline, 0, false), &tokens_.first).has_value());
  const std::vector<std::array<float, 3>> voxels = ostrel_metal::get_map();
  ASSERT_FALSE(voxels.empty());

  // The filter has no pose yet: the frame is neither answered nor inserted, and still paces.
  EXPECT_FALSE(pipeline.register_processed_cloud(frame(pipeline, kInsertOnlyScans, false), &tokens_.first));
  // The regular frame still sends one token, which keeps the sync worker pacing although no pose
  // is produced.
  EXPECT_EQ(tokens_sent(), 1u);
  EXPECT_EQ(ostrel_metal::get_map(), voxels);

  const ImuInitCallback callback = pipeline.build_init_callback();
  // An empty batch does not initialise; the full window does, and the next regular frame then
  // yields a pose.
  EXPECT_FALSE((*callback->lock())(std::vector<ostrel_core::ImuMessage>{}));
  EXPECT_TRUE((*callback->lock())(initial_window(motion_)));
  // This frame's span starts at the end of the unanswered frame's span, because the fixture kept
  // it.
  EXPECT_TRUE(pipeline.register_processed_cloud(frame(pipeline, kInsertOnlyScans + 1, false), &tokens_.first));
}

TEST_F(PipelineTest, RegularFrameWithoutTokenSenderIsABrokenInvariant) {
  Pipeline pipeline(config_);
  initialise(pipeline, initial_window(motion_));
  // A regular frame must have a token sender; null is refused with this exact message.
  EXPECT_EQ(broken_invariant_of(
                [&] { pipeline.register_processed_cloud(frame(pipeline, kInsertOnlyScans, false), nullptr); }),
            "we need ready_for_next!");
}

TEST_F(PipelineTest, MachineWithoutDeviceHasNoPipeline) {
  {
    const ScopedDeviceFault no_device(DeviceFault::NoDevice);
    EXPECT_EQ(error_of([&] { Pipeline pipeline(config_); }), "No Metal device found");
  }
  // A failed construction leaves no map behind.
  EXPECT_FALSE(ostrel_metal::has_map());
}

TEST_F(PipelineTest, FirstPipelineCreatesTheMapAndRefusesBadMapSettings) {
  ostrel_core::LioConfig no_capacity = config_;
  no_capacity.node.map_capacity = 0;
  // A zero capacity is refused before any map is created.
  EXPECT_EQ(error_of([&] { Pipeline pipeline(no_capacity); }), "capacity must be > 0");
  EXPECT_FALSE(ostrel_metal::has_map());

  Pipeline pipeline(config_);
  EXPECT_TRUE(ostrel_metal::has_map());
  EXPECT_EQ(ostrel_metal::get_map_size(), 0u);
}

TEST_F(PipelineTest, LaterPipelineSharesTheExistingMapAndItsVoxels) {
  Pipeline first(config_);
  // Inserts a scan taken at the scripted start, with the lidar at its configured height of 1.5 m,
  // straight into the map through the first pipeline's stream.
  ostrel_metal::add_to_map(first.stream(),
                           ostrel_metal::buffer::MetalBuffer::from_cloud(first.stream(), motion_.scan(0, 0)),
                           {0, 0, 1.5}, {});
  const std::vector<std::array<float, 3>> voxels = ostrel_metal::get_map();
  ASSERT_FALSE(voxels.empty());

  ostrel_core::LioConfig other = config_;
  other.node.map_capacity = 1 << 10;
  other.node.map_resolution = 2.0;
  // A later pipeline with a different capacity and resolution adopts the existing map unchanged.
  Pipeline second(other);
  EXPECT_EQ(ostrel_metal::get_map(), voxels);

  // Settings that could not build a map are refused also when a map exists already.
  other.node.map_capacity = 0;
  EXPECT_EQ(error_of([&] { Pipeline refused(other); }), "capacity must be > 0");
  // Just over 2^30 exceeds the largest accepted capacity.
  other.node.map_capacity = (std::size_t{1} << 30) + 1;
  EXPECT_NE(error_of([&] { Pipeline refused(other); }).find("capacity must be at most"), std::string::npos);
  other.node.map_capacity = 1 << 10;
  other.node.map_update_sensitivity = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(error_of([&] { Pipeline refused(other); }).find("sensitivity"), std::string::npos);
  // Refused constructions leave the shared map's voxels as they were.
  EXPECT_EQ(ostrel_metal::get_map(), voxels);
}

TEST_F(PipelineTest, MapLivesWhilePipelinesShareItAndTheNextPipelineBuildsItsOwn) {
  const std::vector<PointXYZIT> scan = motion_.scan(0, 0);
  const auto insert = [&](const ostrel_metal::stream::Stream& stream) {
    ostrel_metal::add_to_map(stream, ostrel_metal::buffer::MetalBuffer::from_cloud(stream, scan), {0, 0, 1.5}, {});
  };

  std::optional<Pipeline> first(std::in_place, config_);
  insert(first->stream());
  const std::vector<std::array<float, 3>> voxels = ostrel_metal::get_map();
  ASSERT_FALSE(voxels.empty());
  // A second pipeline, moved as the processing thread's state is, keeps the map after the
  // first is dropped.
  std::optional<Pipeline> second(std::in_place, config_);
  // Moving the pipeline carries its share of the map, so the map survives both the moved-from and
  // the first pipeline being dropped.
  std::optional<Pipeline> moved(std::in_place, std::move(*second));
  second.reset();
  first.reset();
  EXPECT_EQ(ostrel_metal::get_map(), voxels);
  moved.reset();
  // Once the last holder is gone the map is released.
  EXPECT_FALSE(ostrel_metal::has_map());

  // The next pipeline starts on an empty map built from its own settings, not the first's.
  ostrel_core::LioConfig other = config_;
  other.node.map_capacity = 1000;
  other.node.map_resolution = 2.0;
  const std::size_t memory_before = ostrel_metal::get_used_memory();
  std::optional<Pipeline> next(std::in_place, other);
  EXPECT_EQ(ostrel_metal::get_map_size(), 0u);
  // The growth in used memory must match this exact byte count for a capacity of 1000; changing
  // how the map allocates means updating it.
  EXPECT_EQ(ostrel_metal::get_used_memory() - memory_before, 8u * 2048 + 116u * 1024 + 56);
  insert(next->stream());
  const std::vector<std::array<float, 3>> next_voxels = ostrel_metal::get_map();
  next.reset();

  const ostrel_metal::stream::Stream stream;
  // A reference map built directly with the same capacity, resolution and sensitivity; the same
  // scan must give the same voxels as the pipeline's map.
  ostrel_metal::init_map(stream, 1000, false, 2.0f, other.node.map_update_sensitivity, 0.0f);
  insert(stream);
  EXPECT_EQ(next_voxels, ostrel_metal::get_map());
  // At resolution 2.0 the voxels differ from those of the first map, built at 0.5, so the new
  // pipeline really used its own settings.
  EXPECT_NE(next_voxels, voxels);
}

TEST_F(PipelineTest, ExtrinsicIsTheNearestRotation) {
  struct Case {
    const char* name;
    Eigen::Matrix3d matrix;
    Eigen::Matrix3d rotation;
  };
  // The skewed case adds 2e-3 off the diagonal and stretches z by 0.1 %, so it is not a rotation
  // and must be projected to the quarter turn.
  const Eigen::Matrix3d quarter_turn = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  Eigen::Matrix3d skewed = quarter_turn;
  skewed(0, 1) += 2e-3;
  skewed(2, 2) = 1.001;
  const Case cases[] = {
      {"slightly off a quarter turn", skewed, quarter_turn},
      {"half turn", Eigen::Vector3d(-1, -1, 1).asDiagonal(), Eigen::Vector3d(-1, -1, 1).asDiagonal()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so every case's pipeline builds its map from its own configuration.
    ostrel_metal::cleanup_map();
    ostrel_core::LioConfig config = config_;
    config.estimator.lidar_to_imu_rotation = c.matrix;
    config.estimator.lidar_to_imu_translation = {0.1, -0.2, 0.3};
    const Pipeline pipeline(config);
    const auto q = ostrel_core::rotation::Quaternion::from_xyzw(pipeline.lidar_to_imu().rotation);
    EXPECT_NEAR(ostrel_core::rotation::norm(q), 1.0, 1e-12);
    EXPECT_LT(angle_between(ostrel_core::rotation::rotation_matrix(q), c.rotation), 1e-3);
    // The translation passes through unchanged.
    EXPECT_EQ(pipeline.lidar_to_imu().translation, (std::array<double, 3>{0.1, -0.2, 0.3}));
  }
}

TEST_F(PipelineTest, BaseToLidarReachesTheConfigurationAndTheStateButNotTheLidarPose) {
  Pipeline pipeline(config_);
  initialise(pipeline, initial_window(motion_));
  // An insert-only frame first gives the regular frame a map to register against.
  pipeline.register_processed_cloud(frame(pipeline, 0, false), &tokens_.first);
  const std::optional<OdometryOutput> before =
      pipeline.register_processed_cloud(frame(pipeline, kInsertOnlyScans, false), &tokens_.first);
  ASSERT_TRUE(before.has_value());

  const ostrel_core::RigidPose moved = rigid_pose(yaw(0.3), {0.5, 0.0, 1.0});
  pipeline.set_base_to_lidar(moved);
  EXPECT_EQ(pipeline.config().node.base_to_lidar, moved);
  const auto state = pipeline.lock_state();
  EXPECT_EQ(state->base_to_lidar(), moved);
  EXPECT_EQ(state->iekf().base_to_lidar, moved);
  // The filter itself does not move.
  EXPECT_LT((isometry_of(before->pose).translation() -
             (state->iekf().state.pos +
              ostrel_core::rotation::rotation_matrix(state->iekf().state.rot) * state->iekf().state.lidar_imu_trans))
                .norm(),
            1e-9);
}

TEST_F(PipelineTest, FrontEndStartsForEveryVendorAndPassesItsErrorsOn) {
  using ostrel_core::LidarVendor;
  for (const LidarVendor vendor : {LidarVendor::Velodyne, LidarVendor::Livox, LidarVendor::LivoxMid360,
                                   LidarVendor::Ouster, LidarVendor::Robosense}) {
    SCOPED_TRACE(static_cast<int>(vendor));
    ostrel_core::LioConfig config = config_;
    config.preprocessing.lidar_vendor = vendor;
    const Pipeline pipeline(config);
    FrontEnd front_end = pipeline.create_tovara(ostrel_core::channel<ReadyToken>().second);
    // The front end's frame channel is open and its tovara gives out no further frame receiver.
    EXPECT_TRUE(front_end.frames.is_open());
    EXPECT_FALSE(front_end.tovara.take_frame_receiver().has_value());
  }

  ostrel_core::LioConfig missing_calibration = config_;
  // A path to a calibration file that does not exist.
  missing_calibration.preprocessing.imu_calibration.parameter_file = "/nonexistent/ostrel/imu_calibration.txt";
  const Pipeline pipeline(missing_calibration);
  // Construction succeeds with that path; only starting the front end fails, and its error is
  // passed on with a non-empty message.
  EXPECT_NE(error_of([&] { pipeline.create_tovara(ostrel_core::channel<ReadyToken>().second); }), "");
}

}  // namespace
}  // namespace ostrel_reg::pipeline
