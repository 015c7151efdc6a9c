#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "imu/point_deskew.hpp"
#include "registration/wide_search.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_reg/imu/imu_processing.hpp"
#include "test_support.hpp"

namespace ostrel_reg::imu {
namespace {

using namespace ostrel_reg::testing;
using ostrel_core::ImuMessage;
using ostrel_core::OdometryMessage;
using ostrel_core::PointXYZIT;
namespace kinematic = ostrel_core::kinematic;
namespace log = ostrel_core::log;

constexpr double kHeader = 100.0;  // the scan's header stamp h
constexpr std::int64_t kImuPeriodNs = 5'000'000;  // 200 Hz

// A level IMU that yaws at a constant rate about its own origin, or accelerates at a constant
// rate without turning; both keep the accelerometer and gyroscope readings constant, so the
// mid-point propagation is exact apart from the Euler step of the position.
struct Motion {
  double yaw_rate = 0.0;
  Eigen::Vector3d v0 = Eigen::Vector3d::Zero();
  Eigen::Vector3d acc = Eigen::Vector3d::Zero();
  double t_ref = kHeader - 0.5;
  Eigen::Vector3d p_ref{1.0, -2.0, 0.5};
  double yaw0 = 0.0;  // rad, at t_ref
  // The velocity turns with the heading (an arc at constant speed, without acceleration)
  // instead of keeping its direction in the world.
  bool arc = false;

  Eigen::Matrix3d rot(double t) const {
    return Eigen::AngleAxisd(yaw0 + yaw_rate * (t - t_ref), Eigen::Vector3d::UnitZ()).toRotationMatrix();
  }
  Eigen::Vector3d pos(double t) const {
    const double tau = t - t_ref;
    if (!arc || yaw_rate == 0.0) return p_ref + v0 * tau + 0.5 * acc * tau * tau;
    const double s = std::sin(yaw_rate * tau);
    const double c = 1.0 - std::cos(yaw_rate * tau);
    return p_ref + Eigen::Vector3d(v0.x() * s - v0.y() * c, v0.x() * c + v0.y() * s, v0.z() * yaw_rate * tau) / yaw_rate;
  }
  Eigen::Vector3d vel(double t) const {
    if (!arc) return v0 + acc * (t - t_ref);
    return Eigen::AngleAxisd(yaw_rate * (t - t_ref), Eigen::Vector3d::UnitZ()).toRotationMatrix() * v0;
  }
  Eigen::Vector3d acceleration(double) const { return acc; }
  Eigen::Vector3d gyro() const { return {0.0, 0.0, yaw_rate}; }
  Eigen::Vector3d specific_force(double t) const { return rot(t).transpose() * (acc + Eigen::Vector3d(0, 0, 9.81)); }

  ImuMessage sample(std::int64_t stamp_ns) const {
    ImuMessage m;
    m.frame_id = "imu";
    m.stamp_sec = static_cast<std::int32_t>(stamp_ns / 1'000'000'000);
    m.stamp_nanosec = static_cast<std::uint32_t>(stamp_ns % 1'000'000'000);
    const Eigen::Vector3d f = specific_force(m.stamp());
    m.angular_velocity = {0.0, 0.0, yaw_rate};
    m.linear_acceleration = {f.x(), f.y(), f.z()};
    return m;
  }
};

struct Extrinsic {
  Eigen::Matrix3d r_il = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 0.5, 0).normalized()).toRotationMatrix();
  Eigen::Vector3d t_il{0.4, -0.25, 0.15};
};

std::int64_t to_ns(double t) { return std::llround(t * 1e9); }

struct Rig {
  ImuProcessing imu;
  iekf::Iekf filter{ostrel_core::RigidPose{}, 9.81};
};

// Initialised at rest (acceleration scale exactly 1), then placed on the trajectory at t0 as a
// previous span would have left it.
template <typename AnyMotion>
Rig primed_rig(const AnyMotion& motion, const Extrinsic& ex, double t0) {
  Rig rig{ImuProcessing(ostrel_core::ImuParameters{}, rigid_pose(Eigen::Quaterniond(ex.r_il), ex.t_il), {}), {{}, 9.81}};
  const std::vector<ImuMessage> rest = {imu_sample(t0 - 5.0, {0, 0, 0}, {0, 0, 9.81})};
  EXPECT_TRUE(rig.imu.initialize(rest, rig.filter));
  rig.filter.state.rot = from_eigen(Eigen::Quaterniond(motion.rot(t0)));
  rig.filter.state.pos = motion.pos(t0);
  rig.filter.state.vel = motion.vel(t0);
  rig.filter.state.gravity = {0, 0, -9.81};
  // The last sample strictly before t0.
  const std::int64_t before_ns = ((to_ns(t0) - 1) / kImuPeriodNs) * kImuPeriodNs;
  rig.imu.last_imu = motion.sample(before_ns);
  rig.imu.last_rate = motion.gyro();
  rig.imu.last_acc = motion.acceleration(t0);
  return rig;
}

// The samples a front end collects for the span [b, e].
template <typename AnyMotion>
std::vector<ImuMessage> span_samples(const AnyMotion& motion, double b, double e) {
  std::vector<ImuMessage> samples;
  for (std::int64_t ns = (to_ns(b) / kImuPeriodNs) * kImuPeriodNs; ns <= to_ns(e); ns += kImuPeriodNs) {
    const ImuMessage m = motion.sample(ns);
    if (m.stamp() >= b && m.stamp() <= e) samples.push_back(m);
  }
  return samples;
}

struct Scan {
  std::vector<PointXYZIT> points;
  std::vector<Eigen::Vector3d> world;
  double last_time = 0.0;  // l, seconds after the header stamp
};

Eigen::Vector3d world_to_lidar(const Motion& motion, const Extrinsic& ex, double t, const Eigen::Vector3d& w) {
  return ex.r_il.transpose() * (motion.rot(t).transpose() * (w - motion.pos(t)) - ex.t_il);
}

// Points of a static scene captured between f and f + 0.0987 s after the header stamp.
Scan capture(const Motion& motion, const Extrinsic& ex, double first_time, int count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> along(0.0, 0.0987);
  std::uniform_real_distribution<double> coord(-20.0, 20.0);
  Scan scan;
  scan.last_time = static_cast<float>(first_time + 0.0987);
  for (int k = 0; k < count; ++k) {
    float tau = static_cast<float>(first_time + along(rng));
    if (k == 0) tau = static_cast<float>(first_time);
    if (k == 1) tau = static_cast<float>(scan.last_time);
    const Eigen::Vector3d w(coord(rng), coord(rng), std::uniform_real_distribution<double>(-2, 5)(rng));
    const Eigen::Vector3d p = world_to_lidar(motion, ex, kHeader + tau, w);
    scan.points.push_back({static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()), 7.0f, tau});
    scan.world.push_back(w);
  }
  return scan;
}

struct Span {
  const char* name;
  double first_time;  // f
  double start;       // b − h
};

const Span kSpans[] = {
    {"first point at 0", 0.0, 0.0},
    {"first point at 0.02 s", 0.02, 0.02},
    {"first point at -0.1 s", -0.1, -0.1},
    {"previous scan dropped (t0 < t1)", 0.0, -0.1},
    {"span starts inside the scan", 0.0, 0.03},
};

void expect_deskewed(const Motion& motion, const Extrinsic& ex, const Scan& scan, const std::vector<PointXYZIT>& out,
                     double relative, double absolute) {
  const double end = kHeader + scan.last_time;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const Eigen::Vector3d expected = world_to_lidar(motion, ex, end, scan.world[k]);
    const Eigen::Vector3d got(out[k].x, out[k].y, out[k].z);
    ASSERT_LE((got - expected).norm(), relative * expected.norm() + absolute)
        << "point " << k << " at " << scan.points[k].timestamp << " s: " << got.transpose() << " vs "
        << expected.transpose();
    ASSERT_EQ(out[k].timestamp, scan.points[k].timestamp);
    ASSERT_EQ(out[k].intensity, 7.0f);
  }
}

// One scan of `motion` captured over `span` and deskewed from a filter primed at the span's
// start, with a full-resolution copy of its points when `with_full`.
struct DeskewedScan {
  Rig rig;
  Scan scan;
  std::vector<PointXYZIT> points;
  std::vector<PointXYZIT> full;
};

DeskewedScan deskew_scan(const Motion& motion, const Extrinsic& ex, const Span& span, std::uint64_t seed,
                         bool with_full = false) {
  const double t0 = kHeader + span.start;
  DeskewedScan out{primed_rig(motion, ex, t0), capture(motion, ex, span.first_time, 400, seed), {}, {}};
  const std::vector<ImuMessage> imu = span_samples(motion, t0, kHeader + out.scan.last_time);
  out.points = out.scan.points;
  if (with_full) out.full = out.scan.points;
  out.rig.imu.undistort(out.rig.filter, imu, {}, 0.05, t0, kHeader, out.scan.last_time, kinematic::Full3D{},
                        out.points, out.full);
  return out;
}

TEST(SpanDeskew, ConstantYawRatePutsEveryPointWhereTheSceneSays) {
  const Motion motion{.yaw_rate = 1.0};
  const Extrinsic ex;
  for (const Span& span : kSpans) {
    SCOPED_TRACE(span.name);
    const DeskewedScan d = deskew_scan(motion, ex, span, 17);
    expect_deskewed(motion, ex, d.scan, d.points, 1e-6, 0.0);
    EXPECT_EQ(d.rig.filter.time, kHeader + d.scan.last_time);
    EXPECT_TRUE(rotation_of(d.rig.filter.state.rot).isApprox(motion.rot(kHeader + d.scan.last_time), 1e-12));
  }
}

TEST(SpanDeskew, ConstantAccelerationWithinAMillimetre) {
  const Motion motion{.v0 = {2.0, -1.0, 0.0}, .acc = {1.0, 0.5, 0.2}};
  const Extrinsic ex;
  for (const Span& span : kSpans) {
    SCOPED_TRACE(span.name);
    const DeskewedScan d = deskew_scan(motion, ex, span, 23, true);
    expect_deskewed(motion, ex, d.scan, d.points, 0.0, 1e-3);
    EXPECT_EQ(d.full, d.points);
    EXPECT_TRUE(d.rig.filter.state.vel.isApprox(motion.vel(kHeader + d.scan.last_time), 1e-9));
  }
}

TEST(SpanDeskew, ParallelAndSerialRunsAgreeExactly) {
  const Motion motion{.yaw_rate = 0.7};
  const Extrinsic ex;
  const double t0 = kHeader - 0.03;
  Scan scan = capture(motion, ex, 0.0, 3000, 5);
  const std::vector<ImuMessage> imu = span_samples(motion, t0, kHeader + scan.last_time);
  Rig parallel = primed_rig(motion, ex, t0);
  std::vector<PointXYZIT> all = scan.points;
  parallel.imu.undistort(parallel.filter, imu, {}, 0.05, t0, kHeader, scan.last_time, kinematic::Full3D{}, all);
  for (std::size_t k = 0; k < scan.points.size(); k += 97) {
    Rig serial = primed_rig(motion, ex, t0);
    std::vector<PointXYZIT> one = {scan.points[k]};
    serial.imu.undistort(serial.filter, imu, {}, 0.05, t0, kHeader, scan.last_time, kinematic::Full3D{}, one);
    ASSERT_EQ(one[0], all[k]) << k;
  }
}

TEST(SpanDeskew, PropagatesWithMidPointReadingsScaledAndBiasCorrected) {
  // Readings that change from sample to sample at irregular intervals, biases in the state and
  // an IMU whose accelerometer read 9.6 m/s² at rest: the filter must be carried over every
  // interval with the mean of its two samples, the accelerations scaled by 9.81 / 9.6, and the
  // last sample's rate and acceleration kept without their biases. The expected mean is
  // propagated by hand: p += v·dt, q ⊗= Exp((ω − b_g)·dt), v += (R·(a − b_a) + g)·dt.
  ImuProcessing imu(ostrel_core::ImuParameters{}, rigid_pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()),
                    {});
  iekf::Iekf filter({}, 9.81);
  ASSERT_TRUE(imu.initialize(std::vector{imu_sample(kHeader - 5.0, {0, 0, 0}, {0, 0, 9.6})}, filter));
  const double scale = 9.81 / 9.6;
  iekf::StateIKFom& s = filter.state;
  s.rot = from_eigen(Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d(0.3, -1.0, 0.4).normalized())));
  s.pos = {1.0, 2.0, 3.0};
  s.vel = {1.2, -0.4, 0.1};
  s.gyro_bias = {0.01, -0.02, 0.005};
  s.acc_bias = {0.05, -0.03, 0.02};
  s.gravity = {0.0, 0.0, -9.81};

  const double t0 = kHeader;
  imu.last_imu = imu_sample(t0 - 0.004, {0.1, -0.2, 0.9}, {0.4, 5.0, 8.0});
  const std::vector<ImuMessage> samples = {
      imu_sample(t0 + 0.006, {0.3, 0.1, 1.1}, {1.5, 4.0, 8.5}),
      imu_sample(t0 + 0.013, {-0.2, 0.4, 0.7}, {-0.5, 3.0, 9.5}),
      imu_sample(t0 + 0.025, {0.5, -0.3, 1.4}, {2.0, 6.0, 7.0}),
  };
  const double end = t0 + 0.03;

  Eigen::Quaterniond q(s.rot.w, s.rot.x, s.rot.y, s.rot.z);
  Eigen::Vector3d pos = s.pos;
  Eigen::Vector3d vel = s.vel;
  const auto step = [&](const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc, double dt) {
    const Eigen::Vector3d omega = gyro - s.gyro_bias;
    const Eigen::Vector3d a = q.toRotationMatrix() * (acc - s.acc_bias) + s.gravity;
    pos += vel * dt;
    q = (q * Eigen::Quaterniond(Eigen::AngleAxisd(omega.norm() * dt, omega.normalized()))).normalized();
    vel += a * dt;
  };
  const auto gyro_of = [](const ImuMessage& m) { return Eigen::Vector3d(m.angular_velocity.data()); };
  const auto acc_of = [](const ImuMessage& m) { return Eigen::Vector3d(m.linear_acceleration.data()); };
  double time = t0;
  const ImuMessage* prev = &imu.last_imu;
  Eigen::Vector3d gyro_mid;
  Eigen::Vector3d acc_mid;
  for (const ImuMessage& cur : samples) {
    gyro_mid = (gyro_of(*prev) + gyro_of(cur)) / 2.0;
    acc_mid = (acc_of(*prev) + acc_of(cur)) / 2.0 * scale;
    step(gyro_mid, acc_mid, cur.stamp() - time);
    time = cur.stamp();
    prev = &cur;
  }
  const Eigen::Quaterniond q_at_last = q;
  step(gyro_mid, acc_mid, end - time);

  imu.undistort(filter, samples, {}, 0.05, t0, kHeader, end - kHeader, kinematic::Full3D{}, std::span<PointXYZIT>{});
  EXPECT_EQ(filter.time, end);
  EXPECT_LT((s.pos - pos).norm(), 1e-12);
  EXPECT_LT((s.vel - vel).norm(), 1e-12);
  EXPECT_TRUE(same_rotation(s.rot, from_eigen(q), 1e-12));
  // The last sample's own readings without their biases, its acceleration turned into the world
  // with the attitude right after its step.
  const ImuMessage& last = samples.back();
  EXPECT_LT((imu.last_rate - (gyro_of(last) - s.gyro_bias)).norm(), 1e-15);
  const Eigen::Vector3d last_acc = q_at_last.toRotationMatrix() * (acc_of(last) * scale - s.acc_bias) + s.gravity;
  EXPECT_LT((imu.last_acc - last_acc).norm(), 1e-12);
}

TEST(SpanDeskew, RepeatedStampsKeepTheLastKnownInputs) {
  // Every sample of the span repeats the previous stamp: no interval yields a mid-point, and the
  // final step must still integrate the measured specific force, not free fall.
  const Motion motion{.v0 = {1.0, 0.0, 0.0}, .acc = {0.5, 0.0, 0.0}};
  const double t0 = kHeader;
  Rig rig = primed_rig(motion, {}, t0);
  const ImuMessage same = motion.sample(to_ns(t0));
  rig.imu.last_imu = same;
  std::vector<ImuMessage> imu = {same, same};
  imu[1].frame_id = "imu_repeat";
  const ScopedDebounceWindow every_line(0.0);
  log::Capture capture_log;
  rig.imu.undistort(rig.filter, imu, {}, 0.05, t0, kHeader, 0.05, kinematic::Full3D{}, std::span<PointXYZIT>{});
  EXPECT_EQ(capture_log.records(log::Level::Warn, "ostrel_reg::imu").size(), 2u);
  EXPECT_EQ(capture_log.records()[0].message,
            "Found the same stamps from IMU, skipping a msg: 100.000 s (1 such since the last line)");
  EXPECT_NEAR(rig.filter.state.vel.z(), 0.0, 1e-12);
  EXPECT_NEAR(rig.filter.state.vel.x(), motion.vel(t0).x() + 0.5 * 0.05, 1e-12);
  EXPECT_EQ(rig.imu.last_imu.frame_id, "imu_repeat");
}

TEST(SpanDeskew, OdometryIsFusedAtItsOwnTime) {
  // Constant velocity 2 m/s along x; an odometry sample inside the span says 3 m/s, one after
  // the span end says 10 m/s and must not be used.
  const Motion motion{.v0 = {2.0, 0.0, 0.0}};
  const double t0 = kHeader;
  Rig rig = primed_rig(motion, {Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()}, t0);
  rig.imu.wheel_covariance = 1e-12;
  const double end = kHeader + 0.1;
  const std::vector<ImuMessage> imu = span_samples(motion, t0, end);
  OdometryMessage inside;
  inside.stamp_sec = 100;
  inside.stamp_nanosec = 32'000'000;  // between two IMU samples
  inside.linear_velocity = {3.0, 0.0, 0.0};
  OdometryMessage late = inside;
  late.stamp_nanosec = 150'000'000;
  late.linear_velocity = {10.0, 0.0, 0.0};
  const std::vector<OdometryMessage> odom = {inside, late};
  rig.imu.undistort(rig.filter, imu, odom, 0.05, t0, kHeader, 0.1, kinematic::Full3D{}, std::span<PointXYZIT>{});
  EXPECT_NEAR(rig.filter.state.vel.x(), 3.0, 1e-6);
  // 2 m/s until the odometry time, 3 m/s after it.
  const double expected_x = motion.pos(t0).x() + 2.0 * 0.032 + 3.0 * (0.1 - 0.032);
  EXPECT_NEAR(rig.filter.state.pos.x(), expected_x, 1e-6);
  EXPECT_EQ(rig.filter.time, end);
}

TEST(SpanDeskew, OdometryBeforeTheSpanIsSkippedWithOneWarning) {
  const Motion motion{.v0 = {2.0, 0.0, 0.0}};
  const double t0 = kHeader;
  Rig rig = primed_rig(motion, {}, t0);
  OdometryMessage early;
  early.stamp_sec = 99;
  early.stamp_nanosec = 900'000'000;
  early.linear_velocity = {9.0, 0.0, 0.0};
  const ScopedDebounceWindow open(0.0);
  log::Capture capture_log;
  rig.imu.undistort(rig.filter, span_samples(motion, t0, t0 + 0.05), std::vector{early}, 0.05, t0, kHeader, 0.05,
                    kinematic::Full3D{}, std::span<PointXYZIT>{});
  EXPECT_NEAR(rig.filter.state.vel.x(), 2.0, 1e-12);
  EXPECT_TRUE(capture_log.records(log::Level::Warn, "ostrel_reg::imu").empty());
  const auto filter_warnings = capture_log.records(log::Level::Warn, "ostrel_reg::iekf");
  ASSERT_EQ(filter_warnings.size(), 1u);
  EXPECT_TRUE(filter_warnings[0].message.starts_with("Odometry message time 99.900 s is older than filter time 100.000 "
                                                     "s. Skipping."))
      << filter_warnings[0].message;
}

TEST(SpanDeskew, ASampleWithNonFiniteReadingsIsSkipped) {
  const Motion motion{.yaw_rate = 0.5};
  const Extrinsic ex;
  const double t0 = kHeader;
  Scan scan = capture(motion, ex, 0.0, 50, 3);
  // The result is that of the span without it.
  std::vector<ImuMessage> imu = span_samples(motion, t0, kHeader + scan.last_time);
  std::vector<ImuMessage> with_bad = imu;
  ImuMessage bad = imu[5];
  bad.linear_acceleration[1] = std::nan("");
  with_bad.insert(with_bad.begin() + 6, bad);
  Rig clean = primed_rig(motion, ex, t0);
  Rig dirty = primed_rig(motion, ex, t0);
  std::vector<PointXYZIT> a = scan.points;
  std::vector<PointXYZIT> b = scan.points;
  clean.imu.undistort(clean.filter, imu, {}, 0.05, t0, kHeader, scan.last_time, kinematic::Full3D{}, a);
  log::Capture capture_log;
  dirty.imu.undistort(dirty.filter, with_bad, {}, 0.05, t0, kHeader, scan.last_time, kinematic::Full3D{}, b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(clean.filter.state.rot, dirty.filter.state.rot);
  EXPECT_LE(capture_log.records(log::Level::Warn, "ostrel_reg::imu").size(), 1u);
}

// The motion from time t on at the speed and yaw rate of `m` at t, the velocity turning with the
// heading, without acceleration: what a filter that last knew `m` at t assumes while the IMU is
// silent (a vehicle that keeps turning drives an arc).
Motion carried_from(const Motion& m, double t) {
  return Motion{.yaw_rate = m.yaw_rate,
                .v0 = m.vel(t),
                .acc = Eigen::Vector3d::Zero(),
                .t_ref = t,
                .p_ref = m.pos(t),
                .yaw0 = m.yaw0 + m.yaw_rate * (t - m.t_ref),
                .arc = true};
}

// A vehicle driving a circle (or a straight line) at a constant speed, its heading along its
// velocity: a level IMU at the base origin reads a constant turn rate and a constant sideways
// acceleration.
struct CircleMotion {
  double speed = 1.0;      // m/s
  double yaw_rate = 0.0;   // rad/s
  double heading0 = 0.0;   // rad, at t_ref
  double t_ref = kHeader - 10.0;
  Eigen::Vector3d p_ref{1.0, -2.0, 0.5};

  double heading(double t) const { return heading0 + yaw_rate * (t - t_ref); }
  Eigen::Matrix3d rot(double t) const { return Eigen::AngleAxisd(heading(t), Eigen::Vector3d::UnitZ()).toRotationMatrix(); }
  Eigen::Vector3d vel(double t) const { return speed * Eigen::Vector3d(std::cos(heading(t)), std::sin(heading(t)), 0.0); }
  Eigen::Vector3d pos(double t) const {
    if (yaw_rate == 0.0) return p_ref + vel(t) * (t - t_ref);
    const double radius = speed / yaw_rate;
    return p_ref + radius * Eigen::Vector3d(std::sin(heading(t)) - std::sin(heading0),
                                            std::cos(heading0) - std::cos(heading(t)), 0.0);
  }
  Eigen::Vector3d acceleration(double t) const { return rot(t) * Eigen::Vector3d(0.0, speed * yaw_rate, 0.0); }
  Eigen::Vector3d gyro() const { return {0.0, 0.0, yaw_rate}; }
  ImuMessage sample(std::int64_t stamp_ns) const {
    ImuMessage m = imu_sample(static_cast<double>(stamp_ns) * 1e-9, gyro(), {0.0, speed * yaw_rate, 9.81});
    m.stamp_sec = static_cast<std::int32_t>(stamp_ns / 1'000'000'000);
    m.stamp_nanosec = static_cast<std::uint32_t>(stamp_ns % 1'000'000'000);
    return m;
  }
};

// A sample at t that reads a motion nobody had: a kick forward and a sharper turn. Crossing a
// silence with the mean of its readings and those before the silence goes astray.
ImuMessage kick_at(const Motion& m, double t) {
  ImuMessage kick = m.sample(to_ns(t));
  kick.angular_velocity = {0.3, -0.2, 2.0};
  kick.linear_acceleration[0] += 5.0;
  return kick;
}

// While the IMU is silent the filter moves with the velocity and body rate it last knew, and the
// scan is deskewed with that motion: the span without any sample, the span of the first scan
// after an outage reaching back over all of it, samples that stop inside the span, and the first
// sample after a silent span. The vehicle accelerates while the IMU reads it, so carrying on
// with its last readings goes astray as well.
TEST(SpanDeskew, WhileTheImuIsSilentTheLastKnownVelocityAndRateCarryTheFilterAndThePoints) {
  const Motion motion{.yaw_rate = 0.8, .v0 = {1.0, 0.5, 0.0}, .acc = {0.6, -0.4, 0.0}};
  const Extrinsic ex;
  struct Case {
    const char* name;
    double t0;                              // span start, after the header stamp
    std::optional<double> readings_until;  // the span's samples up to here, after the header stamp
    bool kick_at_end;                       // one more sample, at the span's end
    bool silent_span_before;                // the span before ended without a sample either
  };
  const Case cases[] = {
      {"no sample in the span", 0.0, std::nullopt, false, false},
      {"the span reaches back over 1.8 s of silence", -1.8, -1.75, true, false},
      {"samples stop 1.85 s before the span ends", -1.8, -1.75, false, false},
      {"the first sample after a silent span", -0.1, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double t0 = kHeader + (c.silent_span_before ? c.t0 - 0.2 : c.t0);
    Rig rig = primed_rig(motion, ex, t0);
    if (c.silent_span_before) {
      EXPECT_FALSE(rig.imu.undistort(rig.filter, {}, {}, 0.05, t0, kHeader, c.t0, kinematic::Full3D{}, {}).refused);
    }
    const double span_start = kHeader + c.t0;
    std::vector<ImuMessage> imu;
    if (c.readings_until) imu = span_samples(motion, span_start, kHeader + *c.readings_until);
    // Where the filter last knew the motion.
    const double known_at = imu.empty() ? t0 : imu.back().stamp();
    const Motion assumed = carried_from(motion, known_at);
    Scan scan = capture(assumed, ex, 0.0, 300, 41);
    const double end = kHeader + scan.last_time;
    if (c.kick_at_end) imu.push_back(kick_at(motion, end - 1e-6));
    const double vel_variance_before = rig.filter.cov(iekf::error_index::kVel, iekf::error_index::kVel);

    std::vector<PointXYZIT> points = scan.points;
    EXPECT_FALSE(rig.imu.undistort(rig.filter, imu, {}, 0.05, span_start, kHeader, scan.last_time, kinematic::Full3D{},
                                points).refused);
    // Up to the last reading the mid-point steps of a turning, accelerating IMU leave the
    // velocity some 1e-5 m/s off (Euler steps), and the kick's own readings carry the last
    // microsecond; the silence adds nothing. Carrying on with the last readings, or crossing the
    // silence with their mean, would be off by a metre per second and a radian.
    EXPECT_LT((rig.filter.state.pos - assumed.pos(end)).norm(), 5e-4);
    EXPECT_LT((rig.filter.state.vel - assumed.vel(end)).norm(), 1e-4);
    EXPECT_LT(Eigen::AngleAxisd(rotation_of(rig.filter.state.rot).transpose() * assumed.rot(end)).angle(), 1e-5);
    expect_deskewed(assumed, ex, scan, points, 0.0, 5e-4);
    // The silence counts as time without IMU: the velocity's variance grows with it.
    EXPECT_GT(rig.filter.cov(iekf::error_index::kVel, iekf::error_index::kVel), vel_variance_before + 0.09);
    EXPECT_NEAR(rig.filter.time, end, 1e-9);
  }
}

// A silent span grows the covariance as a constant-velocity model does: the velocity's and the
// attitude's variances by their noise densities times the silence, the position's through the
// velocity, as P_pp + 2T·P_pv + T²·P_vv + q_v·T³/3 in the continuous limit.
TEST(SpanDeskew, ASilentSpanGrowsTheCovarianceAsAConstantVelocityModel) {
  using namespace iekf::error_index;
  const Motion motion{.yaw_rate = 0.5, .v0 = {1.0, 0.0, 0.0}};
  Rig rig = primed_rig(motion, {}, kHeader);
  const double p0 = 1e-4;
  const double p_pv0 = 5e-5;
  rig.filter.cov = iekf::Matrix24::Identity() * p0;
  rig.filter.cov(kPos, kVel) = rig.filter.cov(kVel, kPos) = p_pv0;
  const double silence = 0.5;
  EXPECT_FALSE(rig.imu.undistort(rig.filter, {}, {}, 0.05, kHeader, kHeader, silence, kinematic::Full3D{}, {}).refused);

  const iekf::Matrix24& p = rig.filter.cov;
  const double q_v = 1.0;   // (m/s)² per second
  const double q_r = 0.01;  // rad² per second
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(p(kVel + i, kVel + i), p0 + q_v * silence, 1e-12);
    EXPECT_NEAR(p(kRot + i, kRot + i), p0 + q_r * silence, 1e-12);
    const double p_pv = i == 0 ? p_pv0 : 0.0;
    const double expected_pv = p_pv + silence * p0 + q_v * silence * silence / 2.0;
    const double expected_pp = p0 + 2.0 * silence * p_pv + silence * silence * p0 + q_v * std::pow(silence, 3) / 3.0;
    // Steps of 10 ms sum the continuous integrals to within a few percent.
    EXPECT_NEAR(p(kPos + i, kVel + i), expected_pv, 0.03 * expected_pv);
    EXPECT_NEAR(p(kPos + i, kPos + i), expected_pp, 0.05 * expected_pp);
  }
  // Nothing that the silence says nothing about: biases, gravity and the extrinsic keep theirs.
  for (const int block : {kLidarImuRot, kLidarImuTrans, kGyroBias, kAccBias, iekf::error_index::kGravity}) {
    EXPECT_EQ(p(block, block), p0) << block;
  }
  EXPECT_LE((p - p.transpose()).cwiseAbs().maxCoeff(), 1e-15);
}

// Odometry during a silence is fused at its own time: the motion carries on at the velocity it
// measured from then on.
TEST(SpanDeskew, OdometryDuringASilenceSetsTheVelocityFromItsTimeOn) {
  const Motion motion{.v0 = {2.0, 0.0, 0.0}};
  Rig rig = primed_rig(motion, {Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()}, kHeader);
  rig.imu.wheel_covariance = 1e-12;
  OdometryMessage odometry;
  odometry.stamp_sec = 100;
  odometry.stamp_nanosec = 32'000'000;
  odometry.linear_velocity = {3.0, 0.0, 0.0};
  const Eigen::Vector3d start = rig.filter.state.pos;
  EXPECT_FALSE(rig.imu.undistort(rig.filter, {}, std::vector{odometry}, 0.05, kHeader, kHeader, 0.1,
                              kinematic::Full3D{}, {}).refused);
  EXPECT_NEAR(rig.filter.state.vel.x(), 3.0, 1e-6);
  EXPECT_NEAR(rig.filter.state.pos.x(), start.x() + 2.0 * 0.032 + 3.0 * (0.1 - 0.032), 1e-6);
  EXPECT_NEAR(rig.filter.state.pos.y(), start.y(), 1e-12);
}

// Up to the longest step, the interval between two samples is crossed with the mean of their
// readings, however they differ; a nanosecond more and the IMU counts as silent in between.
TEST(SpanDeskew, AGapLongerThanTheLongestStepIsBridged) {
  const Motion motion{.v0 = {1.0, 0.0, 0.0}};
  struct Case {
    const char* name;
    std::uint32_t extra_ns;
    double expected_velocity;  // m/s along x at the sample after the gap
  };
  // The sample after the gap reads 5 m/s² more forward than the one before: their mean adds
  // 2.5 m/s² for the whole gap.
  const Case cases[] = {{"exactly the longest step", 0, 1.0 + 2.5 * ImuProcessing::kLongestImuStep},
                        {"a nanosecond more", 1, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = primed_rig(motion, {}, kHeader);
    rig.imu.last_imu = motion.sample(to_ns(kHeader));
    // Whole and half seconds are exact in binary: the gap is the bound to the bit.
    ImuMessage after = kick_at(motion, kHeader + ImuProcessing::kLongestImuStep);
    after.angular_velocity = {0.0, 0.0, 0.0};
    after.stamp_nanosec += c.extra_ns;
    const double end = after.stamp() - kHeader;
    EXPECT_FALSE(rig.imu.undistort(rig.filter, std::vector{after}, {}, 0.05, kHeader, kHeader, end, kinematic::Full3D{},
                                {}).refused);
    EXPECT_NEAR(rig.filter.state.vel.x(), c.expected_velocity, 1e-9);
  }
}

// A propagation that would leave the covariance infinite (a reading no IMU gives, which the
// intake would have skipped) is not kept: the span counts as a silence from the state before it,
// the points stay as they came, the scan is refused and a warning says why.
TEST(SpanDeskew, APropagationThatLeavesAnUnusableEstimateIsRefused) {
  const Motion motion{.yaw_rate = 0.4, .v0 = {1.5, -0.5, 0.0}};
  const Extrinsic ex;
  Rig rig = primed_rig(motion, ex, kHeader);
  const iekf::Iekf before = rig.filter;
  const ImuMessage last_imu = rig.imu.last_imu;
  Scan scan = capture(motion, ex, 0.0, 50, 9);
  const double end = kHeader + scan.last_time;
  std::vector<ImuMessage> imu = span_samples(motion, kHeader, end);
  imu[4].linear_acceleration[0] = 1e300;

  const ScopedDebounceWindow every_line(0.0);
  log::Capture capture_log;
  std::vector<PointXYZIT> points = scan.points;
  EXPECT_TRUE(rig.imu.undistort(rig.filter, imu, {}, 0.05, kHeader, kHeader, scan.last_time, kinematic::Full3D{},
                              points).refused);
  EXPECT_EQ(points, scan.points);
  EXPECT_TRUE(rig.filter.cov.allFinite());
  // Carried from the state before the span, as over a silence of the IMU.
  const Motion carried = carried_from(motion, kHeader);
  EXPECT_LT((rig.filter.state.pos - carried.pos(end)).norm(), 1e-3);
  EXPECT_LT((rig.filter.state.vel - carried.vel(end)).norm(), 1e-9);
  EXPECT_NEAR(rig.filter.time, end, 1e-9);
  EXPECT_EQ(rig.imu.last_imu.stamp(), last_imu.stamp());
  const auto warnings = capture_log.records(log::Level::Warn, "ostrel_reg::imu");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("The propagation over the span 100.000 … 100.099 s is refused: the "
                                              "covariance is not finite."))
      << warnings[0].message;

  // The next span, with good readings, is deskewed again.
  const double next_end = end + 0.1;
  std::vector<PointXYZIT> next = scan.points;
  EXPECT_FALSE(rig.imu.undistort(rig.filter, span_samples(motion, end, next_end), {}, 0.05, end, end, 0.1,
                              kinematic::Full3D{}, next).refused);
  EXPECT_NE(next, scan.points);
}

// A span that starts after the filter's time: the scans between gave no frame (dropped while
// the IMU was silent beyond what the front end waits for, or for want of its samples), and the
// chain of spans starts afresh at the next scan. On the same time base the time between went by,
// however long: a vehicle that keeps its speed and turn rate drives on along its circle, so
// carrying the filter over the gap puts it where the vehicle is, and the carry is kept as a
// move of the world (undone, the filter stands where it would had no time passed). On a new
// time base (a clock stepped), or a span that starts a little before the filter's time (its
// clock stepped back within the base), the estimate stays where it was.
TEST(SpanDeskew, ABreakInTheChainOfSpansCarriesTheFilterOverTheGap) {
  const CircleMotion motion{.speed = 1.5, .yaw_rate = 0.5, .heading0 = 0.3};
  const Extrinsic ex;
  struct Case {
    const char* name;
    double gap;  // seconds from the filter's time to the span start
    TimeBase time_base;
    bool carried;
    bool told;
  };
  const Case cases[] = {
      {"one scan dropped", 0.1, TimeBase::Continues, true, false},
      {"two seconds of scans dropped after an IMU silence", 1.9, TimeBase::Continues, true, true},
      {"fifteen seconds, longer than the front end's lead", 15.0, TimeBase::Continues, true, true},
      {"a new time base, 1000 s later", 1000.0, TimeBase::New, false, false},
      {"a new time base, 50 s earlier", -50.0, TimeBase::New, false, false},
      {"the clock stepped back within its time base", -0.15, TimeBase::Continues, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One span joined as usual leaves the filter at its end, on the circle.
    const double before_start = kHeader - 0.3;
    const double before_end = before_start + 0.1;
    Rig rig = primed_rig(motion, ex, before_start);
    const SpanReport joining = rig.imu.undistort(rig.filter, span_samples(motion, before_start, before_end), {}, 0.05,
                                                 before_start, before_start, 0.1, kinematic::Full3D{}, {});
    EXPECT_FALSE(joining.refused);
    EXPECT_FALSE(joining.stretch.has_value());

    const double t0 = before_end + c.gap;
    const double end = t0 + 0.1;
    // Where no time passed: the same motion, its clock moved.
    CircleMotion seen = motion;
    if (!c.carried) seen.t_ref += c.gap;
    const ScopedDebounceWindow every_line(0.0);
    log::Capture capture_log;
    const SpanReport report = rig.imu.undistort(rig.filter, span_samples(seen, t0, end), {}, 0.05, t0, t0, 0.1,
                                                kinematic::Full3D{}, {}, {}, c.time_base);
    EXPECT_FALSE(report.refused);
    EXPECT_NEAR(rig.filter.time, end, 1e-9);
    // Had no time passed, the span alone would have moved it from where the last span left it.
    const double without_gap = before_end + 0.1;
    const CircleMotion& truth = c.carried ? motion : seen;
    EXPECT_LT((rig.filter.state.pos - truth.pos(end)).norm(), 1e-3);
    EXPECT_LT((rig.filter.state.vel - truth.vel(end)).norm(), 1e-3);
    EXPECT_LT(Eigen::AngleAxisd(rotation_of(rig.filter.state.rot).transpose() * truth.rot(end)).angle(), 1e-5);
    const auto warnings = capture_log.records(log::Level::Warn, "ostrel_reg::imu");
    if (c.told) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].message.starts_with(
          fmt::format("No scan and no IMU sample reached the filter for {:.1f} s, from {:.3f} s to {:.3f} s", c.gap,
                      before_end, t0)))
          << warnings[0].message;
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings[0].message;
    }
    if (c.time_base == TimeBase::New) {
      ASSERT_TRUE(report.stretch.has_value());
      EXPECT_TRUE(report.stretch->new_time_base);
    } else if (c.told) {
      // The carry, undone, leaves the filter where the span alone would have moved it.
      ASSERT_TRUE(report.stretch.has_value());
      EXPECT_NEAR(report.stretch->carried, c.gap, 1e-6);
      EXPECT_NEAR(report.stretch->since, before_end, 1e-9);
      const registration::WorldMove carry{report.stretch->carry_rotation, report.stretch->carry_translation};
      const iekf::StateIKFom stood = registration::moved(rig.filter.state, carry.inverse());
      EXPECT_LT((stood.pos - motion.pos(without_gap)).norm(), 1e-3);
      EXPECT_LT((stood.vel - motion.vel(without_gap)).norm(), 1e-3);
      EXPECT_LT(Eigen::AngleAxisd(rotation_of(stood.rot).transpose() * motion.rot(without_gap)).angle(), 1e-5);
    } else {
      EXPECT_FALSE(report.stretch.has_value());
    }
  }
}

// The lidar pauses while the IMU goes on, or every sensor falls silent: the span of the first
// scan after the stretch reaches back over it. Beyond a second that is told at warn, with the
// stretch's length and what carried the pose over it: the IMU (with the odometry), the odometry
// alone, or only the last known motion (where the stamps cannot tell a silence from a step of
// every clock).
TEST(SpanDeskew, ALidarPauseLongerThanASecondIsTold) {
  const Motion motion{.yaw_rate = 0.3, .v0 = {1.0, 0.0, 0.0}};
  const Extrinsic ex;
  struct Case {
    const char* name;
    double pause;
    bool with_imu;
    bool with_odometry;
    const char* told;  // nullptr: nothing
  };
  const Case cases[] = {
      {"half a second", 0.5, true, false, nullptr},
      {"a second", 1.0, true, false, nullptr},
      {"a second and a half", 1.5, true, false,
       "The lidar paused for 1.5 s, from 98.500 s to 100.000 s, while the IMU went on: the pose over the pause comes "
       "from the IMU alone"},
      {"five seconds with odometry", 5.0, true, true,
       "The lidar paused for 5.0 s, from 95.000 s to 100.000 s, while the IMU went on: the pose over the pause comes "
       "from the IMU and the wheel odometry alone"},
      {"three seconds, the IMU silent too", 3.0, false, false,
       "No scan and no IMU sample reached the filter for 3.0 s, from 97.000 s to 100.000 s (every sensor was silent, "
       "or every clock stepped forward by as much): the pose over the silence is carried at the last known speed and "
       "turn rate"},
      {"three seconds, the IMU silent too, the odometry on", 3.0, false, true,
       "The lidar and the IMU were silent for 3.0 s, from 97.000 s to 100.000 s: the wheel odometry carried the pose "
       "over the silence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double t0 = kHeader - c.pause;
    Rig rig = primed_rig(motion, ex, t0);
    // As the span of the last scan before the stretch left it.
    rig.filter.time = t0;
    rig.imu.time_known = true;
    Scan scan = capture(motion, ex, 0.0, 50, 5);
    std::vector<ImuMessage> imu;
    if (c.with_imu) imu = span_samples(motion, t0, kHeader + scan.last_time);
    std::vector<OdometryMessage> odom;
    for (double t = t0 + 0.01; c.with_odometry && t < kHeader; t += 0.02) {
      OdometryMessage o;
      o.stamp_sec = static_cast<std::int32_t>(std::floor(t));
      o.stamp_nanosec = static_cast<std::uint32_t>(std::llround((t - std::floor(t)) * 1e9));
      o.linear_velocity = {1.0, 0.0, 0.0};
      o.twist_covariance[0] = o.twist_covariance[7] = o.twist_covariance[14] = 4e-4;
      odom.push_back(o);
    }
    const ScopedDebounceWindow every_line(0.0);
    log::Capture capture_log;
    std::vector<PointXYZIT> points = scan.points;
    EXPECT_FALSE(rig.imu.undistort(rig.filter, imu, odom, 0.05, t0, kHeader, scan.last_time, kinematic::Full3D{}, points).refused);
    const auto warnings = capture_log.records(log::Level::Warn, "ostrel_reg::imu");
    if (c.told == nullptr) {
      EXPECT_TRUE(warnings.empty()) << warnings[0].message;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].message.starts_with(c.told)) << warnings[0].message;
  }
}

// Wheel odometry at 50 Hz from 10 ms after `from` to before `until`: a forward speed and a turn
// rate in the base frame.
std::vector<OdometryMessage> odometry_over(double from, double until, double speed, double yaw_rate = 0.0) {
  std::vector<OdometryMessage> odom;
  for (std::int64_t ns = to_ns(from) + 10'000'000; ns < to_ns(until); ns += 20'000'000) {
    OdometryMessage o;
    o.stamp_sec = static_cast<std::int32_t>(ns / 1'000'000'000);
    o.stamp_nanosec = static_cast<std::uint32_t>(ns % 1'000'000'000);
    o.linear_velocity = {speed, 0.0, 0.0};
    o.angular_velocity = {0.0, 0.0, yaw_rate};
    o.twist_covariance[0] = o.twist_covariance[7] = o.twist_covariance[14] = 4e-4;
    odom.push_back(o);
  }
  return odom;
}

// Over a silence of every sensor the filter turns as the vehicle last turned, about the
// vertical: a roll or pitch rate (a vehicle sways about a level it returns to) is not carried,
// or a few seconds of it would tip the estimate over.
TEST(SpanDeskew, ASilentStretchTurnsAboutTheVerticalAndHoldsTheTilt) {
  const CircleMotion motion{.speed = 1.2, .yaw_rate = 0.5};
  Rig rig = primed_rig(motion, {Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()}, kHeader);
  rig.filter.time = kHeader;
  rig.imu.time_known = true;
  // The last rate read: the turn and a roll rate.
  rig.imu.last_rate = {0.2, 0.0, 0.5};
  const double silence = 3.0;
  EXPECT_FALSE(rig.imu.undistort(rig.filter, {}, {}, 0.05, kHeader, kHeader + silence, 0.1, kinematic::Full3D{}, {}).refused);
  const double end = kHeader + silence + 0.1;
  EXPECT_LT(Eigen::AngleAxisd(rotation_of(rig.filter.state.rot).transpose() * motion.rot(end)).angle(), 1e-9);
  EXPECT_LT((rig.filter.state.pos - motion.pos(end)).norm(), 1e-3);
}

// The lidar and the IMU silent while the wheel odometry goes on: the carry turns at the
// odometry's rate, not at the last one the IMU read. A vehicle that drove straight into the
// silence and turned in it ends on its circle, not metres down the straight line.
TEST(SpanDeskew, OverASilenceOfTheImuTheOdometryTurnsTheCarry) {
  const CircleMotion motion{.speed = 1.5, .yaw_rate = 0.4, .heading0 = 0.2};
  const double t0 = kHeader - 3.0;
  Rig rig = primed_rig(motion, {Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()}, t0);
  rig.filter.time = t0;
  rig.imu.time_known = true;
  rig.imu.last_rate = Eigen::Vector3d::Zero();  // straight, when the IMU fell silent
  const std::vector<OdometryMessage> odom = odometry_over(t0, kHeader, motion.speed, motion.yaw_rate);
  const double end = kHeader + 0.1;
  log::Capture quiet;
  const SpanReport report = rig.imu.undistort(rig.filter, {}, odom, 0.05, t0, kHeader, 0.1, kinematic::Differential{}, {});
  EXPECT_FALSE(report.refused);
  // The first odometry sample comes 10 ms in: that much of the turn is missed.
  EXPECT_LT((rig.filter.state.pos - motion.pos(end)).norm(), 0.02);
  EXPECT_LT(Eigen::AngleAxisd(rotation_of(rig.filter.state.rot).transpose() * motion.rot(end)).angle(), 0.01);
  ASSERT_TRUE(report.stretch.has_value());
  EXPECT_TRUE(report.stretch->odometry);
  EXPECT_NEAR(report.stretch->carried, 3.0, 1e-6);
}

// Five seconds without a scan, the wheel odometry (forward speed, a differential drive) all
// that tells the speed: the filter's velocity starts 0.3 m/s too fast along the heading, and the
// odometry brings it back whichever way the vehicle heads. Fused along world axes it would
// carry the error along, as far as the heading turns the forward axis away from them.
TEST(SpanDeskew, OdometryCarriesTheSpeedOverALidarPauseWhateverTheHeading) {
  struct Case {
    const char* name;
    double heading;   // rad, at the pause's start
    double yaw_rate;  // rad/s
  };
  const Case cases[] = {
      {"heading along world x", 0.0, 0.0},
      {"heading along world y", M_PI / 2.0, 0.0},
      {"in a turn at 0.5 rad/s", 0.3, 0.5},
  };
  const double pause = 5.0;
  const double t0 = kHeader - pause;
  double best = std::numeric_limits<double>::infinity();
  double worst = 0.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CircleMotion motion{.yaw_rate = c.yaw_rate, .heading0 = c.heading, .t_ref = t0};
    Rig rig = primed_rig(motion, {Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()}, t0);
    rig.filter.state.vel = motion.vel(t0) * 1.3;
    rig.filter.cov = iekf::Matrix24::Identity() * 1e-4;
    rig.filter.cov.block<3, 3>(iekf::error_index::kVel, iekf::error_index::kVel) = Eigen::Matrix3d::Identity() * 0.01;
    const std::vector<OdometryMessage> odom = odometry_over(t0, kHeader, motion.speed);
    const double end = kHeader + 0.1;
    log::Capture quiet;
    EXPECT_FALSE(rig.imu.undistort(rig.filter, span_samples(motion, t0, end), odom, 0.05, t0, kHeader, 0.1,
                                kinematic::Differential{}, {}).refused);
    EXPECT_TRUE(quiet.records(log::Level::Warn, "ostrel_reg::iekf").empty());
    const double error = (rig.filter.state.pos - motion.pos(end)).norm();
    best = std::min(best, error);
    worst = std::max(worst, error);
    // A third of a metre per second left alone would be 1.5 m by the end.
    EXPECT_LT(error, 0.03);
  }
  EXPECT_LT(worst - best, 0.01);
}

TEST(SpanDeskew, BeforeInitialisationNothingPropagates) {
  ImuProcessing imu;
  iekf::Iekf filter({}, 9.81);
  const Motion motion{.v0 = {1, 0, 0}};
  std::vector<PointXYZIT> points = {{1, 2, 3, 0, 0.01f}};
  imu.undistort(filter, span_samples(motion, kHeader, kHeader + 0.05), {}, 0.05, kHeader, kHeader, 0.05,
                kinematic::Differential{}, points);
  EXPECT_EQ(filter.time, kHeader);
  EXPECT_EQ(filter.state.pos, Eigen::Vector3d::Zero());
  EXPECT_TRUE(std::isfinite(points[0].x));
  // The acceleration scale is 1 while there is no mean acceleration: no NaN in the records.
  EXPECT_TRUE(imu.last_acc.allFinite());
}

TEST(PointDeskew, AFailureInOneListSurfacesAfterBothAreDone) {
  std::vector<ImuPoseRecord> records(2);
  records[1].time = 0.05;
  records[1].rot = {2.0, 0.0, 0.0, 0.0};  // not a unit quaternion
  records[1].rate = {0, 0, 1};
  const EndTransform end;
  // Points after 0.05 s take the broken record as their base; the full list only earlier ones.
  std::vector<PointXYZIT> points(5000, PointXYZIT{1, 0, 0, 0, 0.08f});
  std::vector<PointXYZIT> full(5000, PointXYZIT{1, 0, 0, 0, 0.01f});
  EXPECT_THROW(deskew_points(points, full, records, end), ostrel_core::BrokenInvariant);
  for (const PointXYZIT& p : full) ASSERT_NE(p.x, 1.0f);
}

// A span in which the IMU moves exactly as the deskew models it between two samples: turning
// at the later sample's body rate from a tilted attitude (so that the side on which the turn is
// multiplied matters), accelerating at the later sample's world acceleration, with rates and
// accelerations that change from sample to sample, 30 to 50 ms apart (so that the ½·a·dt² term
// moves points by millimetres). Every point of a static scene must land where the lidar at the
// span end sees it.
TEST(PointDeskew, StaticScenePointsLandWhereTheEndPoseSeesThem) {
  struct Piece {
    double duration;
    Eigen::Vector3d rate;  // body frame
    Eigen::Vector3d acc;   // world frame
  };
  const Piece pieces[] = {
      {0.04, {0.3, -0.2, 1.5}, {3.0, -1.0, 0.5}},
      {0.03, {-0.4, 0.6, 0.8}, {-2.0, 2.5, -1.0}},
      {0.05, {0.1, 0.9, -1.2}, {1.0, 0.0, 4.0}},
  };
  struct Pose {
    Eigen::Quaterniond rot;
    Eigen::Vector3d pos;
    Eigen::Vector3d vel;
  };
  // The pose dt after `from` while turning at `rate` and accelerating at `acc`.
  const auto carry = [](const Pose& from, const Piece& piece, double dt) {
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(piece.rate.norm() * dt, piece.rate.normalized()));
    return Pose{(from.rot * turn).normalized(), from.pos + from.vel * dt + 0.5 * piece.acc * dt * dt,
                from.vel + piece.acc * dt};
  };
  const auto record_at = [](double time, const Pose& pose, const Piece& piece) {
    const Eigen::Quaterniond q = pose.rot.w() < 0 ? Eigen::Quaterniond(-pose.rot.coeffs()) : pose.rot;
    return ImuPoseRecord{time, piece.acc, piece.rate, pose.vel, from_eigen(q), pose.pos};
  };

  std::vector<Pose> poses{{Eigen::Quaterniond(Eigen::AngleAxisd(0.6, Eigen::Vector3d(1.0, -0.4, 0.2).normalized())),
                           {2.0, 1.0, -0.5},
                           {1.5, -0.5, 0.2}}};
  std::vector<double> times{0.0};
  std::vector<ImuPoseRecord> records{record_at(0.0, poses[0], {0.0, {0, 0, 0}, {0, 0, 0}})};
  for (const Piece& piece : pieces) {
    poses.push_back(carry(poses.back(), piece, piece.duration));
    times.push_back(times.back() + piece.duration);
    records.push_back(record_at(times.back(), poses.back(), piece));
  }
  const Extrinsic ex;
  const Pose& last = poses.back();
  const EndTransform end{last.rot.toRotationMatrix(), last.pos, ex.r_il, ex.t_il};
  const auto seen_from = [&](const Pose& pose, const Eigen::Vector3d& world) -> Eigen::Vector3d {
    return ex.r_il.transpose() * (pose.rot.toRotationMatrix().transpose() * (world - pose.pos) - ex.t_il);
  };

  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> when(0.001, times.back());
  for (int k = 0; k < 200; ++k) {
    const Eigen::Vector3d world = last.pos + random_vector(rng, 8.0);
    const float tau = static_cast<float>(when(rng));
    std::size_t piece = 0;
    while (times[piece + 1] < tau) ++piece;
    const Pose at = carry(poses[piece], pieces[piece], static_cast<double>(tau) - times[piece]);
    const Eigen::Vector3d captured = seen_from(at, world);
    PointXYZIT p{static_cast<float>(captured.x()), static_cast<float>(captured.y()), static_cast<float>(captured.z()),
                 7.0f, tau};
    deskew_point(p, records, end);
    const Eigen::Vector3d expected = seen_from(last, world);
    ASSERT_LT((Eigen::Vector3d(p.x, p.y, p.z) - expected).norm(), 1e-5)
        << "point " << k << " at " << tau << " s: " << p.x << " " << p.y << " " << p.z << " vs " << expected.transpose();
  }
}

TEST(PointDeskew, PointsOutsideTheRecordsFollowTheNearestRecord) {
  std::vector<ImuPoseRecord> records(2);
  records[0].time = 0.0;
  records[0].vel = {1, 0, 0};
  records[1].time = 0.1;
  records[1].vel = {1, 0, 0};
  records[1].pos = {0.1, 0, 0};
  const EndTransform end{Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0, 0), Eigen::Matrix3d::Identity(),
                         Eigen::Vector3d::Zero()};
  struct Case {
    float tau;
    float expected_x;  // the point moves with the lidar at 1 m/s, seen from x = 0.1
  };
  const Case cases[] = {{-0.05f, 5.0f - 0.15f}, {0.0f, 5.0f - 0.1f}, {0.05f, 5.0f - 0.05f}, {0.1f, 5.0f}, {0.12f, 5.02f}};
  for (const Case& c : cases) {
    PointXYZIT p{5.0f, 0, 0, 0, c.tau};
    deskew_point(p, records, end);
    EXPECT_NEAR(p.x, c.expected_x, 1e-6) << c.tau;
  }
  PointXYZIT nan_time{5.0f, 0, 0, 0, std::nanf("")};
  deskew_point(nan_time, records, end);
  EXPECT_EQ(nan_time.x, 5.0f);
}

// The deskew computes a pose once for each run of points that share a time, and looks for a
// run's records from where the run before it found them. Runs of every length, times that
// leap forward or back over several records, a time that comes back after another one, −0
// next to +0, NaN and infinite times inside a run, times before the first and after the last
// record: every point must get the bits it gets when deskewed alone.
TEST(PointDeskew, PointsSharingATimeGetTheBitsOfAPointAlone) {
  namespace rot = ostrel_core::rotation;
  std::vector<ImuPoseRecord> records(4);
  const double times[] = {0.0, 0.03, 0.06, 0.1};
  for (std::size_t k = 0; k < records.size(); ++k) {
    const double s = static_cast<double>(k) + 1.0;
    records[k].time = times[k];
    records[k].acc = {0.3 * s, -0.2, 9.81 + 0.1 * s};
    records[k].rate = {0.1 * s, -0.4, 0.9 / s};
    records[k].vel = {1.0 + 0.1 * s, 0.2 * s, -0.05};
    records[k].rot = rot::canonical(rot::quaternion_exp(Eigen::Vector3d(0.2 * s, -0.1, 0.3)));
    records[k].pos = {0.05 * s, -0.02 * s, 0.01};
  }
  const EndTransform end{rot::rotation_matrix(records.back().rot), records.back().pos,
                         rot::rotation_matrix(rot::quaternion_exp(Eigen::Vector3d(0.0, 0.0, 3.1))),
                         Eigen::Vector3d(0.01, -0.02, 0.03)};

  std::mt19937 rng(17);
  std::uniform_real_distribution<float> coordinate(-30.0f, 30.0f);
  std::uniform_int_distribution<int> run_length(1, 80);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Leaps back and forth over several records first, all within the first task's points.
  std::vector<float> run_times{0.07f, 0.01f, 0.001f, 0.09f, -0.02f, -0.0f, 0.0f, 0.0f, 0.03f, 0.01f, 0.03f};
  for (int k = 1; k <= 400; ++k) run_times.push_back(0.12f * static_cast<float>(k) / 400.0f);
  std::vector<PointXYZIT> points;
  for (const float time : run_times) {
    const int length = run_length(rng);
    for (int j = 0; j < length; ++j) {
      const float t = j == length / 2 ? (j % 2 == 0 ? nan : inf) : time;
      points.push_back({coordinate(rng), coordinate(rng), coordinate(rng), 7.0f, t});
    }
  }
  std::vector<PointXYZIT> expected = points;
  for (PointXYZIT& p : expected) deskew_point(p, records, end);

  std::vector<PointXYZIT> downsampled(points.begin(), points.begin() + 500);
  std::vector<PointXYZIT> full = points;
  deskew_points(downsampled, full, records, end);
  const auto same_bits = [](const PointXYZIT& a, const PointXYZIT& b) {
    return std::bit_cast<std::array<std::uint32_t, 5>>(a) == std::bit_cast<std::array<std::uint32_t, 5>>(b);
  };
  for (std::size_t i = 0; i < full.size(); ++i) {
    ASSERT_TRUE(same_bits(full[i], expected[i])) << "point " << i << " at time " << points[i].timestamp;
  }
  for (std::size_t i = 0; i < downsampled.size(); ++i) ASSERT_TRUE(same_bits(downsampled[i], expected[i])) << i;
}

}  // namespace
}  // namespace ostrel_reg::imu
