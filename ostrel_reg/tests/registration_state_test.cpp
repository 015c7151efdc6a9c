#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_metal/add_to_map.hpp"
#include "ostrel_metal/buffer.hpp"
#include "ostrel_metal/map.hpp"
#include "ostrel_metal/stream.hpp"
#include "ostrel_reg/registration/registration_state.hpp"
#include "registration/plane_capacity.hpp"
#include "scripted_motion.hpp"
#include "scripted_room.hpp"
#include "test_support.hpp"

namespace ostrel_reg::registration {
namespace {

using namespace ostrel_reg::testing;
using ostrel_core::PointXYZIT;
using ostrel_core::RigidPose;
using ostrel_metal::buffer::MetalBuffer;
namespace log = ostrel_core::log;

constexpr float kResolution = 0.5f;

TEST(PlaneCapacity, SeventyPercentHeadroomInSinglePrecision) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 2}, {3, 6}, {100, 170}, {1200, 2040}, {2100, 3570}};
  for (const auto& [n, c] : cases) EXPECT_EQ(plane_capacity(n), c) << "n = " << n;
}

Eigen::Isometry3d isometry_of(const RigidPose& pose) {
  const auto& q = pose.rotation;
  const auto& t = pose.translation;
  return isometry(Eigen::Quaterniond(q[3], q[0], q[1], q[2]), {t[0], t[1], t[2]});
}

double angle_between(const Eigen::Isometry3d& a, const Eigen::Isometry3d& b) {
  return Eigen::AngleAxisd(a.linear().transpose() * b.linear()).angle();
}

class RegistrationStateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_map(); }
  void TearDown() override { ostrel_metal::cleanup_map(); }

  void reset_map() {
    ostrel_metal::cleanup_map();
    ostrel_metal::init_map(stream_, 1 << 16, false, kResolution, 10.0f, 0.0f);
  }

  static RegistrationSettings settings(const RigidPose& base_to_lidar = {}, const RigidPose& lidar_to_imu = {}) {
    RegistrationSettings s;
    s.estimator.acc_covariance = Eigen::Vector3d::Constant(0.1);
    s.estimator.gyro_covariance = Eigen::Vector3d::Constant(0.1);
    s.lidar_to_imu = lidar_to_imu;
    s.base_to_lidar = base_to_lidar;
    s.map_capacity = 1 << 16;
    s.map_resolution = kResolution;
    return s;
  }

  // A state aligned at rest: the base at the world origin, level.
  static RegistrationState aligned_state(const RegistrationSettings& s) {
    RegistrationState state(s);
    const std::vector<ostrel_core::ImuMessage> batch{imu_sample(0.0, Eigen::Vector3d::Zero(), {0, 0, 9.81}),
                                                     imu_sample(0.01, Eigen::Vector3d::Zero(), {0, 0, 9.81})};
    EXPECT_TRUE(state.init_imu_ekf(batch).has_value());
    return state;
  }

  CloudStorage on_gpu(const std::vector<PointXYZIT>& points) const {
    return {CloudStorage::Metal{MetalBuffer::from_cloud(stream_, points)}};
  }

  RegistrationResult insert_only(RegistrationState& state, const std::vector<PointXYZIT>& points) {
    return state.register_and_map(true, {}, on_gpu(points), &sender_, 0.0, timer_, stream_);
  }

  // The deskew of the next scan: what it found of the span goes with the scan to `regular`.
  void deskew(RegistrationState& state, std::span<const ostrel_core::ImuMessage> imu,
              std::span<const ostrel_core::OdometryMessage> odom, double constraint_std, double t0, double t1,
              double t2, std::span<PointXYZIT> points) {
    span_ = state.undistort(imu, odom, constraint_std, t0, t1, t2, ostrel_core::kinematic::Full3D{}, points);
  }

  RegistrationResult regular(RegistrationState& state, const std::vector<PointXYZIT>& points, double time = 1.0) {
    return state.register_and_map(false, std::exchange(span_, {}), on_gpu(points), &sender_, time, timer_, stream_);
  }

  std::size_t tokens_sent() {
    std::size_t count = 0;
    while (receiver_.try_recv().has_item()) ++count;
    return count;
  }

  // The GPU map holds exactly what inserting each scan at its pose into an empty map gives.
  void expect_map_of(const std::vector<std::pair<std::vector<PointXYZIT>, RigidPose>>& insertions) {
    const std::vector<std::array<float, 3>> actual = ostrel_metal::get_map();
    reset_map();
    for (const auto& [points, pose] : insertions) {
      const ostrel_core::rotation::Quaternion q = ostrel_core::rotation::Quaternion::from_xyzw(pose.rotation);
      ostrel_metal::add_to_map(stream_, MetalBuffer::from_cloud(stream_, points), pose.translation,
                               {q.w, q.x, q.y, q.z});
    }
    EXPECT_EQ(actual, ostrel_metal::get_map());
  }

  // The pose at which a registered scan went in: its lidar pose, re-orthonormalised.
  static RigidPose insertion_pose(const Registered& registered) {
    const auto q = ostrel_core::rotation::reorthonormalized(
        ostrel_core::rotation::Quaternion::from_xyzw(registered.lidar_pose.rotation));
    return {q.to_xyzw(), registered.lidar_pose.translation};
  }

  ostrel_metal::stream::Stream stream_;
  ostrel_core::timing::RuntimeEvaluator timer_;
  std::pair<ReadySender, ostrel_core::Receiver<ReadyToken>> channel_ = ostrel_core::channel<ReadyToken>();
  ReadySender& sender_ = channel_.first;
  ostrel_core::Receiver<ReadyToken>& receiver_ = channel_.second;
  ostrel_core::SpanReport span_;
};

TEST_F(RegistrationStateTest, InsertOnlyScanGoesInAtTheLidarPoseOfTheBaseFrame) {
  const RigidPose base_to_lidar = rigid_pose(yaw(0.5), {0.3, -0.2, 1.2});
  // An extrinsic unlike base_to_lidar, and a filter far from the origin: neither may move the scan.
  RegistrationState state(settings(base_to_lidar, rigid_pose(yaw(-0.3), {0.0, 0.1, 0.2})));
  state.iekf().state.pos = {100, 50, 3};

  const std::vector<PointXYZIT> scan = room_scan(isometry_of(base_to_lidar));
  // Insert-only scans neither need nor use a token sender.
  const RegistrationResult result = state.register_and_map(true, {}, on_gpu(scan), nullptr, 0.0, timer_, stream_);

  EXPECT_TRUE(std::holds_alternative<InsertedOnly>(result));
  EXPECT_GT(ostrel_metal::get_map_size(), 100u);
  expect_map_of({{scan, base_to_lidar}});
  EXPECT_EQ(tokens_sent(), 0u);
  EXPECT_TRUE(timer_.evaluations().empty());
  EXPECT_TRUE(state.plane_staging().empty());
  EXPECT_FALSE(state.plane_output().has_value());
}

TEST_F(RegistrationStateTest, FirstRegularScanOnAnEmptyMapGoesInAtThePrediction) {
  RegistrationState state = aligned_state(settings());
  const Eigen::Isometry3d predicted = isometry(yaw(0.2), {0.5, 0.2, 1.0});
  state.iekf().state.pos = predicted.translation();
  state.iekf().state.rot = from_eigen(yaw(0.2));

  const std::vector<PointXYZIT> scan = room_scan(predicted);
  const RegistrationResult result = regular(state, scan, 7.5);

  const auto* registered = std::get_if<Registered>(&result);
  ASSERT_NE(registered, nullptr);
  const Eigen::Isometry3d lidar = isometry_of(registered->lidar_pose);
  EXPECT_LT((lidar.translation() - predicted.translation()).norm(), 1e-12);
  EXPECT_LT(angle_between(lidar, predicted), 1e-9);
  EXPECT_EQ(tokens_sent(), 1u);
  EXPECT_EQ(timer_.find("ekf_correct"), nullptr);
  ASSERT_NE(timer_.find("map_update"), nullptr);
  EXPECT_EQ(timer_.find("map_update")->count, 1u);
  // Without a correction the filter keeps its own time.
  EXPECT_EQ(state.iekf().time, 0.0);
  expect_map_of({{scan, insertion_pose(*registered)}});
}

TEST_F(RegistrationStateTest, RegularScanConvergesToTheTruePose) {
  const RigidPose base_to_lidar = rigid_pose(Eigen::Quaterniond::Identity(), {0, 0, 1.5});
  RegistrationState state = aligned_state(settings(base_to_lidar));
  const std::vector<PointXYZIT> first = room_scan(isometry_of(base_to_lidar));
  insert_only(state, first);

  const Eigen::Isometry3d truth = isometry(yaw(0.08), {0.4, -0.3, 1.6});
  state.iekf().state.pos = truth.translation() + Eigen::Vector3d(0.12, 0.08, -0.05);
  state.iekf().state.rot = from_eigen(yaw(0.08 + 0.035));
  const iekf::Matrix24 prior = state.iekf().cov;

  const std::vector<PointXYZIT> second = room_scan(truth);
  const RegistrationResult result = regular(state, second, 2.25);

  const auto* registered = std::get_if<Registered>(&result);
  ASSERT_NE(registered, nullptr);
  const Eigen::Isometry3d lidar = isometry_of(registered->lidar_pose);
  EXPECT_LT((lidar.translation() - truth.translation()).norm(), 1e-4);
  EXPECT_LT(angle_between(lidar, truth), 1e-5);
  EXPECT_EQ(tokens_sent(), 1u);
  ASSERT_NE(timer_.find("ekf_correct"), nullptr);
  EXPECT_NE(timer_.find("ekf_correct/it"), nullptr);
  EXPECT_EQ(state.iekf().time, 2.25);
  const double posterior_trace = state.iekf().cov.topLeftCorner(6, 6).trace();
  EXPECT_LT(posterior_trace, 0.01 * prior.topLeftCorner(6, 6).trace());
  expect_map_of({{first, base_to_lidar}, {second, insertion_pose(*registered)}});
}

// A lidar that stands still, with exact IMU readings, stays where it is scan after scan: the
// insert-only scans, the filter's world frame, the deskew and the insertion of every
// registered scan must agree on one frame, whatever the extrinsic and the lidar's place on
// the base. The room keeps its samples away from its edges, so that the fitted planes are its
// faces: near an edge the 27-voxel neighbourhood pools two faces and its plane leans, which
// moves a static lidar by centimetres whatever the frames do.
TEST_F(RegistrationStateTest, StaticLidarStaysPutScanAfterScan) {
  struct Case {
    const char* name;
    RigidPose base_to_lidar;
    RigidPose lidar_to_imu;
    double range_noise;  // metres, standard deviation
  };
  const Eigen::Vector3d centre(7.0, 6.0, 1.5);
  const Eigen::Quaterniond tilted(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1.0, 0.5, 0.2).normalized()));
  const RigidPose turned_extrinsic = rigid_pose(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.3, -0.5, 1.0).normalized())), {0.2, -0.1, 0.15});
  const Case cases[] = {
      {"lidar and IMU in one frame, level", rigid_pose(Eigen::Quaterniond::Identity(), centre), {}, 0.0},
      {"turned extrinsic, tilted lidar", rigid_pose(tilted, centre), turned_extrinsic, 0.0},
      {"turned extrinsic, tilted lidar, 1 cm range noise", rigid_pose(tilted, centre), turned_extrinsic, 0.01},
  };
  constexpr int kInsertOnly = 5;
  constexpr int kRegistered = 20;
  constexpr long kFirstTick = 100 * 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_map();
    RegistrationState state(settings(c.base_to_lidar, c.lidar_to_imu));
    const Eigen::Isometry3d world_from_lidar = isometry_of(c.base_to_lidar);
    ScriptedMotion at_rest;
    at_rest.start = world_from_lidar * isometry_of(c.lidar_to_imu).inverse();  // world ← IMU
    at_rest.motion_start = INFINITY;
    std::vector<ostrel_core::ImuMessage> window;
    for (long tick = kFirstTick - 128; tick < kFirstTick; ++tick) window.push_back(at_rest.imu(tick_time(tick)));
    ASSERT_TRUE(state.init_imu_ekf(window).has_value());

    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    double previous_end = 0.0;
    for (int k = 0; k < kInsertOnly + kRegistered; ++k) {
      const long header_tick = kFirstTick + 25L * k;
      const double h = tick_time(header_tick);
      // Point times spread over the scan, so that the deskew has every point to move.
      std::vector<PointXYZIT> scan = room_scan(world_from_lidar);
      for (std::size_t i = 0; i < scan.size(); ++i) {
        PointXYZIT& p = scan[i];
        if (c.range_noise > 0.0) {
          const Eigen::Vector3d v(p.x, p.y, p.z);
          p = xyzit(v * (1.0 + c.range_noise * noise(random) / v.norm()));
        }
        p.timestamp = static_cast<float>(kScanLast * static_cast<double>(i) / static_cast<double>(scan.size() - 1));
      }
      if (k < kInsertOnly) {
        insert_only(state, scan);
        continue;
      }
      const double start = previous_end > 0.0 ? previous_end : h;
      const double end = h + kScanLast;
      std::vector<ostrel_core::ImuMessage> span;
      for (long tick = header_tick - 25; tick <= header_tick + 24; ++tick) {
        if (tick_time(tick) > start && tick_time(tick) <= end) span.push_back(at_rest.imu(tick_time(tick)));
      }
      deskew(state, span, {}, 0.1, start, h, kScanLast, scan);
      previous_end = end;

      const RegistrationResult result = regular(state, scan, end);
      const auto* registered = std::get_if<Registered>(&result);
      ASSERT_NE(registered, nullptr);
      const Eigen::Isometry3d lidar = isometry_of(registered->lidar_pose);
      EXPECT_LT((lidar.translation() - world_from_lidar.translation()).norm(), 5e-3) << "scan " << k;
      EXPECT_LT(angle_between(lidar, world_from_lidar), 1e-3) << "scan " << k;
    }
    EXPECT_EQ(tokens_sent(), static_cast<std::size_t>(kRegistered));
  }
}

// A scan whose propagation the deskew refused, or whose update would leave the filter unusable,
// is not registered: no pose, nothing in the map, the prediction kept, and the front end still
// gets its token. The next good scan registers as before.
TEST_F(RegistrationStateTest, ARefusedScanIsNeitherRegisteredNorInserted) {
  const RigidPose base_to_lidar = rigid_pose(Eigen::Quaterniond::Identity(), {7.0, 6.0, 1.5});
  const std::vector<PointXYZIT> scan = room_scan(isometry_of(base_to_lidar));
  struct Case {
    const char* name;
    std::function<void(RegistrationState&)> spoil;  // before the scan is registered
  };
  const std::vector<ostrel_core::ImuMessage> at_rest{imu_sample(1.02, Eigen::Vector3d::Zero(), {0, 0, 9.81}),
                                                     imu_sample(1.05, Eigen::Vector3d::Zero(), {0, 0, 9.81})};
  const Case cases[] = {
      {"the deskew refused the span",
       [&](RegistrationState& state) {
         std::vector<ostrel_core::ImuMessage> span = at_rest;
         span[0].linear_acceleration[2] = 1e300;  // a reading no IMU gives: the covariance overflows
         std::vector<PointXYZIT> points = scan;
         deskew(state, span, {}, 0.1, 1.0, 1.0, 0.1, points);
       }},
      {"the update met a non-finite increment",
       [](RegistrationState& state) { state.iekf().cov = iekf::Matrix24::Zero(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_map();
    RegistrationState state = aligned_state(settings(base_to_lidar));
    insert_only(state, scan);
    const std::vector<std::array<float, 3>> map = ostrel_metal::get_map();
    c.spoil(state);
    const iekf::StateIKFom kept = state.iekf().state;
    const iekf::Matrix24 kept_cov = state.iekf().cov;

    const RegistrationResult refused = regular(state, scan, 1.1);
    EXPECT_TRUE(std::holds_alternative<Failed>(refused));
    EXPECT_EQ(tokens_sent(), 1u);
    EXPECT_EQ(ostrel_metal::get_map(), map);
    EXPECT_EQ(state.iekf().state.pos, kept.pos);
    EXPECT_EQ(state.iekf().cov, kept_cov);

    // The next scan, with a usable estimate, registers and goes in.
    state.iekf().cov = iekf::Matrix24::Identity() * 1e-2;
    std::vector<PointXYZIT> points = scan;
    deskew(state, at_rest, {}, 0.1, 1.1, 1.1, 0.1, points);
    const RegistrationResult next = regular(state, points, 1.2);
    const auto* registered = std::get_if<Registered>(&next);
    ASSERT_NE(registered, nullptr);
    EXPECT_LT((isometry_of(registered->lidar_pose).translation() - isometry_of(base_to_lidar).translation()).norm(),
              1e-3);
    EXPECT_EQ(tokens_sent(), 1u);
  }
}

TEST_F(RegistrationStateTest, ResultPosesFollowBaseToLidar) {
  struct Case {
    const char* name;
    RigidPose base_to_lidar;
  };
  const Case cases[] = {
      {"identity", {}},
      {"quarter turn and offset", rigid_pose(yaw(M_PI / 2), {1.0, 2.0, 3.0})},
      {"tilted", rigid_pose(Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 1, 0).normalized())),
                            {-0.2, 0.0, 0.7})},
  };
  const std::vector<PointXYZIT> few_points{xyzit({1, 0, 0}), xyzit({0, 1, 0}), xyzit({0, 0, 1})};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_map();
    RegistrationState state = aligned_state(settings());
    state.iekf().state.pos = {3, -1, 0.5};
    state.iekf().state.rot = from_eigen(yaw(-0.7));
    const Registered before = std::get<Registered>(regular(state, few_points));
    reset_map();
    state.set_base_to_lidar(c.base_to_lidar);
    const Registered after = std::get<Registered>(regular(state, few_points));

    EXPECT_EQ(after.lidar_pose, before.lidar_pose);
    const Eigen::Isometry3d expected = isometry_of(after.lidar_pose) * isometry_of(c.base_to_lidar).inverse();
    const Eigen::Isometry3d base = isometry_of(after.base_pose);
    EXPECT_LT((base.translation() - expected.translation()).norm(), 1e-12);
    EXPECT_LT(angle_between(base, expected), 1e-9);
    EXPECT_EQ(state.base_to_lidar(), c.base_to_lidar);
    EXPECT_EQ(state.iekf().base_to_lidar, c.base_to_lidar);
  }
  // With the identity both poses are one.
  reset_map();
  RegistrationState state = aligned_state(settings());
  const Registered identity = std::get<Registered>(regular(state, few_points));
  EXPECT_EQ(identity.base_pose, identity.lidar_pose);
}

TEST_F(RegistrationStateTest, MissingTokenSenderFailsAfterTheUpdateAndBeforeTheInsertion) {
  const RigidPose base_to_lidar = rigid_pose(Eigen::Quaterniond::Identity(), {0, 0, 1.5});
  RegistrationState state = aligned_state(settings(base_to_lidar));
  insert_only(state, room_scan(isometry_of(base_to_lidar)));
  const std::uint32_t voxels = ostrel_metal::get_map_size();
  state.iekf().state.pos += Eigen::Vector3d(0.05, 0, 0);

  try {
    state.register_and_map(false, {}, on_gpu(room_scan(isometry_of(base_to_lidar))), nullptr, 4.0, timer_, stream_);
    FAIL() << "no broken invariant";
  } catch (const ostrel_core::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "we need ready_for_next!");
  }
  EXPECT_EQ(state.iekf().time, 4.0);
  EXPECT_LT(std::abs(state.iekf().state.pos.x()), 1e-4);
  EXPECT_EQ(ostrel_metal::get_map_size(), voxels);
  EXPECT_EQ(timer_.find("map_update"), nullptr);
}

TEST_F(RegistrationStateTest, ScanInProcessorMemoryIsRefused) {
  RegistrationState state = aligned_state(settings());
  const CloudStorage cpu{CloudStorage::Cpu{{xyzit({1, 2, 3})}}};
  for (const bool insert_only_flag : {true, false}) {
    try {
      state.register_and_map(insert_only_flag, {}, cpu, &sender_, 1.0, timer_, stream_);
      FAIL() << "no broken invariant";
    } catch (const ostrel_core::BrokenInvariant& e) {
      EXPECT_STREQ(e.what(), "metal buffer in cpu task");
    }
  }
  EXPECT_EQ(ostrel_metal::get_map_size(), 0u);
  EXPECT_EQ(tokens_sent(), 0u);
}

TEST_F(RegistrationStateTest, PlaneBuffersGrowOnlyWhenAScanNeedsMore) {
  const RigidPose base_to_lidar = rigid_pose(Eigen::Quaterniond::Identity(), {0, 0, 1.5});
  RegistrationState state = aligned_state(settings(base_to_lidar));
  const std::vector<PointXYZIT> room = room_scan(isometry_of(base_to_lidar));
  insert_only(state, room);
  const auto first = [&](std::size_t n) { return std::vector<PointXYZIT>(room.begin(), room.begin() + n); };

  regular(state, first(1200));
  ASSERT_TRUE(state.plane_output().has_value());
  EXPECT_EQ(state.plane_output()->capacity(), 2040u);
  EXPECT_GE(state.plane_staging().capacity(), 2040u);
  const std::byte* buffer = state.plane_output()->contents();

  for (const std::size_t n : {1000u, 2040u}) {
    regular(state, first(n));
    EXPECT_EQ(state.plane_output()->contents(), buffer) << n;
    EXPECT_EQ(state.plane_output()->capacity(), 2040u) << n;
  }
  regular(state, first(2100));
  EXPECT_EQ(state.plane_output()->capacity(), 3570u);
  EXPECT_GE(state.plane_staging().capacity(), 2100u);
}

TEST_F(RegistrationStateTest, TokenForAFrontEndThatHasGoneIsDropped) {
  RegistrationState state = aligned_state(settings());
  receiver_.close();
  const RegistrationResult result = regular(state, room_scan(isometry(yaw(0), {0, 0, 1.5})));
  EXPECT_TRUE(std::holds_alternative<Registered>(result));
  EXPECT_GT(ostrel_metal::get_map_size(), 0u);
}

TEST_F(RegistrationStateTest, ClearLocalmapLeavesAnEmptyMapForLaterScans) {
  RegistrationState state = aligned_state(settings());
  const std::vector<PointXYZIT> scan = room_scan(isometry(yaw(0), {0, 0, 1.5}));
  insert_only(state, scan);
  ASSERT_GT(ostrel_metal::get_map_size(), 0u);

  state.clear_localmap(stream_);
  EXPECT_TRUE(ostrel_metal::has_map());
  EXPECT_EQ(ostrel_metal::get_map_size(), 0u);
  EXPECT_TRUE(state.get_entire_map().empty());

  EXPECT_TRUE(std::holds_alternative<InsertedOnly>(insert_only(state, scan)));
  EXPECT_GT(ostrel_metal::get_map_size(), 0u);
}

TEST_F(RegistrationStateTest, PredictionNeedsTheInitialAlignment) {
  RegistrationState unaligned(settings());
  try {
    unaligned.imu_ekf_predict({0, 0, 9.81}, Eigen::Vector3d::Zero(), 0.01);
    FAIL() << "no broken invariant";
  } catch (const ostrel_core::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "EKF not initialized");
  }
  EXPECT_EQ(unaligned.iekf().time, 0.0);

  RegistrationState aligned = aligned_state(settings());
  const ImuEkfPrediction prediction = aligned.imu_ekf_predict({0, 0, 9.81}, Eigen::Vector3d::Zero(), 0.01);
  EXPECT_EQ(prediction, aligned.get_state());
  EXPECT_NEAR(aligned.iekf().time, 0.01, 1e-15);
}

// ---- after a stretch without scans, and while the track is lost ------------------------------

// A lidar standing in a room, its scans registered one after the other at rest: the map has
// started and the scans it confirmed tell what a scan of it fits. Then a stretch without scans.
class StretchTest : public RegistrationStateTest {
 protected:
  static constexpr double kSpan = 0.1;  // seconds of a scan; its points all at its end
  const Eigen::Isometry3d start_ = isometry(Eigen::Quaterniond::Identity(), {6.0, 5.0, 1.5});

  // The scan timed at its last point, which the deskew leaves where it is.
  static std::vector<PointXYZIT> at_end(std::vector<PointXYZIT> scan) {
    for (PointXYZIT& p : scan) p.timestamp = static_cast<float>(kSpan);
    return scan;
  }

  // Aligned at the start, the first scan inserted, a dozen more registered at rest.
  RegistrationState started(const std::vector<Eigen::Vector3d>& room) {
    RegistrationState state = aligned_state(settings(rigid_pose(Eigen::Quaterniond::Identity(), start_.translation())));
    insert_only(state, at_end(scan_of(room, start_)));
    for (std::size_t k = 0; k < MapAdmission::kWarmUp + 2; ++k) {
      std::vector<ostrel_core::ImuMessage> at_rest;
      for (int i = 1; i <= 10; ++i) at_rest.push_back(imu_sample(end_ + 0.01 * i, Eigen::Vector3d::Zero(), {0, 0, 9.81}));
      std::vector<PointXYZIT> points = at_end(scan_of(room, start_));
      deskew(state, at_rest, {}, 0.1, end_, end_, kSpan, points);
      end_ += kSpan;
      EXPECT_TRUE(std::holds_alternative<Registered>(regular(state, points, end_)));
    }
    EXPECT_EQ(tokens_sent(), MapAdmission::kWarmUp + 2);
    return state;
  }

  // As `started`, on an empty map, the clock and the ready tokens from the start.
  RegistrationState started_afresh(const std::vector<Eigen::Vector3d>& room) {
    reset_map();
    end_ = 1.0;
    tokens_sent();
    return started(room);
  }

  // The scan was found where the lidar is and went into the map (which held `inserted`
  // insertions before it), without a warning in `capture`.
  void expect_found_and_mapped(const RegistrationResult& result, const Eigen::Isometry3d& where,
                               std::size_t inserted, const log::Capture& capture) const {
    const auto* registered = std::get_if<Registered>(&result);
    ASSERT_NE(registered, nullptr);
    const Eigen::Isometry3d lidar = isometry_of(registered->lidar_pose);
    EXPECT_LT((lidar.translation() - where.translation()).norm(), 0.03);
    EXPECT_LT(angle_between(lidar, where), 0.01);
    EXPECT_EQ(registered->fate, ScanFate::Found);
    EXPECT_EQ(insertions(), inserted + 1);
    EXPECT_TRUE(capture.records(log::Level::Warn, "ostrel_reg::iekf").empty());
  }

  // Every sensor silent for `silence` s while the filter thinks the vehicle drives on at
  // `velocity`; then the scan the lidar takes at `lidar`.
  RegistrationResult after_silence(RegistrationState& state, double silence, const Eigen::Vector3d& velocity,
                                   const std::vector<Eigen::Vector3d>& room, const Eigen::Isometry3d& lidar) {
    state.iekf().state.vel = velocity;
    std::vector<PointXYZIT> points = at_end(scan_of(room, lidar));
    deskew(state, {}, {}, 0.1, end_, end_ + silence, kSpan, points);
    end_ += silence + kSpan;
    return regular(state, points, end_);
  }

  // The lidar silent for `pause` s while the IMU goes on, its readings those of a drive at
  // `velocity`; then the scan the lidar takes at `lidar`.
  RegistrationResult after_pause(RegistrationState& state, double pause, const Eigen::Vector3d& velocity,
                                 const std::vector<Eigen::Vector3d>& room, const Eigen::Isometry3d& lidar) {
    state.iekf().state.vel = velocity;
    std::vector<ostrel_core::ImuMessage> driving;
    for (double t = end_ + 0.01; t <= end_ + pause + kSpan + 1e-9; t += 0.01) {
      driving.push_back(imu_sample(t, Eigen::Vector3d::Zero(), {0, 0, 9.81}));
    }
    std::vector<PointXYZIT> points = at_end(scan_of(room, lidar));
    deskew(state, driving, {}, 0.1, end_, end_ + pause, kSpan, points);
    end_ += pause + kSpan;
    return regular(state, points, end_);
  }

  // The next scan, of the lidar at `lidar`, as an unbroken drive hands it over.
  RegistrationResult next_scan(RegistrationState& state, const std::vector<Eigen::Vector3d>& room,
                               const Eigen::Isometry3d& lidar) {
    std::vector<PointXYZIT> points = at_end(scan_of(room, lidar));
    deskew(state, {}, {}, 0.1, end_, end_, kSpan, points);
    end_ += kSpan;
    return regular(state, points, end_);
  }

  // Wide searches made so far.
  std::size_t search_count() const {
    const auto* section = timer_.find("recovery_search");
    return section == nullptr ? 0 : section->count;
  }

  // Scans that went into the map so far.
  std::size_t insertions() const {
    const auto* section = timer_.find("map_update");
    return section == nullptr ? 0 : section->count;
  }

  // A scene no map of these tests holds: a small room around the lidar, tilted 25° about x.
  std::vector<Eigen::Vector3d> tilted_box() const {
    std::vector<Eigen::Vector3d> box;
    box_faces({4.0, 3.0, 0.0}, {8.0, 7.0, 3.0}, 0.1, true, box);
    const Eigen::AngleAxisd tilt(0.44, Eigen::Vector3d::UnitX());
    for (Eigen::Vector3d& p : box) p = start_.translation() + tilt * (p - start_.translation());
    return box;
  }

  static double horizontal_variance(const RegistrationState& state) {
    return state.get_odometry_covariances().pose[0] + state.get_odometry_covariances().pose[7];
  }

  double end_ = 1.0;
};

// The scan after three seconds without any sensor is found where the lidar is, however the
// vehicle drove meanwhile, and goes into the map: also where it stood still, the stamps having
// jumped because every clock stepped forward.
TEST_F(StretchTest, TheScanAfterASilenceIsFoundWhereTheLidarIsAndGoesIntoTheMap) {
  const std::vector<Eigen::Vector3d> room = furnished_room_surface();
  struct Case {
    const char* name;
    Eigen::Vector3d velocity;  // the filter's, into the silence
    Eigen::Isometry3d lidar;   // where the lidar is after it
  };
  const Case cases[] = {
      {"it drove on and turned", {0.6, 0.2, 0.0},
       isometry(yaw(1.1), start_.translation() + Eigen::Vector3d(1.5, 1.2, 0.05))},
      {"it stood: every clock stepped", {0.8, 0.0, 0.0}, start_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationState state = started_afresh(room);
    const std::size_t inserted = insertions();
    const ScopedDebounceWindow every_line(0.0);
    log::Capture capture;
    expect_found_and_mapped(after_silence(state, 3.0, c.velocity, room, c.lidar), c.lidar, inserted, capture);
    EXPECT_EQ(tokens_sent(), 1u);
    // The scans after it register as usual.
    const RegistrationResult next = next_scan(state, room, c.lidar);
    ASSERT_TRUE(std::holds_alternative<Registered>(next));
    EXPECT_LT((isometry_of(std::get<Registered>(next).lidar_pose).translation() - c.lidar.translation()).norm(), 0.03);
  }
}

// After a pause of the lidar that the IMU went on through, the scan is found where the lidar is:
// where the IMU led, or, the lidar's clock alone having stepped forward, a scan on from where the
// last one stood, which the IMU's readings of those stamps say nothing of.
TEST_F(StretchTest, TheScanAfterAPauseIsFoundWhereTheIMULedOrWhereTheLidarsClockAloneLeftIt) {
  constexpr double kPause = 3.0;                   // s
  const Eigen::Vector3d velocity{6.0, 2.0, 0.0};  // m/s, the IMU's over the pause: 20 m on
  const std::vector<Eigen::Vector3d> room = furnished_room_surface();
  struct Case {
    const char* name;
    Eigen::Isometry3d lidar;  // where the lidar is after the pause
    bool stood;               // told as where the last scan stood
  };
  const Case cases[] = {
      {"it drove where the IMU led", isometry(Eigen::Quaterniond::Identity(),
                                              start_.translation() + velocity * (kPause + kSpan)), false},
      {"only the lidar's clock stepped", start_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationState state = started_afresh(room);
    const std::size_t inserted = insertions();
    const ScopedDebounceWindow every_line(0.0);
    log::Capture capture;
    expect_found_and_mapped(after_pause(state, kPause, velocity, room, c.lidar), c.lidar, inserted, capture);
    const auto told = capture.records(log::Level::Info, "ostrel_reg::iekf");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].message.find("near where the last scan stood") != std::string::npos, c.stood) << told[0].message;
  }
}

// Where the scan fits nowhere (the scene changed, or it fits two places alike), the track is
// lost: the scan still gives its result, but stays out of the map, the covariance covers how far
// the pose may be off, and that is told once. Each scan is looked for again, and the first that
// fits the map goes in, told as found again.
TEST_F(StretchTest, WhereTheScanFitsNowhereTheTrackIsLostUntilAScanFitsAgain) {
  const std::vector<Eigen::Vector3d> elsewhere = tilted_box();
  struct Case {
    const char* name;
    std::vector<Eigen::Vector3d> room;  // mapped, and seen again at the end
    std::vector<Eigen::Vector3d> seen;  // seen after the silence
    const char* why;
  };
  const Case cases[] = {
      {"a scene the map does not hold", furnished_room_surface(), elsewhere, "fits the map too little"},
      {"a room alike turned half a turn", room_surface(0.1), room_surface(0.1), "about as well"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationState state = started_afresh(c.room);
    const std::vector<std::array<float, 3>> map_before = ostrel_metal::get_map();
    const ScopedDebounceWindow every_line(0.0);
    log::Capture capture;
    const Eigen::Isometry3d lidar = isometry(yaw(0.3), start_.translation() + Eigen::Vector3d(1.0, 0.5, 0.0));
    const RegistrationResult lost = after_silence(state, 3.0, {0.3, 0.2, 0.0}, c.seen, lidar);
    ASSERT_TRUE(std::holds_alternative<Registered>(lost));
    EXPECT_EQ(std::get<Registered>(lost).fate, ScanFate::KeptOut);
    EXPECT_EQ(ostrel_metal::get_map(), map_before);
    // Carried three seconds at 0.36 m/s, the vehicle may have driven anywhere within 2.3 m of
    // where it stood, less far than the carry may have gone astray: the search looked furthest
    // around where it stood, and the pose stays there, not at a place the search found and the
    // map refused.
    EXPECT_LT((isometry_of(std::get<Registered>(lost).lidar_pose).translation() - start_.translation()).norm(), 1e-6);
    // Three seconds carried without any reading: metres either way.
    EXPECT_GT(horizontal_variance(state), 2.0 * 4.0);
    const auto told = capture.records(log::Level::Warn, "ostrel_reg::iekf");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].message.starts_with(fmt::format("The track is lost since {:.3f} s: the scan at {:.3f} s", 2.2,
                                                        end_)))
        << told[0].message;
    EXPECT_NE(told[0].message.find(c.why), std::string::npos) << told[0].message;

    // Still lost, looked for with every scan for a second, then every half a second: nothing
    // more is told, nothing goes in.
    capture.clear();
    const std::size_t searches = search_count();
    for (int k = 0; k < 15; ++k) ASSERT_TRUE(std::holds_alternative<Registered>(next_scan(state, c.seen, lidar)));
    EXPECT_GE(search_count(), searches + 10);
    EXPECT_LE(search_count(), searches + 11);
    EXPECT_EQ(ostrel_metal::get_map(), map_before);
    EXPECT_TRUE(capture.records(log::Level::Warn, "ostrel_reg::iekf").empty());
    EXPECT_EQ(tokens_sent(), 16u);

    if (&c == &cases[0]) {
      // The scene the map holds again: found at the next search (at most half a second after the
      // last), told, and in the map.
      const std::size_t inserted = insertions();
      for (int k = 0; insertions() == inserted && k * kSpan <= Track::kLostSearchInterval; ++k) {
        const RegistrationResult found = next_scan(state, c.room, lidar);
        ASSERT_TRUE(std::holds_alternative<Registered>(found));
        if (insertions() > inserted) {
          EXPECT_LT((isometry_of(std::get<Registered>(found).lidar_pose).translation() - lidar.translation()).norm(),
                    0.03);
          EXPECT_EQ(std::get<Registered>(found).fate, ScanFate::Found);
        } else {
          EXPECT_EQ(std::get<Registered>(found).fate, ScanFate::KeptOut);
        }
      }
      EXPECT_EQ(insertions(), inserted + 1);
      EXPECT_NE(ostrel_metal::get_map(), map_before);
      const auto again = capture.records(log::Level::Warn, "ostrel_reg::iekf");
      ASSERT_EQ(again.size(), 1u);
      EXPECT_TRUE(again[0].message.starts_with("The track is found again at")) << again[0].message;
    }
  }
}

// Carried eight seconds at 6 m/s, the estimate leads 48 m from where the last scan stood, where
// a clock step would have left the vehicle. A search looks no further than 20 m around either,
// but how far the pose may be off is told, and covered, as far as the two lie apart and more.
TEST_F(StretchTest, ALostTrackSaysItMayBeAsFarOffAsTheCarryMayHaveLeftIt) {
  constexpr double kCarried = 8.0;                // s
  const Eigen::Vector3d velocity{6.0, 0.0, 0.0};  // m/s
  const double led = velocity.norm() * kCarried;  // m, from where it stood
  RegistrationState state = started(furnished_room_surface());
  const ScopedDebounceWindow every_line(0.0);
  log::Capture capture;
  const RegistrationResult lost = after_silence(state, kCarried, velocity, tilted_box(), start_);
  ASSERT_TRUE(std::holds_alternative<Registered>(lost));
  EXPECT_EQ(std::get<Registered>(lost).fate, ScanFate::KeptOut);
  const auto told = capture.records(log::Level::Warn, "ostrel_reg::iekf");
  ASSERT_EQ(told.size(), 1u);
  const std::string& message = told[0].message;
  constexpr std::string_view kBound = "may be off by up to ";
  const std::size_t at = message.find(kBound);
  ASSERT_NE(at, std::string::npos) << message;
  const double radius = std::stod(message.substr(at + kBound.size()));
  EXPECT_GT(radius, led) << message;
  EXPECT_GE(horizontal_variance(state), 2.0 * radius * radius * (1.0 - 1e-3));
}

// Without a stretch, a scan whose registration finds too little of the map (a jump of the
// estimate, a scene that changed) is not inserted at the pose it reached: the prediction is
// kept, and the track lost.
TEST_F(StretchTest, AScanThatFitsTooLittleIsNotInsertedAndThePredictionIsKept) {
  const std::vector<Eigen::Vector3d> room = furnished_room_surface();
  RegistrationState state = started(room);
  const std::vector<std::array<float, 3>> map_before = ostrel_metal::get_map();
  const std::vector<Eigen::Vector3d> elsewhere = tilted_box();
  const ScopedDebounceWindow every_line(0.0);
  log::Capture capture;
  std::vector<PointXYZIT> points = at_end(scan_of(elsewhere, start_));
  deskew(state, {}, {}, 0.1, end_, end_, kSpan, points);
  const iekf::StateIKFom predicted = state.iekf().state;
  end_ += kSpan;
  const RegistrationResult result = regular(state, points, end_);
  ASSERT_TRUE(std::holds_alternative<Registered>(result));
  EXPECT_EQ(state.iekf().state.pos, predicted.pos);
  EXPECT_EQ(ostrel_metal::get_map(), map_before);
  const auto told = capture.records(log::Level::Warn, "ostrel_reg::iekf");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].message.starts_with("The track is lost since")) << told[0].message;
}

}  // namespace
}  // namespace ostrel_reg::registration
