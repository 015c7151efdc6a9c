#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "ostrel_core/error.hpp"
#include "ostrel_reg/state_output.hpp"
#include "test_support.hpp"

namespace ostrel_reg {
namespace {

using namespace ostrel_reg::testing;
using namespace iekf::error_index;

iekf::Matrix24 random_covariance(std::mt19937_64& rng) {
  iekf::Matrix24 a;
  for (int i = 0; i < 24; ++i) {
    for (int j = 0; j < 24; ++j) a(i, j) = std::uniform_real_distribution<double>(-1, 1)(rng);
  }
  return a * a.transpose();
}

double at(const std::array<double, 36>& m, int r, int c) { return m[static_cast<std::size_t>(r * 6 + c)]; }

// Covariances for a yaw of 0 and of 90°, assembled entry by entry: a rotation about z by 90°
// sends x to y and y to −x, so (R·A·Rᵀ)(i, j) = s_i·s_j·A(π(i), π(j)) with π = (1, 0, 2) and
// s = (−1, 1, 1), and Rᵀ·A·R uses the signs t = (1, −1, 1).
TEST(StateOutput, CovariancesForZeroAndNinetyDegrees) {
  struct Case {
    const char* name;
    Quaternion rot;
    std::array<int, 3> perm;
    std::array<double, 3> s;  // signs of R·v
    std::array<double, 3> t;  // signs of Rᵀ·v
  };
  const double h = std::sqrt(0.5);
  const Case cases[] = {
      {"0°", {1, 0, 0, 0}, {0, 1, 2}, {1, 1, 1}, {1, 1, 1}},
      {"90°", {h, 0, 0, h}, {1, 0, 2}, {-1, 1, 1}, {1, -1, 1}},
  };
  std::mt19937_64 rng(61);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iekf::Iekf filter({}, 9.81);
    filter.state.rot = c.rot;
    filter.cov = random_covariance(rng);
    const iekf::Matrix24& p = filter.cov;
    imu::ImuProcessing imu;
    imu.gyro_cov = Eigen::Vector3d(1e-3, 2e-3, 3e-3).asDiagonal();
    imu.gyro_bias_cov = Eigen::Vector3d(1e-5, 2e-5, 3e-5).asDiagonal();
    imu.gyro_bias_cov(0, 1) = 4e-6;

    const OdometryCovariances odo = get_odometry_covariances(filter);
    const std::array<double, 36> twist = get_twist_covariance_6x6(filter, imu);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const int pi = c.perm[i], pj = c.perm[j];
        EXPECT_EQ(at(odo.pose, i, j), p(kPos + i, kPos + j));
        EXPECT_NEAR(at(odo.pose, i, 3 + j), c.s[j] * p(kPos + i, kRot + pj), 1e-14);
        EXPECT_NEAR(at(odo.pose, 3 + i, j), c.s[i] * p(kRot + pi, kPos + j), 1e-14);
        EXPECT_NEAR(at(odo.pose, 3 + i, 3 + j), c.s[i] * c.s[j] * p(kRot + pi, kRot + pj), 1e-14);
        const double body = c.t[i] * c.t[j] * p(kVel + pi, kVel + pj);
        EXPECT_NEAR(odo.body_velocity[static_cast<std::size_t>(i * 3 + j)], body, 1e-14);
        EXPECT_NEAR(at(twist, i, j), body, 1e-14);
        EXPECT_EQ(at(twist, 3 + i, 3 + j), imu.gyro_bias_cov(i, j) + imu.gyro_cov(i, j));
        EXPECT_EQ(at(twist, i, 3 + j), 0.0);
        EXPECT_EQ(at(twist, 3 + i, j), 0.0);
      }
    }
  }
}

TEST(StateOutput, GetStateReportsTheReorthonormalisedState) {
  iekf::Iekf filter({}, 9.81);
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()));
  // Stored with w < 0 and a norm 5e-7 off: the trace method reports w > 0 for a positive trace.
  const double k = -(1.0 + 5e-7);
  filter.state.rot = {k * q.w(), k * q.x(), k * q.y(), k * q.z()};
  filter.state.lidar_imu_rot = {0.0, 0.0, 0.0, 1.0};  // a half-turn about z
  filter.state.pos = {1, 2, 3};
  filter.state.vel = {4, 5, 6};
  filter.state.lidar_imu_trans = {0.1, 0.2, 0.3};
  filter.state.acc_bias = {0.01, 0.02, 0.03};
  filter.state.gyro_bias = {0.001, 0.002, 0.003};
  imu::ImuProcessing imu;
  imu.last_rate = {0.5, 0.6, 0.7};

  const ImuEkfPrediction s = get_state(filter, imu);
  EXPECT_GT(s.rotation[3], 0.0);
  EXPECT_NEAR(Eigen::Vector4d(s.rotation.data()).norm(), 1.0, 1e-14);
  EXPECT_TRUE(same_rotation(Quaternion::from_xyzw(s.rotation), from_eigen(q), 2e-6));
  EXPECT_EQ(s.lidar_to_imu_rotation, (std::array<double, 4>{0, 0, 1, 0}));
  EXPECT_EQ(s.position, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(s.velocity, (std::array<double, 3>{4, 5, 6}));
  EXPECT_EQ(s.angular_velocity, (std::array<double, 3>{0.5, 0.6, 0.7}));
  EXPECT_EQ(s.lidar_to_imu_translation, (std::array<double, 3>{0.1, 0.2, 0.3}));
  EXPECT_EQ(s.accelerometer_bias, (std::array<double, 3>{0.01, 0.02, 0.03}));
  EXPECT_EQ(s.gyroscope_bias, (std::array<double, 3>{0.001, 0.002, 0.003}));

  const ImuEkfPrediction d;
  EXPECT_EQ(d.rotation, (std::array<double, 4>{0, 0, 0, 1}));
  EXPECT_EQ(d.lidar_to_imu_rotation, (std::array<double, 4>{0, 0, 0, 1}));
  EXPECT_EQ(d.position, (std::array<double, 3>{}));
}

TEST(StateOutput, DriftedRotationIsABrokenInvariant) {
  iekf::Iekf filter({}, 9.81);
  filter.state.rot = {1.01, 0, 0, 0};
  filter.state.pos = {1, 2, 3};
  const imu::ImuProcessing imu;
  try {
    (void)get_state(filter, imu);
    FAIL();
  } catch (const ostrel_core::BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "Invalid parameters for [1.01, 0, 0, 0, 1, 2, 3]");
  }
  EXPECT_THROW((void)get_odometry_covariances(filter), ostrel_core::BrokenInvariant);
  EXPECT_THROW((void)get_twist_covariance_6x6(filter, imu), ostrel_core::BrokenInvariant);
}

// The base origin moves with the IMU plus ω × r, r the lever from the IMU to the base origin
// through the state's extrinsic and the base-to-lidar pose, turned into the world.
TEST(StateOutput, BaseOriginVelocityAddsTheRateAcrossTheLever) {
  const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();
  const Eigen::Quaterniond quarter_z(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  const Eigen::Quaterniond quarter_x(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()));
  struct Case {
    const char* name;
    Eigen::Quaterniond imu_to_world;
    Eigen::Quaterniond lidar_to_imu;
    Eigen::Vector3d lidar_in_imu;
    ostrel_core::RigidPose base_to_lidar;
    Eigen::Vector3d rate;
    Eigen::Vector3d expected;  // world frame
  };
  const Eigen::Vector3d yaw(0.0, 0.0, 2.0);
  const Eigen::Vector3d v(0.5, -0.25, 0.125);
  const Case cases[] = {
      // Base, lidar and IMU at one point: the IMU's velocity.
      {"no lever", identity, identity, Eigen::Vector3d::Zero(), rigid_pose(identity, Eigen::Vector3d::Zero()), yaw,
       v},
      // The base origin 1 m ahead of the lidar and the IMU: a yaw of 2 rad/s moves it 2 m/s sideways.
      {"base ahead", identity, identity, Eigen::Vector3d::Zero(), rigid_pose(identity, Eigen::Vector3d(-1, 0, 0)),
       yaw, v + Eigen::Vector3d(0, 2, 0)},
      // The lidar, and with it the base, 0.5 m to the IMU's left.
      {"lidar aside", identity, identity, Eigen::Vector3d(0, 0.5, 0), rigid_pose(identity, Eigen::Vector3d::Zero()),
       yaw, v + Eigen::Vector3d(-1, 0, 0)},
      // The IMU turned a quarter about z in the world: the sideways motion too.
      {"turned IMU", quarter_z, identity, Eigen::Vector3d::Zero(), rigid_pose(identity, Eigen::Vector3d(-1, 0, 0)),
       yaw, v + Eigen::Vector3d(-2, 0, 0)},
      // The lidar's x is the IMU's y: the base, 1 m along the lidar's x, is 1 m along the IMU's y.
      {"turned lidar", identity, quarter_z, Eigen::Vector3d::Zero(), rigid_pose(identity, Eigen::Vector3d(-1, 0, 0)),
       yaw, v + Eigen::Vector3d(-2, 0, 0)},
      // The base turned a quarter about x against the lidar: the lidar 1 m along the base's z,
      // so the base origin 1 m along the lidar's −y.
      {"turned base", identity, identity, Eigen::Vector3d::Zero(), rigid_pose(quarter_x, Eigen::Vector3d(0, 0, 1)),
       yaw, v + Eigen::Vector3d(2, 0, 0)},
      // No rate: no lever term, however far the base is.
      {"no rate", quarter_z, quarter_x, Eigen::Vector3d(3, 2, 1), rigid_pose(quarter_x, Eigen::Vector3d(5, 6, 7)),
       Eigen::Vector3d::Zero(), v},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImuEkfPrediction state;
    state.rotation = {c.imu_to_world.x(), c.imu_to_world.y(), c.imu_to_world.z(), c.imu_to_world.w()};
    state.lidar_to_imu_rotation = {c.lidar_to_imu.x(), c.lidar_to_imu.y(), c.lidar_to_imu.z(), c.lidar_to_imu.w()};
    state.lidar_to_imu_translation = {c.lidar_in_imu.x(), c.lidar_in_imu.y(), c.lidar_in_imu.z()};
    state.velocity = {v.x(), v.y(), v.z()};
    state.angular_velocity = {c.rate.x(), c.rate.y(), c.rate.z()};
    const std::array<double, 3> got = base_origin_velocity(state, c.base_to_lidar);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[static_cast<std::size_t>(i)], c.expected[i], 1e-12) << i;
  }
}

// A batch at rest whose mean specific force points along `up` (IMU axes) with the mean rate `gyro`.
std::vector<ostrel_core::ImuMessage> still_batch(const Eigen::Vector3d& up, const Eigen::Vector3d& gyro) {
  std::vector<ostrel_core::ImuMessage> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(imu_sample(50.0 + 0.005 * i, gyro, 9.7 * up.normalized()));
  return batch;
}

// The start of a run is the configuration's alone: whatever batch initialises the filter, its
// pose, velocity and covariances right after the alignment are those of the initial report, to
// the bit, so a result built from either is the same.
TEST(StateOutput, InitialReportIsTheStateOfEveryFreshlyInitialisedFilter) {
  const Eigen::Quaterniond r_il(Eigen::AngleAxisd(2.1, Eigen::Vector3d(0.2, -0.4, 0.9).normalized()));
  const Eigen::Quaterniond r_bl(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.0, 1.0, 0.1).normalized()));
  const ostrel_core::RigidPose lidar_to_imu = rigid_pose(r_il, Eigen::Vector3d(0.04, -0.08, 0.02));
  const ostrel_core::RigidPose base_to_lidar = rigid_pose(r_bl, Eigen::Vector3d(0.25, 0.0, 0.45));
  ostrel_core::ImuParameters parameters;
  parameters.gyro_covariance = {1e-3, 2e-3, 3e-3};
  parameters.gyro_bias_covariance = {1e-5, 2e-5, 3e-5};
  const imu::ImuProcessing configured(parameters, lidar_to_imu, base_to_lidar);

  const std::optional<StateReport> start = initial_state_report(configured, base_to_lidar);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->state.velocity, (std::array<double, 3>{}));
  EXPECT_EQ(start->state.angular_velocity, (std::array<double, 3>{}));

  const std::vector<ostrel_core::ImuMessage> batches[] = {
      still_batch({0, 0, 1}, {0.01, -0.02, 0.003}),
      still_batch({0.3, -0.5, 0.8}, {-0.04, 0.0, 0.02}),
  };
  for (const auto& batch : batches) {
    imu::ImuProcessing imu = configured;
    iekf::Iekf filter(base_to_lidar, 9.81);
    ASSERT_TRUE(imu.initialize(batch, filter).has_value());
    const ImuEkfPrediction state = get_state(filter, imu);
    EXPECT_EQ(state.rotation, start->state.rotation);
    EXPECT_EQ(state.position, start->state.position);
    EXPECT_EQ(state.velocity, start->state.velocity);
    EXPECT_EQ(state.lidar_to_imu_rotation, start->state.lidar_to_imu_rotation);
    EXPECT_EQ(state.lidar_to_imu_translation, start->state.lidar_to_imu_translation);
    EXPECT_EQ(get_odometry_covariances(filter).pose, start->pose_covariance);
    EXPECT_EQ(get_twist_covariance_6x6(filter, imu), start->twist_covariance);
  }
}

}  // namespace
}  // namespace ostrel_reg
