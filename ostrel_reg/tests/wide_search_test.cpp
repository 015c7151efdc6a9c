#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>

#include "registration/recovery.hpp"
#include "registration/wide_search.hpp"
#include "scripted_room.hpp"
#include "test_support.hpp"

namespace ostrel_reg::registration {
namespace {

using namespace ostrel_reg::testing;
using ostrel_core::PointXYZIT;

using ostrel_core::rotation::kDegree;

// The means of the map's voxels of half a metre, as the map would hold them.
std::vector<std::array<float, 3>> voxel_means(const std::vector<Eigen::Vector3d>& world) {
  std::map<std::tuple<long, long, long>, std::pair<Eigen::Vector3d, int>> voxels;
  for (const Eigen::Vector3d& p : world) {
    auto& [sum, count] = voxels[{static_cast<long>(std::floor(p.x() / 0.5)), static_cast<long>(std::floor(p.y() / 0.5)),
                                  static_cast<long>(std::floor(p.z() / 0.5))}];
    if (count == 0) sum.setZero();
    sum += p;
    ++count;
  }
  std::vector<std::array<float, 3>> means;
  for (const auto& [key, voxel] : voxels) {
    const Eigen::Vector3d mean = voxel.first / voxel.second;
    means.push_back({static_cast<float>(mean.x()), static_cast<float>(mean.y()), static_cast<float>(mean.z())});
  }
  return means;
}

struct Found {
  Eigen::Vector3d position;
  Eigen::Matrix3d rotation;
};

Found lidar_after(const SearchHit& hit, const SearchWindow& window) {
  return {hit.move.apply(window.lidar_position), hit.move.rotation * window.lidar_rotation};
}

const Eigen::Vector3d kUp = Eigen::Vector3d::UnitZ();

// A guess off the truth by a turn about the vertical through the lidar and a shift.
SearchWindow guess(const Eigen::Isometry3d& truth, double turn, const Eigen::Vector2d& shift, double radius,
                   double window_turn) {
  const WorldMove off = WorldMove::turn_about(kUp, truth.translation(), turn, {shift.x(), shift.y(), 0.0});
  return {off.rotation * truth.linear(), off.apply(truth.translation()), radius, window_turn};
}

// Within its window the search finds the lidar to a quarter of a metre and a degree, however far
// the guess lies from it; outside its window it does not.
TEST(WideSearch, FindsTheScanWithinItsWindowToAQuarterMetreAndADegree) {
  const std::vector<Eigen::Vector3d> world = furnished_room_surface();
  const std::vector<std::array<float, 3>> map = voxel_means(world);
  const Eigen::Isometry3d truth = isometry(yaw(0.7) * Eigen::Quaterniond(Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitX())),
                                           {5.5, 6.5, 1.2});
  const std::vector<PointXYZIT> scan = scan_of(world, truth);
  struct Case {
    const char* name;
    double turn;            // of the guess off the truth, rad
    Eigen::Vector2d shift;  // m
    double radius;          // of the window, m
    double window_turn;     // rad
    bool found;
  };
  const Case cases[] = {
      {"within a registration's reach", 5.0 * kDegree, {0.3, -0.2}, 1.0, 10.0 * kDegree, true},
      {"two and a half metres and 60° off", 60.0 * kDegree, {2.0, -1.5}, 3.0, 70.0 * kDegree, true},
      {"four metres off, turned about", 170.0 * kDegree, {-3.0, 2.6}, 5.0, std::numbers::pi, true},
      {"outside its window", 40.0 * kDegree, {3.0, 0.0}, 1.5, 20.0 * kDegree, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SearchWindow window = guess(truth, c.turn, c.shift, c.radius, c.window_turn);
    const std::vector<SearchHit> hits = search_wide(scan, map, kUp, std::vector{window}, 3);
    ASSERT_FALSE(hits.empty());
    const Found best = lidar_after(hits.front(), window);
    const double distance = (best.position - truth.translation()).norm();
    const double angle = Eigen::AngleAxisd(best.rotation.transpose() * truth.linear()).angle();
    if (c.found) {
      EXPECT_LT(distance, 0.25);
      EXPECT_LT(angle, 1.0 * kDegree);
      EXPECT_GT(hits.front().score, 0.5);
    } else {
      EXPECT_GT(distance + angle, 0.5);
    }
    for (std::size_t k = 1; k < hits.size(); ++k) {
      EXPECT_LE(hits[k].score, hits[k - 1].score);
      const Found other = lidar_after(hits[k], window);
      EXPECT_TRUE((other.position - best.position).norm() >= 1.0 ||
                  Eigen::AngleAxisd(other.rotation.transpose() * best.rotation).angle() >= 10.0 * kDegree);
    }
  }
}

// With two guesses (where a carry leads and where the last scan stood) the hit names the window
// it lies in.
TEST(WideSearch, AHitNamesTheWindowItWasFoundIn) {
  const std::vector<Eigen::Vector3d> world = furnished_room_surface();
  const Eigen::Isometry3d truth = isometry(yaw(-0.4), {8.0, 4.0, 1.3});
  const std::vector<SearchWindow> windows{guess(truth, 80.0 * kDegree, {3.5, 3.0}, 1.0, 10.0 * kDegree),
                                          guess(truth, 4.0 * kDegree, {0.2, 0.1}, 1.0, 10.0 * kDegree)};
  const std::vector<SearchHit> hits = search_wide(scan_of(world, truth), voxel_means(world), kUp, windows, 2);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().window, 1u);
  EXPECT_LT((lidar_after(hits.front(), windows[1]).position - truth.translation()).norm(), 0.25);
}

// A scan with hardly a point at the lidar's height (a lidar that sees only the ceiling) cannot
// be placed: no hit.
TEST(WideSearch, AScanWithoutASliceFindsNothing) {
  const std::vector<Eigen::Vector3d> world = furnished_room_surface();
  std::vector<Eigen::Vector3d> ceiling;
  for (const Eigen::Vector3d& p : world) {
    if (p.z() > 3.9) ceiling.push_back(p);
  }
  const Eigen::Isometry3d truth = isometry(yaw(0.2), {6.0, 5.0, 1.2});
  const SearchWindow window = guess(truth, 0.0, {0.0, 0.0}, 2.0, std::numbers::pi);
  EXPECT_TRUE(search_wide(scan_of(ceiling, truth), voxel_means(world), kUp, std::vector{window}, 3).empty());
}

// The estimate moved with the world: a turn about the vertical through a point and a shift move
// position, attitude and velocity alike, and undoing it gives back the estimate.
TEST(WorldMove, MovesTheEstimateAndUndoesIt) {
  std::mt19937_64 rng(3);
  const iekf::StateIKFom state = random_state(rng);
  const WorldMove move = WorldMove::turn_about(kUp, {2.0, -1.0, 0.5}, 0.8, {0.3, 0.4, 0.0});
  const iekf::StateIKFom there = moved(state, move);
  EXPECT_LT((there.pos - move.apply(state.pos)).norm(), 1e-12);
  EXPECT_LT((there.vel - move.rotation * state.vel).norm(), 1e-12);
  EXPECT_LT((rotation_of(there.rot) - move.rotation * rotation_of(state.rot)).norm(), 1e-12);
  EXPECT_EQ(there.gravity, state.gravity);
  EXPECT_EQ(there.acc_bias, state.acc_bias);
  // The pivot stays where it is.
  EXPECT_LT((move.apply({2.0, -1.0, 3.0}) - Eigen::Vector3d(2.3, -0.6, 3.0)).norm(), 1e-12);
  const iekf::StateIKFom back = moved(there, move.inverse());
  EXPECT_LT((back.pos - state.pos).norm(), 1e-12);
  EXPECT_LT((back.vel - state.vel).norm(), 1e-12);
  EXPECT_LT((rotation_of(back.rot) - rotation_of(state.rot)).norm(), 1e-12);
}

// A search's correction is a move of the world: carried on with the estimate (the estimate and
// the scan's place driving on alike in their own frames, as the IMU drives them), it still takes
// the estimate to where the scan is placed, however far it turned the estimate.
TEST(Correction, CarriedOnWithTheEstimateItStillTakesItToTheScansPlace) {
  std::mt19937_64 rng(5);
  iekf::StateIKFom estimate = random_state(rng);
  estimate.gravity = {0.0, 0.0, -9.81};
  const Eigen::Vector3d driven(2.0, 0.5, 0.1);  // m, in the vehicle's frame
  for (const double turn : {0.0, 0.3, 78.0 * kDegree, -170.0 * kDegree}) {
    SCOPED_TRACE(turn / kDegree);
    const iekf::StateIKFom placed = moved(estimate, WorldMove::turn_about(kUp, estimate.pos, turn, {1.5, -0.7, 0.2}));
    const Correction correction = correction_between(estimate, placed);
    EXPECT_NEAR(correction.turn, turn, 1e-9);
    iekf::StateIKFom later = estimate;
    later.pos += rotation_of(estimate.rot) * driven;
    iekf::StateIKFom placed_later = placed;
    placed_later.pos += rotation_of(placed.rot) * driven;
    EXPECT_LT((correction.applied_to(later.pos) - placed_later.pos).norm(), 1e-9);
    EXPECT_NEAR(correction_between(later, placed_later).turn, turn, 1e-9);
  }
}

}  // namespace
}  // namespace ostrel_reg::registration
