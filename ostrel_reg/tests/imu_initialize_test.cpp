#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <random>
#include <vector>

#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_reg/imu/imu_processing.hpp"
#include "test_support.hpp"

namespace ostrel_reg::imu {
namespace {

using namespace ostrel_reg::testing;
using ostrel_core::ImuMessage;
using ostrel_core::RigidPose;
namespace log = ostrel_core::log;

struct Rig {
  RigidPose lidar_to_imu;
  RigidPose base_to_lidar;
};

// A batch at rest: the IMU, turned by `imu_attitude` against the level base, measures the
// reaction to gravity in its own axes.
std::vector<ImuMessage> rest_batch(const Eigen::Matrix3d& imu_attitude, const Eigen::Vector3d& gyro, int n,
                                   double magnitude = 9.81) {
  std::vector<ImuMessage> batch;
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector3d wiggle(0.01 * std::sin(i), -0.02 * std::cos(i), 0.015 * std::sin(2 * i));
    batch.push_back(imu_sample(100.0 + 0.005 * i, gyro + 0.1 * wiggle,
                               imu_attitude.transpose() * Eigen::Vector3d(0, 0, magnitude) + wiggle));
  }
  batch.back().frame_id = "imu_last";
  return batch;
}

Eigen::Vector3d mean_of(const std::vector<ImuMessage>& batch, bool acceleration) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const auto& m : batch) {
    const auto& v = acceleration ? m.linear_acceleration : m.angular_velocity;
    sum += Eigen::Vector3d(v[0], v[1], v[2]);
  }
  return sum / static_cast<double>(batch.size());
}

TEST(ImuInitialize, AlignsTheWorldWithTheBaseFrame) {
  const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();
  const Eigen::Quaterniond r_il(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.3, -0.5, 0.8).normalized()));
  const Eigen::Quaterniond r_bl(Eigen::AngleAxisd(-1.1, Eigen::Vector3d(0.9, 0.2, -0.1).normalized()));
  struct Case {
    const char* name;
    Rig rig;
    Eigen::Matrix3d base_tilt;  // attitude of the base against gravity during the batch
  };
  const Eigen::Matrix3d level = Eigen::Matrix3d::Identity();
  const Eigen::Matrix3d tilted = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
  const Case cases[] = {
      {"level", {rigid_pose(identity, Eigen::Vector3d::Zero()), rigid_pose(identity, Eigen::Vector3d::Zero())}, level},
      {"tilted", {rigid_pose(identity, Eigen::Vector3d::Zero()), rigid_pose(identity, Eigen::Vector3d::Zero())}, tilted},
      {"extrinsic", {rigid_pose(r_il, Eigen::Vector3d(0.1, -0.2, 0.05)), rigid_pose(identity, Eigen::Vector3d::Zero())}, level},
      {"both rotated",
       {rigid_pose(r_il, Eigen::Vector3d(0.1, -0.2, 0.05)), rigid_pose(r_bl, Eigen::Vector3d(1.5, 0.3, -0.7))},
       tilted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ostrel_core::ImuParameters parameters;
    ImuProcessing imu(parameters, c.rig.lidar_to_imu, c.rig.base_to_lidar);
    iekf::Iekf filter(c.rig.base_to_lidar, 9.81);

    const Eigen::Matrix3d r_il_m = rotation_of(Quaternion::from_xyzw(c.rig.lidar_to_imu.rotation));
    const Eigen::Vector3d t_il(c.rig.lidar_to_imu.translation.data());
    const Eigen::Matrix3d r_bl_m = rotation_of(Quaternion::from_xyzw(c.rig.base_to_lidar.rotation));
    const Eigen::Vector3d t_bl(c.rig.base_to_lidar.translation.data());
    // IMU axes in base coordinates: R_BL·R_ILᵀ; during the batch the base is tilted.
    const Eigen::Matrix3d imu_in_base = r_bl_m * r_il_m.transpose();
    const Eigen::Vector3d gyro(0.002, -0.001, 0.003);
    const std::vector<ImuMessage> batch = rest_batch(c.base_tilt * imu_in_base, gyro, 50);

    const std::optional<Eigen::Vector3d> result = imu.initialize(batch, filter);
    ASSERT_TRUE(result.has_value());
    const Eigen::Vector3d mean_acc = mean_of(batch, true);
    EXPECT_TRUE(result->isApprox(mean_acc, 1e-12));
    EXPECT_TRUE(filter.state.gyro_bias.isApprox(mean_of(batch, false), 1e-12));
    EXPECT_TRUE(filter.initialized);
    EXPECT_TRUE(imu.initialized);
    EXPECT_GE(filter.state.rot.w, 0.0);

    // Every base point maps to itself in the world: lidar ← base, IMU ← lidar, world ← IMU.
    const Eigen::Matrix3d r_wi = rotation_of(filter.state.rot);
    for (const Eigen::Vector3d& p_b : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-4, 0.5, 2)}) {
      const Eigen::Vector3d p_l = r_bl_m.transpose() * (p_b - t_bl);
      const Eigen::Vector3d p_i = r_il_m * p_l + t_il;
      EXPECT_TRUE((r_wi * p_i + filter.state.pos - p_b).isZero(1e-12)) << p_b.transpose();
    }
    // Gravity: magnitude 9.81, against the mean specific force, in world (= base) axes.
    EXPECT_NEAR(filter.state.gravity.norm(), 9.81, 1e-12);
    EXPECT_TRUE(filter.state.gravity.isApprox(-9.81 * r_wi * mean_acc.normalized(), 1e-12));
    EXPECT_TRUE(filter.state.gravity.normalized().isApprox(c.base_tilt.transpose() * Eigen::Vector3d(0, 0, -1), 1e-2));
    // The estimated extrinsic is the configured one.
    EXPECT_TRUE(same_rotation(filter.state.lidar_imu_rot, Quaternion::from_xyzw(c.rig.lidar_to_imu.rotation), 1e-12));
    EXPECT_EQ(filter.state.lidar_imu_trans, t_il);
    EXPECT_EQ(imu.last_imu.frame_id, "imu_last");
    EXPECT_EQ(imu.last_imu.stamp_sec, batch.back().stamp_sec);
    EXPECT_EQ(imu.last_imu.stamp_nanosec, batch.back().stamp_nanosec);
  }
}

TEST(ImuInitialize, LevelBatchAtRestGivesTheTextbookState) {
  ImuProcessing imu;
  iekf::Iekf filter({}, 9.81);
  filter.cov(3, 7) = 5.0;
  const std::vector<ImuMessage> batch = {imu_sample(1.0, {0.01, 0.02, 0.03}, {0, 0, 9.81})};
  const auto result = imu.initialize(batch, filter);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, Eigen::Vector3d(0, 0, 9.81));
  EXPECT_EQ(filter.state.rot, Quaternion::identity());
  EXPECT_TRUE(filter.state.pos.isZero(0.0));
  EXPECT_EQ(filter.state.gravity, Eigen::Vector3d(0, 0, -9.81));
  EXPECT_EQ(filter.state.gyro_bias, Eigen::Vector3d(0.01, 0.02, 0.03));
  iekf::Matrix24 expected = iekf::Matrix24::Identity();
  for (int i = 15; i < 18; ++i) expected(i, i) = 1e-4;
  for (int i = 18; i < 21; ++i) expected(i, i) = 1e-3;
  for (int i = 21; i < 24; ++i) expected(i, i) = 1e-5;
  EXPECT_EQ(filter.cov, expected);
  EXPECT_EQ(filter.time, 0.0);
}

TEST(ImuInitialize, GravityKeepsItsMagnitudeWhateverTheMeanNorm) {
  ImuProcessing imu;
  iekf::Iekf filter({}, 9.81);
  const std::vector<ImuMessage> batch = {imu_sample(1.0, {0, 0, 0}, {0, 5.7, 7.7320}),
                                         imu_sample(1.01, {0, 0, 0}, {0, 5.7, 7.7320})};
  ASSERT_TRUE(imu.initialize(batch, filter));
  EXPECT_NEAR(filter.state.gravity.norm(), 9.81, 1e-12);
  EXPECT_NEAR(imu.acceleration_scale(), 9.81 / Eigen::Vector3d(0, 5.7, 7.7320).norm(), 1e-15);
}

TEST(ImuInitialize, UnusableInputIsRefusedAndChangesNothing) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const Eigen::Quaterniond long_q(1.1, 0.0, 0.0, 0.0);  // M(q) = 1.21·I: not a rotation
  struct Case {
    const char* name;
    std::vector<ImuMessage> batch;
    Rig rig;
    const char* message_part;
  };
  const Rig plain{rigid_pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()),
                  rigid_pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero())};
  const std::vector<ImuMessage> good = {imu_sample(1.0, {0, 0, 0}, {0, 0, 9.81})};
  const Case cases[] = {
      {"empty", {}, plain, "empty"},
      {"zero mean", {imu_sample(1.0, {0, 0, 0}, {0, 0, 1}), imu_sample(1.1, {0, 0, 0}, {0, 0, -1})}, plain,
       "no direction"},
      {"all non-finite", {imu_sample(1.0, {0, 0, 0}, {nan, 0, 9.81}), imu_sample(1.1, {inf, 0, 0}, {0, 0, 9.81})},
       plain, "finite"},
      // Beyond any IMU's range: skipped like a non-finite sample (a mean of such readings could
      // overflow).
      {"beyond any IMU", {imu_sample(1.0, {0, 0, 0}, {1e308, 1e308, 0}), imu_sample(1.1, {200, 0, 0}, {0, 0, 9.81})},
       plain, "usable"},
      {"extrinsic not a rotation", good, {rigid_pose(long_q, Eigen::Vector3d::Zero()), plain.base_to_lidar},
       "lidar-to-IMU rotation"},
      {"base not a rotation", good, {plain.lidar_to_imu, rigid_pose(long_q, Eigen::Vector3d::Zero())},
       "base-to-lidar rotation"},
  };
  const ScopedDebounceWindow every_line(0.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImuProcessing imu(ostrel_core::ImuParameters{}, c.rig.lidar_to_imu, c.rig.base_to_lidar);
    iekf::Iekf filter(c.rig.base_to_lidar, 9.81);
    filter.cov(2, 2) = 3.0;
    const iekf::Iekf before = filter;
    log::Capture capture;
    EXPECT_FALSE(imu.initialize(c.batch, filter).has_value());
    EXPECT_FALSE(imu.initialized);
    EXPECT_FALSE(filter.initialized);
    EXPECT_EQ(filter.cov, before.cov);
    EXPECT_EQ(filter.state.gravity, before.state.gravity);
    EXPECT_EQ(filter.state.rot, before.state.rot);
    EXPECT_EQ(imu.mean_acc, Eigen::Vector3d::Zero());
    EXPECT_EQ(imu.last_imu.frame_id, "");
    const auto errors = capture.records(log::Level::Error, "ostrel_reg::imu");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find(c.message_part), std::string::npos) << errors[0].message;
    EXPECT_NE(errors[0].message.find("uninitialised"), std::string::npos);
  }
}

// A mean acceleration that no unit explains as gravity is refused with its likely cause, and the
// window collects again: scaled up, it would invent the motion (gravity removed from the
// readings: a mean of a few hundredths of a m/s² scaled by hundreds). An accelerometer that reads
// in g initialises, with a warning. So the scale applied to every acceleration stays within what
// a unit explains.
TEST(ImuInitialize, AMeanAccelerationThatIsNoGravityInAnyUnitIsRefusedWithItsLikelyCause) {
  struct Case {
    double norm;         // m/s², along a tilted axis
    bool initialises;
    const char* told;    // a part of the line told (a warning when it initialises); nullptr: none
  };
  const Case cases[] = {
      {9.81, true, nullptr}, {7.82, true, nullptr}, {11.8, true, nullptr},  // within 2 m/s² of gravity
      {1.0, true, "seems to read in g"}, {0.8, true, "seems to read in g"}, {1.2, true, "seems to read in g"},
      {0.037, false, "gravity seems removed"}, {0.79, false, "gravity seems removed"},
      {1.21, false, "moved during the window"}, {7.8, false, "moved during the window"},
      {11.82, false, "moved during the window"}, {32.2, false, "ft/s²"},
  };
  const ScopedDebounceWindow every_line(0.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.norm);
    ImuProcessing imu;
    iekf::Iekf filter({}, 9.81);
    log::Capture capture;
    const Eigen::Vector3d acc = Eigen::Vector3d(0.3, -0.2, 1.0).normalized() * c.norm;
    EXPECT_EQ(imu.initialize(std::vector{imu_sample(1.0, {0, 0, 0}, acc)}, filter).has_value(), c.initialises);
    EXPECT_EQ(imu.initialized, c.initialises);
    EXPECT_EQ(filter.initialized, c.initialises);
    const auto lines = capture.records(c.initialises ? log::Level::Warn : log::Level::Error, "ostrel_reg::imu");
    if (c.initialises) {
      EXPECT_EQ(imu.acceleration_scale(), 9.81 / acc.norm());
      // Within what a unit explains: about 1 in m/s², about 9.81 in g.
      const double scale = imu.acceleration_scale();
      EXPECT_TRUE((scale > 0.8 && scale < 1.3) || (scale > 8.1 && scale < 12.4)) << scale;
    } else {
      EXPECT_EQ(imu.acceleration_scale(), 1.0);
      EXPECT_EQ(filter.state.gravity, Eigen::Vector3d(0, 0, -9.81));
    }
    if (c.told == nullptr) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(fmt::format("is {:.3f} m/s²", acc.norm())), std::string::npos)
        << lines[0].message;
    EXPECT_NE(lines[0].message.find(c.told), std::string::npos) << lines[0].message;
  }
}

// Readings that average about 1 are gravity read in g only when they are steady: gravity removed
// from the readings of a vehicle that moves can average about 1 m/s² too.
TEST(ImuInitialize, ReadingsAboutOneAreGravityInGOnlyWhenSteady) {
  struct Case {
    const char* name;
    double wobble;  // amplitude of a swing of the readings along x, in their unit
    bool initialises;
  };
  const Case cases[] = {
      {"still, a little vibration", 0.05, true},
      {"swinging by a tenth", 0.13, true},    // 0.13 / √2 ≈ 0.092 RMS
      {"swinging by a fifth", 0.3, false},    // 0.21 RMS
      {"accelerating and braking", 1.0, false},
  };
  const ScopedDebounceWindow every_line(0.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImuProcessing imu;
    iekf::Iekf filter({}, 9.81);
    std::vector<ImuMessage> batch;
    for (int i = 0; i < 100; ++i) {
      batch.push_back(imu_sample(1.0 + 0.005 * i, {0, 0, 0}, {c.wobble * std::sin(0.5 * i), 0.0, 1.0}));
    }
    log::Capture capture;
    EXPECT_EQ(imu.initialize(batch, filter).has_value(), c.initialises);
    if (c.initialises) continue;
    const auto errors = capture.records(log::Level::Error, "ostrel_reg::imu");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("gravity seems removed"), std::string::npos) << errors[0].message;
    EXPECT_NE(errors[0].message.find("readings spread by"), std::string::npos) << errors[0].message;
  }
}

// A window steady at `norm` m/s² along z, 100 samples from `t0`.
std::vector<ImuMessage> steady_window(double t0, double norm) {
  std::vector<ImuMessage> batch;
  for (int i = 0; i < 100; ++i) {
    batch.push_back(imu_sample(t0 + 0.005 * i, {0, 0, 0}, {0.01 * std::sin(0.5 * i), 0.0, norm}));
  }
  return batch;
}

// An IMU whose window read no gravity at all has gravity removed from its readings: a later
// steady window of about 1 m/s² is the vehicle setting off, not gravity read in g, and is
// refused naming the earlier window. A window that read something else before (motion, another
// unit) leaves the g reading open, and gravity in m/s² is taken whatever came before.
TEST(ImuInitialize, AWindowAfterOneWithoutGravityIsNeverTakenForGravityInG) {
  struct Case {
    const char* name;
    std::vector<double> earlier;  // mean accelerations of the refused windows before
    double later;
    bool initialises;
  };
  const Case cases[] = {
      {"steady 1.18 first", {}, 1.18, true},
      {"steady 1.18 after no gravity", {0.05}, 1.18, false},
      {"steady 1.0 after two without gravity", {0.05, 0.6}, 1.0, false},
      {"steady 1.18 after a window that moved", {5.0}, 1.18, true},
      {"gravity in m/s² after no gravity", {0.05}, 9.81, true},
  };
  const ScopedDebounceWindow every_line(0.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImuProcessing imu;
    iekf::Iekf filter({}, 9.81);
    double t0 = 100.0;
    for (const double norm : c.earlier) {
      ASSERT_FALSE(imu.initialize(steady_window(t0, norm), filter).has_value());
      t0 += 0.5;
    }
    log::Capture capture;
    EXPECT_EQ(imu.initialize(steady_window(t0, c.later), filter).has_value(), c.initialises);
    EXPECT_EQ(imu.initialized, c.initialises);
    if (c.initialises) continue;
    EXPECT_EQ(imu.acceleration_scale(), 1.0);
    const auto errors = capture.records(log::Level::Error, "ostrel_reg::imu");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find(fmt::format("an earlier window read {:.3f} m/s², no gravity at all", c.earlier[0])),
              std::string::npos)
        << errors[0].message;
    EXPECT_NE(errors[0].message.find("this window's acceleration is the vehicle's motion, not gravity in g"),
              std::string::npos);
  }
}

// A window taken while the vehicle moves is told at warn with what it costs; a still IMU's
// noise, and a running engine's vibration, are not taken for motion.
TEST(ImuInitialize, AWindowTakenWhileTheVehicleMovesIsToldWithWhatItCosts) {
  struct Case {
    const char* name;
    double gyro_noise;    // rad/s per axis, one sample's standard deviation
    double acc_noise;     // m/s² per axis
    double sway;          // rad/s, amplitude of a roll rate swinging at 0.5 Hz
    double shake;         // m/s², amplitude of an acceleration along x at 25 Hz
    double surge;         // m/s², amplitude of an acceleration along x at 2 Hz (stop and go)
    bool told;
  };
  const Case cases[] = {
      {"still, the simulator's noise", 0.002, 0.02, 0.0, 0.0, 0.0, false},
      {"still, a noisy MEMS IMU", 0.004, 0.05, 0.0, 0.0, 0.0, false},
      {"still, an engine running", 0.003, 0.03, 0.0, 0.5, 0.0, false},
      // (A roll rate of 0.05 rad/s swinging over the half second spreads by about 0.017 rad/s.)
      {"swaying", 0.002, 0.02, 0.05, 0.0, 0.0, true},
      {"stop and go", 0.002, 0.02, 0.0, 0.0, 1.0, true},
  };
  const ScopedDebounceWindow every_line(0.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 draw(7);
    std::normal_distribution<double> unit(0.0, 1.0);
    std::vector<ImuMessage> batch;
    for (int i = 0; i < 100; ++i) {
      const double t = 0.005 * i;
      const Eigen::Vector3d gyro(c.sway * std::sin(2 * M_PI * 0.5 * t) + c.gyro_noise * unit(draw),
                                 c.gyro_noise * unit(draw), c.gyro_noise * unit(draw));
      const Eigen::Vector3d acc(c.shake * std::sin(2 * M_PI * 25 * t) + c.surge * std::sin(2 * M_PI * 2 * t) +
                                    c.acc_noise * unit(draw),
                                c.acc_noise * unit(draw), 9.81 + c.acc_noise * unit(draw));
      batch.push_back(imu_sample(100.0 + t, gyro, acc));
    }
    ImuProcessing imu;
    iekf::Iekf filter({}, 9.81);
    log::Capture capture;
    EXPECT_TRUE(imu.initialize(batch, filter).has_value());
    const auto warnings = capture.records(log::Level::Warn, "ostrel_reg::imu");
    ASSERT_EQ(warnings.size(), c.told ? 1u : 0u) << (warnings.empty() ? "" : warnings[0].message);
    if (!c.told) continue;
    const std::string& line = warnings[0].message;
    EXPECT_TRUE(line.starts_with("IMU initialisation: the vehicle seems to move during the initial window (100.000 to "
                                 "100.495 s): its angular rates spread by "))
        << line;
    EXPECT_NE(line.find("The filter assumes it starts at rest: its velocity starts at 0"), std::string::npos);
    EXPECT_NE(line.find("Start the IMU's stream while the vehicle stands still"), std::string::npos);
  }
}

// The window collects again after a refusal, every half second by default: the refusal is said at
// most once per interval, with the count of those no line reported.
TEST(ImuInitialize, RepeatedRefusalsAreRateLimitedWithACount) {
  ImuProcessing imu;
  iekf::Iekf filter({}, 9.81);
  log::Capture capture;
  const std::vector<ImuMessage> no_gravity = {imu_sample(1.0, {0, 0, 0}, {0, 0, 0})};
  {
    const ScopedDebounceWindow open(0.0);
    EXPECT_FALSE(imu.initialize(no_gravity, filter));
  }
  {
    const ScopedDebounceWindow closed(3600.0);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(imu.initialize(no_gravity, filter));
  }
  {
    const ScopedDebounceWindow open(0.0);
    EXPECT_FALSE(imu.initialize(no_gravity, filter));
  }
  const auto errors = capture.records(log::Level::Error, "ostrel_reg::imu");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message,
            "IMU initialisation refused: the mean acceleration (0, 0, 0) m/s² gives no direction of gravity; the filter "
            "stays uninitialised (1 such since the last line)");
  EXPECT_TRUE(errors[1].message.ends_with("(5 such since the last line)")) << errors[1].message;
}

TEST(ImuInitialize, NonFiniteSamplesAreSkippedWithAWarning) {
  ImuProcessing imu;
  iekf::Iekf filter({}, 9.81);
  std::vector<ImuMessage> batch = {imu_sample(1.0, {0.1, 0, 0}, {0, 0, 9.0}), imu_sample(1.1, {0.3, 0, 0}, {0, 0, 10.0}),
                                   imu_sample(1.2, {std::nan(""), 0, 0}, {0, 0, 9.81})};
  log::Capture capture;
  const auto result = imu.initialize(batch, filter);
  ASSERT_TRUE(result);
  EXPECT_NEAR(result->z(), 9.5, 1e-15);
  EXPECT_NEAR(filter.state.gyro_bias.x(), 0.2, 1e-15);
  std::size_t skipped = 0;
  for (const auto& record : capture.records(log::Level::Warn, "ostrel_reg::imu")) {
    skipped += record.message.find("skipped 1 of 3 initial IMU samples") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(skipped, 1u);
  // The sample that precedes the first span must be usable.
  EXPECT_EQ(imu.last_imu.stamp_nanosec, 100000000u);
}

TEST(ImuInitialize, SecondBatchRepeatsTheAlignment) {
  ImuProcessing imu;
  iekf::Iekf filter({}, 9.81);
  ASSERT_TRUE(imu.initialize(std::vector{imu_sample(1.0, {0, 0, 0}, {0, 0, 9.81})}, filter));
  filter.cov(0, 1) = 0.5;
  ASSERT_TRUE(imu.initialize(std::vector{imu_sample(2.0, {0, 0, 0.1}, {9.81, 0, 0})}, filter));
  EXPECT_EQ(filter.state.gravity, Eigen::Vector3d(-9.81, 0, 0));
  EXPECT_EQ(filter.cov(0, 1), 0.0);
  EXPECT_EQ(imu.last_imu.stamp_sec, 2);
}

TEST(ImuProcessing, ConstructionAndBaseToLidar) {
  ostrel_core::ImuParameters p;
  p.wheel_covariance = 0.02;
  p.gyro_covariance = {1, 2, 3};
  p.acc_covariance = {4, 5, 6};
  p.gyro_bias_covariance = {7, 8, 9};
  p.acc_bias_covariance = {10, 11, 12};
  const Eigen::Quaterniond q_bl(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()));
  ImuProcessing imu(p, rigid_pose(Eigen::Quaterniond::Identity(), {0.1, 0.2, 0.3}), rigid_pose(q_bl, {1, 0, 0}));
  EXPECT_EQ(imu.wheel_covariance, 0.02);
  EXPECT_EQ(imu.gyro_cov, Eigen::Vector3d(1, 2, 3).asDiagonal().toDenseMatrix());
  EXPECT_EQ(imu.acc_bias_cov, Eigen::Vector3d(10, 11, 12).asDiagonal().toDenseMatrix());
  EXPECT_EQ(imu.extrinsic_trans, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_TRUE(imu.lidar_to_base_rot.isApprox(q_bl.toRotationMatrix().transpose(), 1e-15));
  EXPECT_TRUE(imu.lidar_to_base_trans.isApprox(-(q_bl.toRotationMatrix().transpose() * Eigen::Vector3d(1, 0, 0)), 1e-15));
  const iekf::Matrix12 q = imu.process_noise();
  EXPECT_EQ(q(0, 0), 1);
  EXPECT_EQ(q(3, 3), 4);
  EXPECT_EQ(q(6, 6), 7);
  EXPECT_EQ(q(9, 9), 10);
  EXPECT_EQ(q(0, 1), 0);

  iekf::Iekf filter({}, 9.81);
  ASSERT_TRUE(imu.initialize(std::vector{imu_sample(1.0, {0, 0, 0}, {0, 0, 9.81})}, filter));
  const iekf::StateIKFom state = filter.state;
  imu.set_base_to_lidar(rigid_pose(Eigen::Quaterniond::Identity(), {0, 0, 2}));
  EXPECT_EQ(imu.lidar_to_base_rot, Eigen::Matrix3d::Identity());
  EXPECT_EQ(imu.lidar_to_base_trans, Eigen::Vector3d(0, 0, -2));
  EXPECT_EQ(filter.state.pos, state.pos);

  EXPECT_EQ(ImuProcessing().process_noise(), iekf::Matrix12::Zero());
}

TEST(ImuProcessing, PredictRefusesBeforeInitialisation) {
  ImuProcessing imu;
  iekf::Iekf filter({}, 9.81);
  filter.time = 4.0;
  try {
    (void)imu.predict(filter, {0, 0, 9.81}, {0, 0, 0}, 0.01);
    FAIL();
  } catch (const ostrel_core::Error& e) {
    EXPECT_STREQ(e.what(), "EKF not initialized");
  }
  EXPECT_EQ(filter.time, 4.0);
  EXPECT_EQ(imu.acceleration_scale(), 1.0);  // no mean acceleration yet

  ASSERT_TRUE(imu.initialize(std::vector{imu_sample(1.0, {0, 0, 0}, {0, 0, 9.81})}, filter));
  imu.last_rate = {0.1, 0.2, 0.3};
  const ImuEkfPrediction p = imu.predict(filter, {0, 0, 9.81}, {0, 0, 0}, 0.01);
  EXPECT_EQ(filter.time, 4.01);
  EXPECT_EQ(p.angular_velocity, (std::array<double, 3>{0.1, 0.2, 0.3}));
  EXPECT_EQ(p.rotation, (std::array<double, 4>{0, 0, 0, 1}));
}

}  // namespace
}  // namespace ostrel_reg::imu
