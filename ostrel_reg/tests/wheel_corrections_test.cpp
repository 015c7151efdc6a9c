#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "ostrel_core/log.hpp"
#include "ostrel_reg/iekf/base_velocity.hpp"
#include "ostrel_reg/iekf/iekf.hpp"
#include "ostrel_reg/iekf/odometry_agreement.hpp"
#include "ostrel_reg/iekf/scalar_updates.hpp"
#include "test_support.hpp"

namespace ostrel_reg::iekf {
namespace {

using namespace ostrel_reg::testing;
using namespace error_index;
using ostrel_core::KinematicModel;
using ostrel_core::OdometryMessage;
namespace kinematic = ostrel_core::kinematic;
namespace log = ostrel_core::log;

// A filter whose IMU axes are the base axes (identity extrinsics), turned and tilted in the
// world and moving with the given body-frame velocity.
Iekf moving_filter(const Eigen::Vector3d& body_velocity, double cov_scale) {
  Iekf f({}, 9.81);
  f.state.rot = from_eigen(Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.1, -0.2, 1.0).normalized())));
  f.state.pos = {3, 4, 5};
  f.state.vel = rotation_of(f.state.rot) * body_velocity;
  f.cov = Matrix24::Identity() * cov_scale;
  return f;
}

Eigen::Vector3d body_velocity(const Iekf& f) { return rotation_of(f.state.rot).transpose() * f.state.vel; }

TEST(KinematicConstraints, ConstrainedComponentsMoveTowardZero) {
  struct Case {
    const char* name;
    KinematicModel model;
    bool lateral;
    bool vertical;
  };
  const Case cases[] = {
      {"Full3D", kinematic::Full3D{}, false, false},
      {"Differential", kinematic::Differential{}, true, true},
      {"Holonomic2D", kinematic::Holonomic2D{}, false, true},
      {"Ackermann", kinematic::Ackermann{}, true, true},
  };
  const Eigen::Vector3d v(2.0, 0.5, -0.3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iekf f = moving_filter(v, 1.0);
    const Iekf before = f;
    log::Capture capture;
    f.correct_kinematics(c.model, Eigen::Vector3d::Zero(), 0.05);
    const Eigen::Vector3d after = body_velocity(f);
    EXPECT_NEAR(after.x(), v.x(), 1e-12);
    // With P = I the gain norm is about 1, clamped to 0.8: 80 % of the violation goes.
    EXPECT_NEAR(after.y(), c.lateral ? 0.2 * v.y() : v.y(), 1e-12);
    EXPECT_NEAR(after.z(), c.vertical ? 0.2 * v.z() : v.z(), 1e-12);
    EXPECT_EQ(f.state.pos, before.state.pos);
    EXPECT_EQ(f.state.rot, before.state.rot);
    EXPECT_EQ(f.state.gravity, before.state.gravity);
    EXPECT_TRUE(capture.records().empty());
    if (!c.lateral && !c.vertical) {
      EXPECT_EQ(f.cov, before.cov);
    }
    EXPECT_LE((f.cov - f.cov.transpose()).cwiseAbs().maxCoeff(), 1e-15);
  }
}

TEST(KinematicConstraints, GainClampAndVariance) {
  struct Case {
    double cov_scale;
    double std;
    double kept;  // fraction of the lateral velocity left
  };
  const Case cases[] = {
      {1.0, 0.05, 0.2},         // gain ≈ 1 clamped to 0.8
      {0.01, 0.1, 0.5},         // gain 0.01 / (0.01 + 0.01) = 0.5, no clamp
      {0.01, 0.0, 0.2},         // std 0: variance 0, the update runs (S = hᵀPh > 0), gain 1 clamped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cov_scale);
    Iekf f = moving_filter({1.0, 0.4, 0.0}, c.cov_scale);
    f.correct_kinematics(kinematic::Differential{}, Eigen::Vector3d::Zero(), c.std);
    EXPECT_NEAR(body_velocity(f).y(), c.kept * 0.4, 1e-12);
    const double lowest = Eigen::SelfAdjointEigenSolver<Matrix24>(f.cov).eigenvalues().minCoeff();
    EXPECT_GE(lowest, -1e-15);
  }
}

TEST(KinematicConstraints, AckermannUsesTheRearAxleLeverArm) {
  // The IMU is at rest but yaws at 1 rad/s: the rear axle, 1 m behind, slides sideways at
  // −1 m/s. The constraint moves the IMU's lateral velocity to cancel 80 % of that.
  Iekf f = moving_filter(Eigen::Vector3d::Zero(), 1.0);
  f.correct_kinematics(kinematic::Ackermann{Eigen::Vector3d(-1.0, 0.0, 0.0)}, Eigen::Vector3d(0, 0, 1), 0.05);
  EXPECT_NEAR(body_velocity(f).y(), 0.8, 1e-12);

  // With no offset and no rate it is the differential model with a zero lever arm.
  Iekf a = moving_filter({1, 0.3, 0.2}, 1.0);
  Iekf d = moving_filter({1, 0.3, 0.2}, 1.0);
  a.correct_kinematics(kinematic::Ackermann{}, Eigen::Vector3d::Zero(), 0.05);
  d.correct_kinematics(kinematic::Differential{}, Eigen::Vector3d::Zero(), 0.05);
  EXPECT_EQ(a.state.vel, d.state.vel);
  EXPECT_EQ(a.cov, d.cov);
}

TEST(KinematicConstraints, ScalarUpdateWithACoupledCovariance) {
  // A covariance that couples the velocity with position and attitude: P·h has entries there,
  // which the gain must drop, and the Joseph form must add r·K·Kᵀ for the gain it used. The
  // expected values are written out here from the update's definition.
  struct Case {
    const char* name;
    double scale;
    bool clamped;
  };
  const Case cases[] = {{"gain below 0.8", 0.01, false}, {"gain clamped to 0.8", 2.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iekf f = moving_filter({1.0, 0.4, -0.2}, 1.0);
    f.cov = coupled_covariance(17, c.scale);
    const Iekf before = f;
    Vector24 h = Vector24::Zero();
    h.segment<3>(kVel) = rotation_of(f.state.rot).col(1);
    const double residual = -0.4;
    const double r = 0.01;
    iekf_scalar_constraint_update(f, residual, r, h);

    const Matrix24& p = before.cov;
    Vector24 k = p * h / (h.dot(p * h) + r);
    ASSERT_GT(k.head<6>().norm(), 0.1 * k.norm());  // the prior really couples them
    k.head<6>().setZero();
    ASSERT_EQ(k.norm() > 0.8, c.clamped);
    if (c.clamped) k *= 0.8 / k.norm();
    const Matrix24 a = Matrix24::Identity() - k * h.transpose();
    const Matrix24 cov = a * p * a.transpose() + r * k * k.transpose();
    const StateIKFom expected = box_plus(before.state, k * residual);

    EXPECT_EQ(f.state.pos, before.state.pos);
    EXPECT_EQ(f.state.rot, before.state.rot);
    EXPECT_LT(box_minus(f.state, expected).norm(), 1e-12);
    EXPECT_LT((f.cov - cov).cwiseAbs().maxCoeff(), 1e-12 * p.cwiseAbs().maxCoeff());
  }
}

// A vehicle that turns while it rolls and pitches, with its IMU and lidar mounted away from
// the base origin and turned against it. Built from the physics alone: the IMU moves with the
// base origin's velocity plus ω × (IMU origin in the base frame).
struct OffsetVehicle {
  Eigen::Quaterniond r_wb{Eigen::AngleAxisd(0.9, Eigen::Vector3d(0.05, -0.1, 1.0).normalized())};  // base → world
  Eigen::Quaterniond r_bl{Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1.0, 0.1).normalized())};    // lidar → base
  Eigen::Vector3d t_bl{0.8, -0.25, 1.1};                                                          // lidar in base
  Eigen::Quaterniond r_il{Eigen::AngleAxisd(2.5, Eigen::Vector3d(1.0, -0.3, 0.4).normalized())};   // lidar → IMU
  Eigen::Vector3d t_il{0.12, 0.3, -0.07};                                                         // lidar in IMU
  Eigen::Vector3d omega_b{0.2, -0.3, 0.8};                                                        // rad/s, base axes

  Eigen::Matrix3d imu_to_base() const { return r_bl.toRotationMatrix() * r_il.toRotationMatrix().transpose(); }
  Eigen::Vector3d rate_in_imu() const { return imu_to_base().transpose() * omega_b; }
  Eigen::Vector3d base_axis(int i) const { return r_wb.toRotationMatrix().col(i); }

  // The filter of an IMU that moves exactly with a base origin of velocity v_b (base axes).
  Iekf filter(const Eigen::Vector3d& v_b, double cov_scale) const {
    const Eigen::Vector3d imu_in_base = t_bl - imu_to_base() * t_il;
    Iekf f(rigid_pose(r_bl, t_bl), 9.81);
    f.state.rot = from_eigen(Eigen::Quaterniond(r_wb.toRotationMatrix() * imu_to_base()));
    f.state.lidar_imu_rot = from_eigen(r_il);
    f.state.lidar_imu_trans = t_il;
    f.state.vel = r_wb * (v_b + omega_b.cross(imu_in_base));
    f.cov = Matrix24::Identity() * cov_scale;
    return f;
  }
};

TEST(KinematicConstraints, LeverArmOfAnOffsetImuOnATurningVehicle) {
  // P = 0.01·I and std = 0.1: each constraint has gain 0.01 / (0.01 + 0.01) = 0.5 along its
  // base axis in the world (the two axes are orthogonal, so the second sees the same gain).
  // A base origin without side or vertical slip is left alone however fast the IMU itself
  // slides; a slip of the base origin loses half of each constrained component.
  struct Case {
    const char* name;
    KinematicModel model;
    Eigen::Vector3d v_b;
    bool lateral;
  };
  const Case cases[] = {
      {"Differential, no slip", kinematic::Differential{}, {2.0, 0.0, 0.0}, true},
      {"Differential, slipping", kinematic::Differential{}, {2.0, 0.3, -0.2}, true},
      {"Holonomic2D, no slip", kinematic::Holonomic2D{}, {2.0, 0.0, 0.0}, false},
      {"Holonomic2D, slipping", kinematic::Holonomic2D{}, {2.0, 0.3, -0.2}, false},
  };
  const OffsetVehicle vehicle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iekf f = vehicle.filter(c.v_b, 0.01);
    const Eigen::Vector3d vel = f.state.vel;
    // The IMU's own velocity breaks both constraints, so a lever arm of the wrong sign or
    // length cannot pass for the right one.
    const Eigen::Vector3d imu_body = vehicle.r_wb.inverse() * vel;
    ASSERT_GT(std::abs(imu_body.y() - c.v_b.y()), 0.1);
    ASSERT_GT(std::abs(imu_body.z() - c.v_b.z()), 0.1);

    f.correct_kinematics(c.model, vehicle.rate_in_imu(), 0.1);
    Eigen::Vector3d expected = vel - 0.5 * c.v_b.z() * vehicle.base_axis(2);
    if (c.lateral) expected -= 0.5 * c.v_b.y() * vehicle.base_axis(1);
    EXPECT_LT((f.state.vel - expected).norm(), 1e-12) << (f.state.vel - expected).transpose();
  }
}

TEST(KinematicConstraints, InvalidInnovationVarianceSkipsEachConstraint) {
  Iekf f = moving_filter({1, 0.3, 0.2}, 0.0);
  const Iekf before = f;
  log::Capture capture;
  {
    const ScopedDebounceWindow every_line(0.0);
    f.correct_kinematics(kinematic::Differential{}, Eigen::Vector3d::Zero(), 0.0);
  }
  EXPECT_EQ(f.state.vel, before.state.vel);
  EXPECT_EQ(f.cov, before.cov);
  const auto warnings = capture.records(log::Level::Warn, "ostrel_reg::iekf");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "Invalid innovation variance in kinematic constraint (1 such since the last line)");

  // Once per interval, with the count of those no line reported.
  {
    const ScopedDebounceWindow closed(3600.0);
    for (int i = 0; i < 3; ++i) f.correct_kinematics(kinematic::Differential{}, Eigen::Vector3d::Zero(), 0.0);
  }
  {
    const ScopedDebounceWindow every_line(0.0);
    f.correct_kinematics(kinematic::Holonomic2D{}, Eigen::Vector3d::Zero(), 0.0);
  }
  const auto later = capture.records(log::Level::Warn, "ostrel_reg::iekf");
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[2].message, "Invalid innovation variance in kinematic constraint (7 such since the last line)");
}

// The gyroscope's reading at an odometry sample of a vehicle that does not turn.
const Eigen::Vector3d kNoTurn = Eigen::Vector3d::Zero();

OdometryMessage odometry(double t, const Eigen::Vector3d& v, std::array<double, 3> diagonal = {0, 0, 0}) {
  OdometryMessage o;
  o.stamp_sec = static_cast<std::int32_t>(std::floor(t));
  o.stamp_nanosec = static_cast<std::uint32_t>(std::llround((t - std::floor(t)) * 1e9));
  o.linear_velocity = {v.x(), v.y(), v.z()};
  o.twist_covariance[0] = diagonal[0];
  o.twist_covariance[7] = diagonal[1];
  o.twist_covariance[14] = diagonal[2];
  return o;
}

Iekf initialised_filter(double time) {
  Iekf f({}, 9.81);
  f.initialized = true;
  f.time = time;
  return f;
}

TEST(OdometryCorrection, VarianceSelection) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::optional<double> configured;
    std::array<double, 3> diagonal;
    double dt;
    double expected_r;
  };
  const Case cases[] = {
      {"configured, no floor", 0.0005, {0.5, 0.5, 0.5}, 0.0, 0.0005},
      {"configured, aged", 0.02, {0, 0, 0}, 0.1, 0.02 * 1.5},
      {"largest linear variance", std::nullopt, {0.01, 0.02, nan}, 0.0, 0.02},
      {"NaN passed over, aged", std::nullopt, {nan, 0.5, 0.1}, 0.2, 1.0},
      {"floor", std::nullopt, {0.0001, 0.0002, 0.0003}, 0.0, 0.001},
      {"all NaN", std::nullopt, {nan, nan, nan}, 0.0, 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iekf f = initialised_filter(10.0);
    const double p = 0.5;
    f.cov = Matrix24::Identity() * p;
    const double t = 10.0 + c.dt;
    f.correct_with_body_velocities(odometry(t, {1, 0, 0}, c.diagonal), kinematic::Differential{}, c.configured,
                                   kNoTurn);
    EXPECT_EQ(f.time, odometry(t, {}).stamp());
    // vel = g·(1 − 0) with g = p / (r + p).
    const double g = f.state.vel.x();
    EXPECT_NEAR(p / g - p, c.expected_r, 1e-12);
    EXPECT_NEAR(f.cov(kVel, kVel), p - g * p, 1e-15);
  }
}

TEST(OdometryCorrection, FusedComponentsPerModel) {
  struct Case {
    const char* name;
    KinematicModel model;
    std::array<bool, 3> fused;
  };
  const Case cases[] = {
      {"Full3D", kinematic::Full3D{}, {true, true, true}},
      {"Differential", kinematic::Differential{}, {true, false, false}},
      {"Holonomic2D", kinematic::Holonomic2D{}, {true, true, false}},
      {"Ackermann", kinematic::Ackermann{}, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iekf f = initialised_filter(1.0);
    f.correct_with_body_velocities(odometry(1.0, {1, 2, 3}), c.model, 1.0, kNoTurn);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.state.vel[i] != 0.0, c.fused[static_cast<std::size_t>(i)]) << i;
  }
}

// A vehicle heading somewhere in the world, its IMU mounted turned against the base (and the
// lidar between them turned too), all origins together. The filter's velocity is off by
// `error` (base axes) and uncertain by p along every axis; nothing else is uncertain.
Iekf headed_filter(const Eigen::Quaterniond& base_to_world, const Eigen::Vector3d& v_b, const Eigen::Vector3d& error,
                   double p) {
  const Eigen::Quaterniond r_bl(Eigen::AngleAxisd(0.6, Eigen::Vector3d(0.0, 1.0, 0.5).normalized()));
  const Eigen::Quaterniond r_il(Eigen::AngleAxisd(-0.4, Eigen::Vector3d(1.0, 0.1, 0.0).normalized()));
  Iekf f = initialised_filter(1.0);
  f.base_to_lidar = rigid_pose(r_bl, Eigen::Vector3d::Zero());
  f.state.lidar_imu_rot = from_eigen(r_il);
  f.state.rot = from_eigen(base_to_world * r_bl * r_il.inverse());
  f.state.vel = base_to_world * (v_b + error);
  f.cov = Matrix24::Zero();
  f.cov.block<3, 3>(kVel, kVel) = Eigen::Matrix3d::Identity() * p;
  return f;
}

// Wheel odometry measures the speed along the vehicle's own axes, wherever it heads: each
// observed axis loses the share r / (p + r) of its error, the others keep theirs.
TEST(OdometryCorrection, FusesTheBaseAxesTheModelObservesWhateverTheHeading) {
  struct Heading {
    const char* name;
    Eigen::Quaterniond base_to_world;
  };
  const Heading headings[] = {
      {"along world x", Eigen::Quaterniond::Identity()},
      {"along world y", Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitZ()))},
      {"turned and tilted", Eigen::Quaterniond(Eigen::AngleAxisd(2.2, Eigen::Vector3d(0.1, 0.2, 1.0).normalized()))},
  };
  struct Model {
    const char* name;
    KinematicModel model;
    std::array<bool, 3> observed;  // forward, lateral, vertical
  };
  const Model models[] = {
      {"Full3D", kinematic::Full3D{}, {true, true, true}},
      {"Differential", kinematic::Differential{}, {true, false, false}},
      {"Holonomic2D", kinematic::Holonomic2D{}, {true, true, false}},
      {"Ackermann", kinematic::Ackermann{Eigen::Vector3d(-1.0, 0.0, 0.0)}, {true, false, false}},
  };
  const Eigen::Vector3d v_b(1.5, -0.5, 0.25);
  const Eigen::Vector3d error(0.4, -0.3, 0.2);
  const double p = 0.5;
  const double r = 0.25;
  for (const Heading& heading : headings) {
    for (const Model& m : models) {
      SCOPED_TRACE(std::string(heading.name) + ", " + m.name);
      Iekf f = headed_filter(heading.base_to_world, v_b, error, p);
      log::Capture capture;
      f.correct_with_body_velocities(odometry(1.0, v_b), m.model, r, kNoTurn);
      EXPECT_TRUE(capture.records().empty());
      const Eigen::Vector3d left = heading.base_to_world.inverse() * f.state.vel - v_b;
      for (int i = 0; i < 3; ++i) {
        const double kept = m.observed[static_cast<std::size_t>(i)] ? r / (p + r) : 1.0;
        EXPECT_NEAR(left[i], kept * error[i], 1e-12) << "base axis " << i;
      }
    }
  }
}

// A vehicle that turns while it drives, its IMU away from the base origin. Built from the
// physics: the IMU moves with the base origin's velocity plus ω × (the IMU's origin in the base
// frame), and its gyroscope reads the turn with its bias.
struct TurningVehicle {
  Eigen::Vector3d imu_in_base;  // m, the IMU's origin in base coordinates
  Eigen::Vector3d omega_b;      // rad/s, base axes
  Eigen::Vector3d v_b{1.0, 0.0, 0.0};
  Eigen::Quaterniond r_wb{Eigen::AngleAxisd(0.9, Eigen::Vector3d(0.05, -0.1, 1.0).normalized())};  // base → world
  Eigen::Quaterniond r_bl{Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1.0, 0.1).normalized())};    // lidar → base
  Eigen::Quaterniond r_il{Eigen::AngleAxisd(2.5, Eigen::Vector3d(1.0, -0.3, 0.4).normalized())};   // lidar → IMU
  Eigen::Vector3d t_il{0.12, 0.3, -0.07};                                                         // lidar in IMU
  Eigen::Vector3d gyro_bias{0.004, -0.006, 0.003};

  Eigen::Matrix3d imu_to_base() const { return r_bl.toRotationMatrix() * r_il.toRotationMatrix().transpose(); }
  Eigen::Vector3d gyro_reading() const { return imu_to_base().transpose() * omega_b + gyro_bias; }

  // A filter whose estimate is the vehicle's, with the covariance of a filter that registers
  // scans: centimetres per second and milliradians.
  Iekf filter() const {
    Iekf f = initialised_filter(1.0);
    f.base_to_lidar = rigid_pose(r_bl, imu_in_base + imu_to_base() * t_il);
    f.state.rot = from_eigen(Eigen::Quaterniond(r_wb.toRotationMatrix() * imu_to_base()));
    f.state.lidar_imu_rot = from_eigen(r_il);
    f.state.lidar_imu_trans = t_il;
    f.state.vel = r_wb * (v_b + omega_b.cross(imu_in_base));
    f.state.gyro_bias = gyro_bias;
    f.cov = Matrix24::Identity() * 1e-6;
    f.cov.block<3, 3>(kVel, kVel) = Eigen::Matrix3d::Identity() * 1e-4;
    return f;
  }
};

// Clean odometry of a base origin away from the IMU, in turns up to 1 rad/s: the sample agrees
// with the estimate exactly, so it is neither rejected nor moves the velocity. Fusing it as
// the IMU's velocity (leaving out ω × r) is off by the lever's length times the turn rate.
TEST(OdometryCorrection, MeasuresTheBaseOriginOfATurningVehicle) {
  struct Case {
    const char* name;
    KinematicModel model;
    Eigen::Vector3d imu_in_base;
    Eigen::Vector3d omega_b;
  };
  const Case cases[] = {
      {"IMU 0.5 m ahead of the base, yawing at 0.3 rad/s", kinematic::Differential{}, {0.5, 0.0, 0.0}, {0.0, 0.0, 0.3}},
      {"IMU 0.5 m to the side, yawing at 1 rad/s", kinematic::Holonomic2D{}, {0.0, 0.5, 0.0}, {0.0, 0.0, 1.0}},
      {"roof IMU 1.2 m ahead of and 0.9 m above the rear axle", kinematic::Ackermann{Eigen::Vector3d(-1.2, 0, -0.9)},
       {1.2, 0.0, 0.9}, {0.05, -0.1, 0.8}},
      {"IMU 2.5 m from the base, rolling, pitching and yawing", kinematic::Full3D{}, {-2.0, 1.2, 0.9},
       {0.2, -0.3, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TurningVehicle vehicle{c.imu_in_base, c.omega_b};
    Iekf f = vehicle.filter();
    const Eigen::Vector3d vel = f.state.vel;
    const ScopedDebounceWindow every_line(0.0);
    log::Capture capture;
    f.correct_with_body_velocities(odometry(1.0, vehicle.v_b, {4e-4, 4e-4, 4e-4}), c.model, std::nullopt,
                                   vehicle.gyro_reading());
    for (const log::Record& record : capture.records()) ADD_FAILURE() << record.message;
    EXPECT_LT((f.state.vel - vel).norm(), 1e-12) << (f.state.vel - vel).transpose();
  }
}

// The Jacobian of the predicted base velocity against the estimate moved along each error
// component (central differences through box_plus): exact for the velocity, the attitude and the
// gyroscope bias; the extrinsic is left out by design.
TEST(BaseVelocity, JacobianMatchesTheEstimateMovedAlongEachComponent) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    Iekf f({}, 9.81);
    f.state = random_state(rng);
    f.base_to_lidar = rigid_pose(Eigen::Quaterniond(rotation_of(random_unit_quaternion(rng))), random_vector(rng, 2.0));
    const Eigen::Vector3d reading = random_vector(rng, 1.0);
    const BaseVelocity at = predict_base_velocity(f, reading);
    for (int j = 0; j < kErrorStateDim; ++j) {
      const bool modelled = (j >= kVel && j < kVel + 3) || (j >= kRot && j < kRot + 3) ||
                            (j >= kGyroBias && j < kGyroBias + 3);
      if (!modelled) {
        EXPECT_EQ(at.jacobian.col(j), Eigen::Vector3d::Zero()) << j;
        continue;
      }
      const double step = 1e-6;
      Iekf ahead = f;
      Iekf behind = f;
      ahead.state = box_plus(f.state, Vector24::Unit(j) * step);
      behind.state = box_plus(f.state, Vector24::Unit(j) * -step);
      const Eigen::Vector3d numeric = (predict_base_velocity(ahead, reading).velocity -
                                       predict_base_velocity(behind, reading).velocity) / (2.0 * step);
      EXPECT_LT((numeric - at.jacobian.col(j)).norm(), 1e-7 * (1.0 + numeric.norm())) << j;
    }
  }
}

TEST(OdometryCorrection, OlderSamplesAndUninitialisedFilterAreRefused) {
  {
    Iekf f = initialised_filter(10.0);
    log::Capture capture;
    {
      const ScopedDebounceWindow open(0.0);
      f.correct_with_body_velocities(odometry(9.5, {1, 0, 0}), kinematic::Full3D{}, std::nullopt, kNoTurn);
    }
    {
      const ScopedDebounceWindow closed(3600.0);
      f.correct_with_body_velocities(odometry(9.75, {1, 0, 0}), kinematic::Full3D{}, std::nullopt, kNoTurn);
    }
    EXPECT_EQ(f.time, 10.0);
    EXPECT_EQ(f.state.vel, Eigen::Vector3d::Zero());
    // Rate-limited: the second refusal within the window stays silent.
    const auto warnings = capture.records(log::Level::Warn, "ostrel_reg::iekf");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "Odometry message time 9.500 s is older than filter time 10.000 s. Skipping. (1 such since the last line)");
  }
  {
    Iekf f({}, 9.81);
    f.time = 10.0;
    log::Capture capture;
    f.correct_with_body_velocities(odometry(12.0, {1, 0, 0}), kinematic::Full3D{}, std::nullopt, kNoTurn);
    f.correct_with_body_velocities(odometry(9.0, {1, 0, 0}), kinematic::Full3D{}, std::nullopt, kNoTurn);
    EXPECT_EQ(f.time, 10.0);
    EXPECT_EQ(f.state.vel, Eigen::Vector3d::Zero());
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(OdometryCorrection, InvalidVarianceAndNonFiniteCorrectionAreSkipped) {
  const ScopedDebounceWindow every_line(0.0);
  Iekf f = initialised_filter(1.0);
  f.cov(kVel, kVel) = 0.0;
  log::Capture capture;
  f.correct_with_body_velocities(odometry(1.0, {1, 1, 1}), kinematic::Holonomic2D{}, 0.0, kNoTurn);
  EXPECT_EQ(f.state.vel.x(), 0.0);
  // The next component is still fused: r = 0 and P = 1 give the gain 1.
  EXPECT_EQ(f.state.vel.y(), 1.0);
  const auto warnings = capture.records(log::Level::Warn, "ostrel_reg::iekf");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Invalid innovation variance in velocity[0] correction (1 such since the last line)");

  Iekf g = initialised_filter(1.0);
  log::Capture nan_capture;
  g.correct_with_body_velocities(odometry(1.0, {std::nan(""), 0, 0}), kinematic::Differential{}, 0.1, kNoTurn);
  EXPECT_EQ(g.state.vel.x(), 0.0);
  EXPECT_EQ(g.cov, Matrix24::Identity());
  const auto nan_warnings = nan_capture.records(log::Level::Warn, "ostrel_reg::iekf");
  ASSERT_EQ(nan_warnings.size(), 1u);
  EXPECT_EQ(nan_warnings[0].message, "NaN in velocity[0] update (1 such since the last line)");
}

// The gate: a sample within about eight standard deviations of the filter's velocity (both
// covariances counted) is fused, one beyond is rejected with a warning that gives the figures,
// and the filter keeps its velocity and covariance. The bound grows with the number of
// components the model fuses.
TEST(OdometryGate, RejectsASampleInconsistentWithTheVelocityAndBothCovariances) {
  struct Case {
    const char* name;
    KinematicModel model;
    Eigen::Vector3d measured;
    bool fused;
  };
  // With P(vel) = 0.5·I and a variance of 0.5 the innovation covariance is I: the normalised
  // innovation is the sum of the squared components fused.
  const Case cases[] = {
      {"one component, 8.00 deviations", kinematic::Differential{}, {8.0, 0.0, 0.0}, true},
      {"one component, 8.03 deviations", kinematic::Differential{}, {8.03, 0.0, 0.0}, false},
      {"two components, 8.14 deviations", kinematic::Holonomic2D{}, {5.5, 6.0, 100.0}, true},
      {"two components, 8.32 deviations", kinematic::Holonomic2D{}, {5.5, 6.25, 0.0}, false},
      {"three components, 8.52 deviations", kinematic::Full3D{}, {6.0, 5.0, 3.4}, true},
      {"three components, 8.56 deviations", kinematic::Full3D{}, {6.0, 5.0, 3.5}, false},
      {"a spike of 50 m/s", kinematic::Full3D{}, {50.0, 0.0, 0.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iekf f = initialised_filter(1.0);
    f.cov = Matrix24::Identity() * 0.5;
    const Matrix24 before = f.cov;
    const ScopedDebounceWindow every_line(0.0);
    log::Capture capture;
    f.correct_with_body_velocities(odometry(1.25, c.measured), c.model, 0.5 / (1.0 + 5.0 * 0.25), kNoTurn);
    EXPECT_EQ(f.time, 1.25);
    const auto warnings = capture.records(log::Level::Warn, "ostrel_reg::iekf");
    if (c.fused) {
      EXPECT_NE(f.state.vel.x(), 0.0);
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    EXPECT_EQ(f.state.vel, Eigen::Vector3d::Zero());
    EXPECT_EQ(f.cov, before);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].message.starts_with("Odometry sample stamped 1.250 s rejected: its velocity ("))
        << warnings[0].message;
    if (c.measured.x() == 50.0) {
      EXPECT_EQ(warnings[0].message,
                "Odometry sample stamped 1.250 s rejected: its velocity (50.000, 0.000, 0.000) m/s (base frame) lies "
                "50.0 standard deviations from the base's velocity the filter predicts, (0.000, 0.000, 0.000) m/s (1 "
                "such since the last line)");
    }
  }
}

// The gate's innovation covariance holds what the model's attitude contributes: an estimate
// whose heading is uncertain by 0.1 rad sees a forward speed of 2 m/s anywhere within about
// 0.2 m/s sideways, and the forward speed not at all.
TEST(OdometryGate, CountsTheUncertaintyOfTheAttitudeWhereTheModelFeelsIt) {
  struct Case {
    const char* name;
    Eigen::Vector3d measured;  // base axes
    bool fused;
  };
  const Case cases[] = {
      {"0.5 m/s sideways, 2.5 deviations", {2.0, 0.5, 0.0}, true},
      {"2 m/s sideways, 10 deviations", {2.0, 2.0, 0.0}, false},
      {"0.5 m/s faster forward, 35 deviations", {2.5, 0.0, 0.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iekf f = initialised_filter(1.0);
    f.state.vel = {2.0, 0.0, 0.0};
    f.cov = Matrix24::Identity() * 1e-8;
    f.cov.block<3, 3>(kVel, kVel) = Eigen::Matrix3d::Identity() * 1e-4;
    f.cov(kRot + 2, kRot + 2) = 0.01;
    const Iekf before = f;
    const ScopedDebounceWindow every_line(0.0);
    log::Capture capture;
    f.correct_with_body_velocities(odometry(1.0, c.measured), kinematic::Holonomic2D{}, 1e-4, kNoTurn);
    EXPECT_EQ(capture.records(log::Level::Warn, "ostrel_reg::iekf").empty(), c.fused);
    EXPECT_EQ(f.state.vel != before.state.vel, c.fused);
    // The odometry corrects the velocity alone.
    EXPECT_EQ(f.state.rot, before.state.rot);
    EXPECT_EQ(f.state.pos, before.state.pos);
  }
}

// A stream that the gate keeps rejecting (here: in km/h) earns one warning that names the usual
// causes, not one per stretch.
TEST(OdometryGate, AStreamInWrongUnitsIsToldOnce) {
  Iekf f = initialised_filter(0.0);
  f.state.vel = {2.0, 0.0, 0.0};
  f.cov = Matrix24::Identity() * 1e-4;
  log::Capture capture;
  for (int k = 1; k <= 500; ++k) {
    f.correct_with_body_velocities(odometry(0.02 * k, {7.2, 0.0, 0.0}), kinematic::Differential{}, std::nullopt,
                                   kNoTurn);
  }
  EXPECT_EQ(f.state.vel.x(), 2.0);
  std::size_t told = 0;
  for (const log::Record& record : capture.records(log::Level::Warn, "ostrel_reg::iekf")) {
    if (!record.message.starts_with("The wheel odometry disagrees with the motion")) continue;
    ++told;
    EXPECT_NE(record.message.find("Check its units (m/s)"), std::string::npos);
  }
  EXPECT_EQ(told, 1u);
}

// Verdicts judged by stretches of 3 s of the stream: mostly rejected (more than half, of at
// least ten samples) earns the warning once; it comes again only after a stretch mostly
// accepted.
TEST(OdometryAgreement, WarnsWhenMostSamplesOfAStretchAreRejected) {
  struct Case {
    const char* name;
    double rate;     // samples per second
    double seconds;  // of stream
    std::function<bool(double)> rejected;
    int warnings;
  };
  const Case cases[] = {
      {"all accepted", 50.0, 10.0, [](double) { return false; }, 0},
      {"a burst of one second in every three", 50.0, 12.0, [](double t) { return std::fmod(t, 3.0) < 1.0; }, 0},
      {"all rejected", 50.0, 12.0, [](double) { return true; }, 1},
      {"three in five rejected", 50.0, 12.0, [](double t) { return std::fmod(t, 0.1) < 0.06; }, 1},
      {"rejected, accepted, rejected again", 50.0, 13.0, [](double t) { return t < 4.0 || t >= 8.0; }, 2},
      {"too few samples to tell", 2.0, 20.0, [](double) { return true; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdometryAgreement agreement;
    log::Capture capture;
    int warned = 0;
    const int samples = static_cast<int>(c.rate * c.seconds);
    for (int k = 0; k < samples; ++k) {
      const double t = 100.0 + static_cast<double>(k) / c.rate;
      warned += agreement.record(t, c.rejected(t - 100.0)) ? 1 : 0;
    }
    EXPECT_EQ(warned, c.warnings);
    EXPECT_EQ(capture.records(log::Level::Warn, "ostrel_reg::iekf").size(), static_cast<std::size_t>(c.warnings));
  }
}

}  // namespace
}  // namespace ostrel_reg::iekf
