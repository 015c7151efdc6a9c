/*
 * Checks the filter's process model and its prediction step. First, the analytic Jacobians df_dx
 * and df_dw are compared with central differences of process_model, taken through box_plus and
 * through noisy_model. Then Iekf::predict is run on cases with a closed-form answer: constant
 * acceleration, constant yaw rate, a zero step, the noise term, and the Jacobian being built from
 * the state before the step. A final case makes ten thousand random steps and checks that the
 * covariance stays symmetric and positive semidefinite.
 */
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include "ostrel_reg/iekf/iekf.hpp"
#include "test_support.hpp"

namespace ostrel_reg::iekf {
namespace {

using namespace ostrel_reg::testing;
using namespace error_index;

// The process model with the noise vector entering as the Jacobian ∂f/∂w describes it: the
// measurement noises subtract from the readings, the bias walks drive the bias rows.
Vector24 noisy_model(const StateIKFom& x, const InputIKFom& u, const Eigen::Matrix<double, 12, 1>& w) {
  // The noise vector is read as four blocks: gyro noise (0–2), accelerometer noise (3–5),
  // gyro-bias walk (6–8) and accelerometer-bias walk (9–11).
  InputIKFom noisy = u;
  noisy.gyro -= w.segment<3>(0);
  noisy.acc -= w.segment<3>(3);
  Vector24 f = process_model(x, noisy);
  f.segment<3>(kGyroBias) += w.segment<3>(6);
  f.segment<3>(kAccBias) += w.segment<3>(9);
  return f;
}

TEST(ProcessModel, JacobiansMatchCentralDifferences) {
  std::mt19937_64 rng(31);
  // With h = 1e-6 the truncation error is near 1e-12 and the rounding error near 1e-9, both well
  // under the 1e-7 tolerance.
  const double h = 1e-6;
  for (int trial = 0; trial < 20; ++trial) {
    const StateIKFom x = random_state(rng);
    // The first member is the accelerometer reading and the second the gyro, as the later cases
    // show; each is drawn with its own scale.
    const InputIKFom u{random_vector(rng, 12.0), random_vector(rng, 2.0)};

    const Matrix24 fx = df_dx(x, u);
    Matrix24 numeric_fx;
    for (int j = 0; j < kErrorStateDim; ++j) {
      Vector24 step = Vector24::Zero();
      step[j] = h;
      // Each state is perturbed through box_plus, so rotation columns are differenced on the
      // manifold rather than on raw quaternion components.
      numeric_fx.col(j) = (process_model(box_plus(x, step), u) - process_model(box_plus(x, -step), u)) / (2 * h);
    }
    EXPECT_LT((fx - numeric_fx).cwiseAbs().maxCoeff(), 1e-7) << trial;
    // The blocks that must be non-zero are.
    EXPECT_GT((fx.block<3, 3>(kVel, kRot).norm()), 0.1);

    const NoiseJacobian fw = df_dw(x);
    NoiseJacobian numeric_fw;
    for (int j = 0; j < kNoiseDim; ++j) {
      Eigen::Matrix<double, 12, 1> step = Eigen::Matrix<double, 12, 1>::Zero();
      step[j] = h;
      numeric_fw.col(j) = (noisy_model(x, u, step) - noisy_model(x, u, -step)) / (2 * h);
    }
    EXPECT_LT((fw - numeric_fw).cwiseAbs().maxCoeff(), 1e-7) << trial;
  }
}

TEST(IekfConstruction, StartsUninitialisedAtTheIdentity) {
  const ostrel_core::RigidPose base_to_lidar{{0, 0, 0.6, 0.8}, {1, 2, 3}};
  const Iekf f(base_to_lidar, 9.80665);
  EXPECT_EQ(f.cov, Matrix24::Identity());
  EXPECT_EQ(f.time, 0.0);
  EXPECT_FALSE(f.initialized);
  EXPECT_EQ(f.state.gravity, Eigen::Vector3d(0, 0, -9.80665));
  EXPECT_EQ(f.state.rot, Quaternion::identity());
  EXPECT_EQ(f.base_to_lidar, base_to_lidar);
}

TEST(IekfPredict, ConstantAccelerationFromRestFollowsTheEulerClosedForm) {
  Iekf f({}, 9.81);
  f.cov.setZero();
  const Eigen::Vector3d a(0.7, -0.3, 0.2);
  // The IMU stays level: it measures the acceleration plus the reaction to gravity.
  const InputIKFom u{a + Eigen::Vector3d(0, 0, 9.81), Eigen::Vector3d::Zero()};
  const double dt = 0.005;
  const int n = 400;
  // With zero noise and zero covariance, predict must leave the covariance exactly zero.
  for (int k = 0; k < n; ++k) f.predict(Matrix12::Zero(), u, dt);
  // Explicit Euler: v_n = n·a·dt, p_n = a·dt²·n(n−1)/2.
  EXPECT_TRUE(f.state.vel.isApprox(a * (n * dt), 1e-12));
  // For n = 400 and dt = 0.005, t = 2 s: v = 2a and p = 0.000025·79800/2·a = 1.995a.
  EXPECT_TRUE(f.state.pos.isApprox(a * (dt * dt * n * (n - 1) / 2.0), 1e-12));
  // …which lags the continuous ½·a·t² by ½·a·dt·t.
  const double t = n * dt;
  // The continuous answer is ½·a·t² = 2a; the Euler lag is ½·a·dt·t = 0.005a, and 2a − 0.005a
  // gives the 1.995a above.
  EXPECT_TRUE((f.state.pos - 0.5 * a * t * t + 0.5 * a * dt * t).isZero(1e-12));
  EXPECT_NEAR(f.time, t, 1e-12);
  EXPECT_EQ(f.state.rot, Quaternion::identity());
  EXPECT_TRUE(f.cov.isZero(0.0));
}

TEST(IekfPredict, ConstantYawRateTurnsTheAttitude) {
  Iekf f({}, 9.81);
  f.state.gyro_bias = {0.0, 0.0, 0.05};
  const double rate = 1.05;
  const InputIKFom u{Eigen::Vector3d(0, 0, 9.81), Eigen::Vector3d(0, 0, rate)};
  const double dt = 0.01;
  for (int k = 0; k < 300; ++k) f.predict(Matrix12::Zero(), u, dt);
  // The run is 300 steps of 0.01 s, or 3 s. The yaw is (1.05 − 0.05)·3 = 3 rad.
  const double yaw = (rate - 0.05) * 3.0;  // 3 rad after the bias
  const Quaternion expected{std::cos(yaw / 2), 0, 0, std::sin(yaw / 2)};
  EXPECT_TRUE(same_rotation(f.state.rot, expected, 1e-12));
  // Predict keeps the quaternion on the w ≥ 0 hemisphere.
  EXPECT_GE(f.state.rot.w, 0.0);
  // Gravity stays balanced by the measured specific force: no drift.
  EXPECT_TRUE(f.state.vel.isZero(1e-12));
  EXPECT_TRUE(f.state.pos.isZero(1e-12));
}

TEST(IekfPredict, ZeroStepChangesNothingButTheSign) {
  Iekf f({}, 9.81);
  std::mt19937_64 rng(41);
  f.state = random_state(rng);
  f.state.rot = ostrel_core::rotation::canonical(f.state.rot);
  // The negated quaternion is the same rotation with the opposite sign.
  f.state.rot = {-f.state.rot.w, -f.state.rot.x, -f.state.rot.y, -f.state.rot.z};
  f.time = 12.5;
  const Iekf before = f;
  // Even identity noise adds nothing here, because Q enters scaled by dt² and dt is zero. Only the
  // quaternion's sign is brought back to canonical form.
  f.predict(Matrix12::Identity(), {random_vector(rng, 10), random_vector(rng, 1)}, 0.0);
  EXPECT_EQ(f.time, 12.5);
  EXPECT_EQ(f.cov, before.cov);
  EXPECT_EQ(f.state.pos, before.state.pos);
  EXPECT_EQ(f.state.rot, ostrel_core::rotation::canonical(before.state.rot));
}

TEST(IekfPredict, JacobiansUseTheStateBeforeTheStep) {
  // A step that turns the attitude still builds −R·[a]× from the old rotation.
  Iekf f({}, 9.81);
  f.cov.setZero();
  f.cov.block<3, 3>(kRot, kRot) = Eigen::Matrix3d::Identity();
  const InputIKFom u{Eigen::Vector3d(1.0, 0, 9.81), Eigen::Vector3d(0, 0, 2.0)};
  const double dt = 0.1;
  // The gyro turns the attitude 0.2 rad in this step. The expected block still uses R = I, the
  // rotation before the step.
  f.predict(Matrix12::Zero(), u, dt);
  // Fx rows vel × cols rot with R = I: −[a]× dt; the cross-covariance vel/rot is −[a]×·dt.
  const Eigen::Matrix3d expected = -ostrel_core::rotation::skew_symmetric(Eigen::Vector3d(1.0, 0, 9.81)) * dt;
  EXPECT_TRUE((f.cov.block<3, 3>(kVel, kRot).isApprox(expected, 1e-14)));
}

TEST(IekfPredict, NoiseEntersAsDtSquaredQ) {
  Iekf f({}, 9.81);
  f.cov.setZero();
  Matrix12 q = Matrix12::Zero();
  q.block<3, 3>(6, 6) = Eigen::Matrix3d::Identity() * 2.0;  // gyroscope-bias walk
  f.predict(q, {Eigen::Vector3d(0, 0, 9.81), Eigen::Vector3d::Zero()}, 0.1);
  // Q·dt² = 2·0.1² = 0.02, added to a zero gyro-bias variance.
  EXPECT_NEAR(f.cov(kGyroBias, kGyroBias), 2.0 * 0.01, 1e-16);
}

TEST(IekfPredict, CovarianceStaysSymmetricPositiveSemidefinite) {
  std::mt19937_64 rng(51);
  std::uniform_real_distribution<double> step(0.0, 0.01);
  std::uniform_real_distribution<double> noise(1e-6, 1e-2);
  Iekf f({}, 9.81);
  f.state = random_state(rng);
  Matrix12 q = Matrix12::Zero();
  for (int i = 0; i < 12; ++i) q(i, i) = noise(rng);
  for (int k = 0; k < 10000; ++k) {
    const InputIKFom u{Eigen::Vector3d(0, 0, 9.81) + random_vector(rng, 2.0), random_vector(rng, 1.0)};
    f.predict(q, u, step(rng));
    if (k % 500 == 499) {
      // Both tolerances are relative to the largest entry, because the covariance grows over
      // roughly 50 s of random steps.
      const double scale = f.cov.cwiseAbs().maxCoeff();
      ASSERT_LE((f.cov - f.cov.transpose()).cwiseAbs().maxCoeff(), 1e-12 * scale) << k;
      const Matrix24 symmetric = 0.5 * (f.cov + f.cov.transpose());
      // The matrix is symmetrised first, because SelfAdjointEigenSolver reads only the lower
      // triangle.
      const double lowest = Eigen::SelfAdjointEigenSolver<Matrix24>(symmetric).eigenvalues().minCoeff();
      ASSERT_GE(lowest, -1e-9 * scale) << k;
    }
  }
  EXPECT_TRUE(ostrel_core::rotation::is_unit(f.state.rot));
}

}  // namespace
}  // namespace ostrel_reg::iekf
