#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <functional>
#include <random>
#include <vector>

#include "ostrel_core/log.hpp"
#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_reg/iekf/estimate_check.hpp"
#include "ostrel_reg/iekf/point_to_plane.hpp"
#include "test_support.hpp"

namespace ostrel_reg::iekf {
namespace {

using namespace ostrel_reg::testing;
using ostrel_core::PointNormal;
using ostrel_core::timing::RuntimeEvaluator;
namespace log = ostrel_core::log;

struct Plane {
  Eigen::Vector3d n;  // unit normal
  double d;           // n·p + d = 0 on the plane
};

// A room of three orthogonal plane pairs, x ∈ [−5, 5], y ∈ [−4, 4], z ∈ [0, 3] (times `scale`),
// scanned by a lidar whose points are known to lie on their walls. The scripted source moves
// the points with the queried pose and reports each one's distance from its own wall.
class BoxRoom : public PlaneSource {
 public:
  BoxRoom(const StateIKFom& truth, int points_per_wall, double range_noise, std::uint64_t seed, double scale = 1.0) {
    planes_ = {{{1, 0, 0}, 5 * scale}, {{-1, 0, 0}, 5 * scale}, {{0, 1, 0}, 4 * scale},
               {{0, -1, 0}, 4 * scale}, {{0, 0, 1}, 0},         {{0, 0, -1}, 3 * scale}};
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.05, 0.95);
    // A standard deviation of 0 is outside normal_distribution's domain: scale a unit one.
    std::normal_distribution<double> unit_noise(0.0, 1.0);
    const Eigen::Matrix3d r_wi = rotation_of(truth.rot);
    const Eigen::Matrix3d r_il = rotation_of(truth.lidar_imu_rot);
    for (int wall = 0; wall < 6; ++wall) {
      for (int k = 0; k < points_per_wall; ++k) {
        Eigen::Vector3d p = scale * Eigen::Vector3d(-5 + 10 * u(rng), -4 + 8 * u(rng), 3 * u(rng));
        const int axis = wall / 2;
        p[axis] = -planes_[wall].d * planes_[wall].n[axis];
        // World into lidar: p_L = R_ILᵀ·(R_WIᵀ·(p − pos) − t_IL).
        Eigen::Vector3d p_l = r_il.transpose() * (r_wi.transpose() * (p - truth.pos) - truth.lidar_imu_trans);
        if (range_noise > 0) p_l *= 1.0 + range_noise * unit_noise(rng) / p_l.norm();
        points_.push_back(p_l.cast<float>());
        wall_of_.push_back(wall);
      }
    }
  }

  std::size_t point_count() const override { return points_.size(); }

  void fit_planes(const PlaneQueryPose& pose, std::vector<PointNormal>& planes) override {
    EXPECT_EQ(planes.size(), points_.size());
    EXPECT_NEAR(ostrel_core::rotation::norm(pose.imu_rotation), 1.0, 1e-14);
    planes.clear();
    const Eigen::Matrix3d r_wi = ostrel_core::rotation::rotation_matrix(pose.imu_rotation);
    const Eigen::Matrix3d r_il = ostrel_core::rotation::rotation_matrix(pose.lidar_imu_rotation);
    for (std::size_t k = 0; k < points_.size(); ++k) {
      if (!keep(k)) continue;
      const Eigen::Vector3d p = points_[k].cast<double>();
      const Eigen::Vector3d world = r_wi * (r_il * p + pose.lidar_imu_translation) + pose.imu_position;
      const Plane& plane = planes_[static_cast<std::size_t>(wall_of_[k])];
      const double dist = plane.n.dot(world - Eigen::Vector3d(shift_ * queries_, 0, 0)) + plane.d;
      planes.push_back({points_[k].x(), points_[k].y(), points_[k].z(), static_cast<float>(dist),
                        static_cast<float>(plane.n.x()), static_cast<float>(plane.n.y()),
                        static_cast<float>(plane.n.z()), 0.0f});
    }
    if (tamper_) tamper_(queries_, planes);
    ++queries_;
  }

  // The distance of point k from its wall for the IMU pose `state`, for finite differences.
  double distance(std::size_t k, const StateIKFom& state) const {
    const Eigen::Vector3d p = points_[k].cast<double>();
    const Eigen::Vector3d world =
        rotation_of(state.rot) * (rotation_of(state.lidar_imu_rot) * p + state.lidar_imu_trans) + state.pos;
    const Plane& plane = planes_[static_cast<std::size_t>(wall_of_[k])];
    return plane.n.dot(world) + plane.d;
  }

  int queries() const { return queries_; }
  // Every query finds the room `shift` further along x than the one before: a moving target.
  void set_shift(double shift) { shift_ = shift; }
  void set_tamper(std::function<void(int, std::vector<PointNormal>&)> tamper) { tamper_ = std::move(tamper); }
  // Only the points of the walls `walls` takes (by index: −x, +x, −y, +y, floor, ceiling) find
  // their planes: a scene that pins some directions and leaves others, or none at all.
  void set_walls(std::function<bool(int)> walls) { walls_ = std::move(walls); }

 private:
  bool keep(std::size_t k) const { return !walls_ || walls_(wall_of_[k]); }

  std::vector<Plane> planes_;
  std::vector<Eigen::Vector3f> points_;
  std::vector<int> wall_of_;
  int queries_ = 0;
  double shift_ = 0.0;
  std::function<bool(int)> walls_;
  std::function<void(int, std::vector<PointNormal>&)> tamper_;
};

StateIKFom true_state() {
  StateIKFom s;
  s.rot = from_eigen(Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.1, 0.2, 1.0).normalized())));
  s.pos = {0.5, -0.3, 1.2};
  s.lidar_imu_rot = from_eigen(Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d(1, 0, 0))));
  s.lidar_imu_trans = {0.1, 0.05, -0.08};
  s.vel = {1.0, 0.2, 0.0};
  return s;
}

// Truth moved by 10 cm and 2°.
StateIKFom perturbed(const StateIKFom& truth) {
  Vector24 d = Vector24::Zero();
  d.segment<3>(error_index::kPos) = Eigen::Vector3d(0.06, -0.06, 0.05).normalized() * 0.1;
  d.segment<3>(error_index::kRot) = Eigen::Vector3d(0.3, -0.5, 0.8).normalized() * (2.0 * M_PI / 180.0);
  return box_plus(truth, d);
}

double angle_between(const Quaternion& a, const Quaternion& b) {
  return ostrel_core::rotation::quaternion_log(ostrel_core::rotation::conjugate(a) * b).norm();
}

// The measurements of a pass at `state`, recomputed without the update's own code: z = −distance
// of each point from its wall, H by central differences of that distance. The update models
// the distance through position and attitude only, so the other 18 columns stay zero.
struct Measurements {
  Eigen::MatrixXd h;
  Eigen::VectorXd z;
};

Measurements measure(const BoxRoom& room, const StateIKFom& state) {
  const auto m = static_cast<Eigen::Index>(room.point_count());
  Measurements out{Eigen::MatrixXd::Zero(m, 24), Eigen::VectorXd(m)};
  for (Eigen::Index k = 0; k < m; ++k) {
    const auto point = static_cast<std::size_t>(k);
    out.z[k] = -room.distance(point, state);
    for (int j = 0; j < 6; ++j) {
      Vector24 step = Vector24::Zero();
      step[j] = 1e-6;
      out.h(k, j) = (room.distance(point, box_plus(state, step)) - room.distance(point, box_plus(state, -step))) / 2e-6;
    }
  }
  return out;
}

// The textbook Kalman gain P·Hᵀ·(H·P·Hᵀ + r·I)⁻¹, which the information form must equal.
Eigen::MatrixXd standard_gain(const Matrix24& p, const Eigen::MatrixXd& h, double r) {
  const Eigen::MatrixXd s = h * p * h.transpose() + r * Eigen::MatrixXd::Identity(h.rows(), h.rows());
  return p * h.transpose() * s.inverse();
}

struct Fixture {
  Iekf filter{ostrel_core::RigidPose{}, 9.81};
  RuntimeEvaluator timer;
  std::vector<PointNormal> staging;
};

TEST(PointToPlane, BoxRoomConvergesFromTenCentimetresAndTwoDegrees) {
  struct Case {
    const char* name;
    double noise;
    double max_position_error;
    double max_angle_error_deg;
  };
  const Case cases[] = {{"exact", 0.0, 1e-3, 0.01}, {"2 cm range noise", 0.02, 3e-3, 0.05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StateIKFom truth = true_state();
    BoxRoom room(truth, 500, c.noise, 77);
    Fixture f;
    f.filter.state = perturbed(truth);
    PlaneModelContext context{room, f.staging, 5100};
    EXPECT_TRUE(iekf_update_point_to_plane(f.filter, 4, f.timer, context, 0.001, 123.5));
    EXPECT_EQ(f.filter.time, 123.5);
    EXPECT_LT((f.filter.state.pos - truth.pos).norm(), c.max_position_error);
    EXPECT_LT(angle_between(f.filter.state.rot, truth.rot) * 180.0 / M_PI, c.max_angle_error_deg);
    EXPECT_GE(room.queries(), 2);
    // The correction shrinks the position and attitude uncertainty.
    EXPECT_LT(f.filter.cov(0, 0), 1e-4);
    EXPECT_LT(f.filter.cov(3, 3), 1e-4);
    EXPECT_EQ(f.filter.residuals.rows(), 5100);
    EXPECT_EQ(f.filter.jacobian.rows(), 5100);
  }
}

TEST(PointToPlane, InformationFormGainEqualsTheStandardGain) {
  const StateIKFom truth = true_state();
  BoxRoom room(truth, 8, 0.0, 5);
  Fixture f;
  f.filter.state = perturbed(truth);
  f.filter.cov = coupled_covariance(3, 1.0);
  const StateIKFom x_pred = f.filter.state;
  const Matrix24 p = f.filter.cov;
  const double r = 0.001;

  const Measurements at_pred = measure(room, x_pred);
  const Eigen::MatrixXd k_ref = standard_gain(p, at_pred.h, r);

  PlaneModelContext context{room, f.staging, 100};
  EXPECT_TRUE(iekf_update_point_to_plane(f.filter, 0, f.timer, context, r, 1.0));
  ASSERT_EQ(room.queries(), 1);
  // Pass 0 starts at the prediction, so its increment is K·z.
  const Eigen::VectorXd kz = k_ref * at_pred.z;
  EXPECT_LT((box_minus(f.filter.state, x_pred) - kz).norm(), 1e-6 * kz.norm());
  const Matrix24 cov_ref = (Matrix24::Identity() - k_ref * at_pred.h) * p;
  EXPECT_LT((f.filter.cov - cov_ref).cwiseAbs().maxCoeff(), 1e-7 * p.cwiseAbs().maxCoeff());
}

TEST(PointToPlane, LaterPassSolvesFromThePredictionWithThePriorTerm) {
  // Six planes, a noisy measurement (r = 0.01) and a tight prior that couples every component:
  // K·H stays far from I, so the second pass's prior term (K·H − I)·(x₁ ⊟ x_pred) weighs as
  // much as its K·z. (With hundreds of planes K·H ≈ I and the term vanishes.)
  const StateIKFom truth = true_state();
  BoxRoom room(truth, 1, 0.0, 21);
  Fixture f;
  f.filter.state = perturbed(truth);
  f.filter.cov = coupled_covariance(8, 0.05);
  const StateIKFom x_pred = f.filter.state;
  const Matrix24 p = f.filter.cov;
  const double r = 0.01;

  // Two passes by hand with the standard gain, always on the prior covariance.
  const Measurements m0 = measure(room, x_pred);
  const StateIKFom x1 = box_plus(x_pred, standard_gain(p, m0.h, r) * m0.z);
  const Measurements m1 = measure(room, x1);
  const Eigen::MatrixXd k1 = standard_gain(p, m1.h, r);
  const Vector24 dxp = box_minus(x1, x_pred);
  const Vector24 kz = k1 * m1.z;
  const Vector24 prior_term = (k1 * m1.h - Matrix24::Identity()) * dxp;
  const StateIKFom expected = box_plus(x1, kz + prior_term);
  // The fixture must give the prior real weight, or the comparison below proves nothing.
  ASSERT_GT(prior_term.norm(), 0.5 * kz.norm());
  ASSERT_GT(prior_term.norm(), 1e-3);

  PlaneModelContext context{room, f.staging, 100};
  EXPECT_TRUE(iekf_update_point_to_plane(f.filter, 1, f.timer, context, r, 1.0));
  ASSERT_EQ(room.queries(), 2);
  EXPECT_LT(box_minus(f.filter.state, expected).norm(), 1e-4 * prior_term.norm());
  // The covariance takes the K·H of the last pass.
  const Matrix24 cov_ref = (Matrix24::Identity() - k1 * m1.h) * p;
  EXPECT_LT((f.filter.cov - cov_ref).cwiseAbs().maxCoeff(), 1e-7 * p.cwiseAbs().maxCoeff());
}

// The covariance of an estimate carried for a second from a wide guess (20 m, 6 m/s and 14° of
// tilt, as a search after a stretch or a lost track leaves it): the tilt's uncertainty leaks
// gravity into the velocity, and the velocity's into the position.
Matrix24 wide_carried_prior() {
  using namespace error_index;
  Matrix24 p = Matrix24::Zero();
  const auto set3 = [&p](int block, double variance) {
    p.block<3, 3>(block, block) = variance * Eigen::Matrix3d::Identity();
  };
  set3(kPos, 20.0 * 20.0);
  set3(kRot, 0.25 * 0.25);
  set3(kLidarImuRot, 1.0);
  set3(kLidarImuTrans, 1.0);
  set3(kVel, 6.0 * 6.0);
  set3(kGyroBias, 4e-5);
  set3(kAccBias, 6e-5);
  set3(kGravity, 1e-5);
  constexpr double dt = 0.01;
  Matrix24 f = Matrix24::Identity();
  f.block<3, 3>(kPos, kVel) = dt * Eigen::Matrix3d::Identity();
  f.block<3, 3>(kVel, kRot) = -dt * ostrel_core::rotation::skew_symmetric(Eigen::Vector3d(0, 0, 9.81));
  f.block<3, 3>(kVel, kAccBias) = -dt * Eigen::Matrix3d::Identity();
  f.block<3, 3>(kRot, kGyroBias) = -dt * Eigen::Matrix3d::Identity();
  for (int step = 0; step < 100; ++step) p = f * p * f.transpose();
  return p;
}

// A wide prior and a scan that pins only some directions (a floor, a floor and a wall) leave a
// posterior millions of times narrower in height than in the directions the scan does not see.
// Computed as (I − K·H)·P, its rounding breaks the symmetry the estimate check demands and a
// sound update would be refused. The posterior must pass the check and equal the information
// form's (P⁻¹ + Hᵀ·H/r)⁻¹, computed in long double, to the rounding of a clean update.
TEST(PointToPlane, AWidePriorOverAFloorLeavesAUsablePosterior) {
  constexpr int kFloor = 4;
  struct Case {
    const char* name;
    double scale;
    std::function<bool(int)> walls;
  };
  const Case cases[] = {
      {"a floor 10 m across", 1.0, [](int wall) { return wall == kFloor; }},
      {"a floor 100 m across", 10.0, [](int wall) { return wall == kFloor; }},
      {"a floor and two facing walls 100 m apart", 10.0, [](int wall) { return wall == kFloor || wall < 2; }},
      {"a floor and one wall 50 m away", 10.0, [](int wall) { return wall == kFloor || wall == 0; }},
  };
  constexpr double r = 0.001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StateIKFom truth = true_state();
    BoxRoom room(truth, 500, 0.02, 41, c.scale);
    room.set_walls(c.walls);
    Fixture f;
    f.filter.state = perturbed(truth);
    f.filter.cov = wide_carried_prior();
    const Matrix24 prior = f.filter.cov;
    PlaneModelContext context{room, f.staging, 3100};
    ASSERT_TRUE(iekf_update_point_to_plane(f.filter, 4, f.timer, context, r, 2.0));
    EXPECT_EQ(estimate_fault(f.filter.state, f.filter.cov), EstimateFault::None)
        << describe(estimate_fault(f.filter.state, f.filter.cov));

    using Matrix24L = Eigen::Matrix<long double, 24, 24>;
    const auto rows = static_cast<Eigen::Index>(f.staging.size());
    const Eigen::Matrix<long double, Eigen::Dynamic, 12> h =
        f.filter.jacobian.topRows(rows).template cast<long double>();
    Matrix24L information = Matrix24L::Zero();
    information.topLeftCorner<12, 12>() = h.transpose() * h / static_cast<long double>(r);
    const Matrix24L expected =
        (prior.template cast<long double>().fullPivLu().inverse() + information).fullPivLu().inverse();
    for (int i = 0; i < 24; ++i) {
      for (int j = 0; j < 24; ++j) {
        const long double scale = std::sqrt(expected(i, i) * expected(j, j));
        EXPECT_LT(std::fabs(static_cast<long double>(f.filter.cov(i, j)) - expected(i, j)), 1e-6L * scale)
            << "P(" << i << ", " << j << ")";
      }
    }
  }
}

TEST(PointToPlane, PassCounts) {
  struct Case {
    const char* name;
    std::size_t max_iter;
    bool start_at_truth;
    double shift;  // > 0: a moving target that never converges
    int nan_pass;  // −1: none
    bool infinity;
    int expected_queries;
    int stop_pass = -1;  // the pass during which the stop flag is raised; −1: never
  };
  const Case cases[] = {
      {"max_iter 0", 0, false, 0.0, -1, false, 1},
      {"two converged passes end early", 4, true, 0.0, -1, false, 2},
      {"never converging", 4, false, 0.05, -1, false, 5},
      {"never converging, max_iter 7", 7, false, 0.05, -1, false, 8},
      {"NaN in pass 2", 4, false, 0.05, 2, false, 3},
      {"infinity in pass 0", 4, false, 0.05, 0, true, 1},
      // A handle being dropped ends even an update that would run for ever.
      {"stop raised in pass 2", std::numeric_limits<std::size_t>::max(), false, 0.05, -1, false, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StateIKFom truth = true_state();
    BoxRoom room(truth, 30, 0.0, 11);
    room.set_shift(c.shift);
    std::atomic<bool> stop{false};
    if (c.nan_pass >= 0) {
      const float bad = c.infinity ? std::numeric_limits<float>::infinity() : std::nanf("");
      room.set_tamper([&c, bad](int query, std::vector<PointNormal>& planes) {
        if (query == c.nan_pass) planes[3].intensity = bad;
      });
    } else if (c.stop_pass >= 0) {
      room.set_tamper([&c, &stop](int query, std::vector<PointNormal>&) {
        if (query == c.stop_pass) stop = true;
      });
    }
    Fixture f;
    f.filter.state = c.start_at_truth ? truth : perturbed(truth);
    f.filter.cov = Matrix24::Identity() * 0.5;
    const StateIKFom entry = f.filter.state;
    const Matrix24 entry_cov = f.filter.cov;
    PlaneModelContext context{room, f.staging, 200, &stop};
    const ScopedDebounceWindow every_line(0.0);
    log::Capture capture;
    const bool applied = iekf_update_point_to_plane(f.filter, c.max_iter, f.timer, context, 0.001, 2.0);
    EXPECT_EQ(room.queries(), c.expected_queries);
    // An aborted update registers nothing: its scan goes without a result.
    EXPECT_EQ(applied, c.nan_pass < 0);
    const auto warnings = capture.records(log::Level::Warn, "ostrel_reg::iekf");
    if (c.nan_pass >= 0) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message,
                fmt::format("IEKF: NaN detected in iteration {}, aborting. The scan is not registered and the "
                            "prediction is kept (1 such since the last line)",
                            c.nan_pass));
      EXPECT_EQ(f.filter.state.pos, entry.pos);
      EXPECT_EQ(f.filter.state.rot, entry.rot);
      EXPECT_EQ(f.filter.cov, entry_cov);
      EXPECT_EQ(f.timer.find("ekf_correct/cov"), nullptr);
    } else {
      EXPECT_TRUE(warnings.empty());
      EXPECT_NE(f.filter.cov, entry_cov);
    }
    EXPECT_EQ(f.filter.time, 2.0);
    const auto* it = f.timer.find("ekf_correct/it");
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->count, 1u);
    EXPECT_FALSE(it->running);
    EXPECT_EQ(f.timer.find("ekf_correct/model/planes")->count, static_cast<std::uint64_t>(c.expected_queries));
  }
}

TEST(PointToPlane, NonPositiveNoiseSkipsTheUpdate) {
  for (const double r : {0.0, -0.001, std::nan("")}) {
    SCOPED_TRACE(r);
    const StateIKFom truth = true_state();
    BoxRoom room(truth, 10, 0.0, 1);
    Fixture f;
    f.filter.state = perturbed(truth);
    const StateIKFom entry = f.filter.state;
    PlaneModelContext context{room, f.staging, 100};
    log::Capture capture;
    EXPECT_TRUE(iekf_update_point_to_plane(f.filter, 4, f.timer, context, r, 9.0));
    EXPECT_EQ(room.queries(), 0);
    EXPECT_EQ(f.filter.time, 9.0);
    EXPECT_EQ(f.filter.state.pos, entry.pos);
    EXPECT_EQ(f.filter.cov, Matrix24::Identity());
    EXPECT_TRUE(f.timer.evaluations().empty());
    const auto errors = capture.records(log::Level::Error, "ostrel_reg::iekf");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "IEKF: Non\u2011positive measurement noise covariance, skipping update.");
  }
}

TEST(PointToPlane, NoPlaneInAnyPassKeepsThePrediction) {
  const StateIKFom truth = true_state();
  Fixture f;
  f.filter.state = perturbed(truth);
  // An earlier scan with planes leaves its K·H behind; it must not shrink this scan's
  // covariance.
  BoxRoom first(truth, 20, 0.0, 2);
  PlaneModelContext first_context{first, f.staging, 200};
  EXPECT_TRUE(iekf_update_point_to_plane(f.filter, 4, f.timer, first_context, 0.001, 1.0));

  f.filter.cov = Matrix24::Identity() * 0.3;
  f.filter.state = perturbed(truth);
  const StateIKFom entry = f.filter.state;
  BoxRoom empty(truth, 20, 0.0, 2);
  empty.set_walls([](int) { return false; });
  PlaneModelContext context{empty, f.staging, 200};
  log::Capture capture;
  EXPECT_TRUE(iekf_update_point_to_plane(f.filter, 3, f.timer, context, 0.001, 2.0));
  EXPECT_EQ(empty.queries(), 4);
  EXPECT_EQ(f.filter.cov, Matrix24::Identity() * 0.3);
  EXPECT_EQ(f.filter.state.pos, entry.pos);
  EXPECT_EQ(f.filter.state.rot, entry.rot);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(f.staging.empty());
}

TEST(PointToPlane, RecordsTheTimingSections) {
  const StateIKFom truth = true_state();
  BoxRoom room(truth, 20, 0.0, 4);
  Fixture f;
  f.filter.state = perturbed(truth);
  PlaneModelContext context{room, f.staging, 200};
  EXPECT_TRUE(iekf_update_point_to_plane(f.filter, 4, f.timer, context, 0.001, 1.0));
  const auto passes = static_cast<std::uint64_t>(room.queries());
  const std::pair<const char*, std::uint64_t> sections[] = {
      {"ekf_correct/it", 1},           {"ekf_correct/it/model", passes},   {"ekf_correct/model/planes", passes},
      {"ekf_correct/model/jacobian", passes}, {"ekf_correct/it/info_mat", passes}, {"ekf_correct/it/lhs", passes},
      {"ekf_correct/it/gain", passes}, {"ekf_correct/it/state", passes},   {"ekf_correct/cov", 1},
  };
  for (const auto& [name, count] : sections) {
    const auto* section = f.timer.find(name);
    ASSERT_NE(section, nullptr) << name;
    EXPECT_EQ(section->count, count) << name;
    EXPECT_FALSE(section->running) << name;
  }
}

TEST(PointToPlane, SourceReturningTooManyRecordsIsABrokenInvariant) {
  class Overflowing : public PlaneSource {
   public:
    std::size_t point_count() const override { return 2; }
    void fit_planes(const PlaneQueryPose&, std::vector<PointNormal>& planes) override { planes.resize(3); }
  } source;
  Fixture f;
  PlaneModelContext context{source, f.staging, 4};
  EXPECT_THROW((void)iekf_update_point_to_plane(f.filter, 1, f.timer, context, 0.001, 1.0),
               ostrel_core::BrokenInvariant);
}

}  // namespace
}  // namespace ostrel_reg::iekf
