#include "registration/wide_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <tuple>

#include <Eigen/Geometry>

#include "ostrel_core/pool.hpp"
#include "ostrel_core/rotation_matrix.hpp"

namespace ostrel_reg::registration {

namespace {

namespace rot = ostrel_core::rotation;

using ostrel_core::rotation::kDegree;
// The slice points a search lays over the map: enough to outvote the odd wrong match.
constexpr std::size_t kSlicePoints = 300;
// Slice points nearer than this lie on the vehicle or say nothing of the heading.
constexpr double kNearest = 0.5;  // m
// The coarse grid covers a window; the fine grid the surroundings of the coarse grid's best.
// A voxel mean of the map stands for half a metre of surface: on the coarse grid it reaches
// a metre (no pose between two nodes falls through), on the fine one half a metre.
constexpr double kCoarseStep = 0.5;            // m
constexpr double kCoarseTurnStep = 3.0 * kDegree;
constexpr double kCoarseCell = 0.5;            // m
constexpr double kCoarseSpread = 1.0;          // m
constexpr double kFineStep = 0.125;            // m
constexpr double kFineTurnStep = 0.5 * kDegree;
constexpr double kFineCell = 0.25;             // m
constexpr double kFineSpread = 0.5;            // m
// The best of the coarse grid that the fine grid looks around.
constexpr std::size_t kCoarsePicks = 6;

// The horizontal plane: two unit vectors that span it with `up`.
struct Horizontal {
  Eigen::Vector3d e1;
  Eigen::Vector3d e2;
  Eigen::Vector3d up;

  explicit Horizontal(const Eigen::Vector3d& vertical) : up(vertical.normalized()) {
    std::tie(e1, e2) = horizontal_axes(up);
  }
  Eigen::Vector2d of(const Eigen::Vector3d& v) const { return {e1.dot(v), e2.dot(v)}; }
  Eigen::Vector3d lift(const Eigen::Vector2d& v) const { return v.x() * e1 + v.y() * e2; }
};

// How much map surface lies near each spot of the horizontal plane: every voxel mean of the
// map's slice raises the spots within `spread` of it, the nearer the more (up to 1).
class SliceField {
 public:
  SliceField(const Eigen::Vector2d& lo, const Eigen::Vector2d& hi, double cell)
      : lo_(lo), cell_(cell),
        width_(static_cast<long>(std::ceil((hi.x() - lo.x()) / cell)) + 1),
        height_(static_cast<long>(std::ceil((hi.y() - lo.y()) / cell)) + 1),
        values_(static_cast<std::size_t>(width_ * height_), 0.0f) {}

  void raise_around(const Eigen::Vector2d& p, double spread) {
    const long reach = static_cast<long>(std::ceil(spread / cell_));
    const long cu = static_cast<long>(std::floor((p.x() - lo_.x()) / cell_));
    const long cv = static_cast<long>(std::floor((p.y() - lo_.y()) / cell_));
    for (long u = cu - reach; u <= cu + reach; ++u) {
      if (u < 0 || u >= width_) continue;
      for (long v = cv - reach; v <= cv + reach; ++v) {
        if (v < 0 || v >= height_) continue;
        const Eigen::Vector2d centre = lo_ + cell_ * Eigen::Vector2d(static_cast<double>(u) + 0.5, static_cast<double>(v) + 0.5);
        const double value = 1.0 - (centre - p).norm() / spread;
        float& slot = values_[static_cast<std::size_t>(v * width_ + u)];
        if (value > slot) slot = static_cast<float>(value);
      }
    }
  }

  float at(double x, double y) const {
    const long u = static_cast<long>(std::floor((x - lo_.x()) / cell_));
    const long v = static_cast<long>(std::floor((y - lo_.y()) / cell_));
    if (u < 0 || u >= width_ || v < 0 || v >= height_) return 0.0f;
    return values_[static_cast<std::size_t>(v * width_ + u)];
  }

 private:
  Eigen::Vector2d lo_;
  double cell_;
  long width_;
  long height_;
  std::vector<float> values_;
};

// A window's slice points, horizontal, relative to the lidar, as its guessed attitude places
// them; every k-th of them so that at most kSlicePoints are left.
std::vector<Eigen::Vector2d> scan_slice(std::span<const ostrel_core::PointXYZIT> points, const Horizontal& plane,
                                        const Eigen::Matrix3d& lidar_rotation) {
  std::vector<Eigen::Vector2d> slice;
  for (const ostrel_core::PointXYZIT& p : points) {
    const Eigen::Vector3d x = lidar_rotation * Eigen::Vector3d(p.x, p.y, p.z);
    if (!x.allFinite() || std::fabs(plane.up.dot(x)) > kSliceHalfHeight) continue;
    const Eigen::Vector2d h = plane.of(x);
    const double range = h.norm();
    if (range < kNearest || range > kSliceReach) continue;
    slice.push_back(h);
  }
  if (slice.size() <= kSlicePoints) return slice;
  std::vector<Eigen::Vector2d> kept;
  kept.reserve(kSlicePoints);
  const double stride = static_cast<double>(slice.size()) / static_cast<double>(kSlicePoints);
  for (std::size_t k = 0; k < kSlicePoints; ++k) kept.push_back(slice[static_cast<std::size_t>(static_cast<double>(k) * stride)]);
  return kept;
}

struct Candidate {
  std::size_t window = 0;
  double turn = 0.0;
  Eigen::Vector2d shift = Eigen::Vector2d::Zero();
  double score = 0.0;
};

double overlap(const SliceField& field, const std::vector<Eigen::Vector2d>& turned, const Eigen::Vector2d& at) {
  double sum = 0.0;
  for (const Eigen::Vector2d& q : turned) sum += field.at(at.x() + q.x(), at.y() + q.y());
  return sum / static_cast<double>(turned.size());
}

std::vector<Eigen::Vector2d> turned_by(const std::vector<Eigen::Vector2d>& slice, double angle) {
  const Eigen::Rotation2Dd r(angle);
  std::vector<Eigen::Vector2d> out;
  out.reserve(slice.size());
  for (const Eigen::Vector2d& q : slice) out.push_back(r * q);
  return out;
}

// The best candidates, apart from one another.
std::vector<Candidate> distinct_best(std::vector<Candidate> candidates, std::size_t count) {
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<Candidate> picked;
  for (const Candidate& c : candidates) {
    if (picked.size() == count) break;
    const bool near = std::any_of(picked.begin(), picked.end(), [&](const Candidate& p) {
      const double turn = ostrel_core::rotation::angle_apart(p.turn, c.turn);
      return p.window == c.window && (p.shift - c.shift).norm() < kDistinctPlace && turn < kDistinctTurn;
    });
    if (!near) picked.push_back(c);
  }
  return picked;
}

}  // namespace

std::pair<Eigen::Vector3d, Eigen::Vector3d> horizontal_axes(const Eigen::Vector3d& up) {
  Eigen::Vector3d x = Eigen::Vector3d::UnitX() - up.x() * up;
  if (x.norm() < 0.5) x = Eigen::Vector3d::UnitY() - up.y() * up;
  const Eigen::Vector3d e1 = x.normalized();
  return {e1, up.cross(e1)};
}

WorldMove WorldMove::turn_about(const Eigen::Vector3d& up, const Eigen::Vector3d& pivot, double angle,
                                const Eigen::Vector3d& shift) {
  WorldMove move;
  move.rotation = Eigen::AngleAxisd(angle, up.normalized()).toRotationMatrix();
  move.translation = pivot - move.rotation * pivot + shift;
  return move;
}

WorldMove WorldMove::inverse() const {
  WorldMove out;
  out.rotation = rotation.transpose();
  out.translation = -(out.rotation * translation);
  return out;
}

iekf::StateIKFom moved(const iekf::StateIKFom& state, const WorldMove& move) {
  iekf::StateIKFom out = state;
  const iekf::StatePose pose = state.pose();
  out.set_pose({rot::quaternion_from_rotation(move.rotation * rot::rotation_matrix(pose.rotation)),
                move.apply(pose.translation)});
  out.vel = move.rotation * state.vel;
  return out;
}

std::vector<SearchHit> search_wide(std::span<const ostrel_core::PointXYZIT> points,
                                   std::span<const std::array<float, 3>> map_means, const Eigen::Vector3d& up,
                                   std::span<const SearchWindow> windows, std::size_t count) {
  if (windows.empty() || count == 0 || !(up.norm() > 0.0)) return {};
  const Horizontal plane(up);

  // Every window's slice, and the stretch of the plane their points can land on.
  std::vector<std::vector<Eigen::Vector2d>> slices;
  Eigen::Vector2d lo = Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
  Eigen::Vector2d hi = -lo;
  for (const SearchWindow& w : windows) {
    slices.push_back(scan_slice(points, plane, w.lidar_rotation));
    double reach = 0.0;
    for (const Eigen::Vector2d& q : slices.back()) reach = std::max(reach, q.norm());
    const Eigen::Vector2d centre = plane.of(w.lidar_position);
    const double margin = w.radius + reach + kCoarseSpread + kCoarseStep;
    lo = lo.cwiseMin(centre - Eigen::Vector2d::Constant(margin));
    hi = hi.cwiseMax(centre + Eigen::Vector2d::Constant(margin));
  }
  if (std::none_of(slices.begin(), slices.end(), [](const auto& s) { return s.size() >= kFewestSlicePoints; })) {
    return {};
  }

  // The map's slice at the height of the first guess (the guesses differ in heading and
  // position, hardly in height).
  const double height = plane.up.dot(windows.front().lidar_position);
  SliceField coarse(lo, hi, kCoarseCell);
  SliceField fine(lo, hi, kFineCell);
  for (const std::array<float, 3>& mean : map_means) {
    const Eigen::Vector3d x(mean[0], mean[1], mean[2]);
    // A voxel of the slice's edge holds points of the slice.
    if (!x.allFinite() || std::fabs(plane.up.dot(x) - height) > kSliceHalfHeight + 0.5 * kFineSpread) continue;
    const Eigen::Vector2d h = plane.of(x);
    if ((h.array() < lo.array()).any() || (h.array() > hi.array()).any()) continue;
    coarse.raise_around(h, kCoarseSpread);
    fine.raise_around(h, kFineSpread);
  }

  // Coarse: every heading and position of each window, the best two places per heading.
  struct Heading {
    std::size_t window;
    double turn;
  };
  std::vector<Heading> headings;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    if (slices[w].size() < kFewestSlicePoints) continue;
    const double turn = std::min(windows[w].turn, std::numbers::pi);
    const long steps = static_cast<long>(std::ceil(turn / kCoarseTurnStep));
    for (long k = -steps; k <= steps; ++k) {
      headings.push_back({w, std::clamp(static_cast<double>(k) * kCoarseTurnStep, -std::numbers::pi, std::numbers::pi)});
    }
  }
  std::vector<std::array<Candidate, 2>> per_heading(headings.size());
  ostrel_core::pool::for_each_index(
      headings.size(),
      [&](std::size_t i) {
        const Heading& heading = headings[i];
        const SearchWindow& w = windows[heading.window];
        const std::vector<Eigen::Vector2d> turned = turned_by(slices[heading.window], heading.turn);
        const Eigen::Vector2d centre = plane.of(w.lidar_position);
        const long steps = static_cast<long>(std::ceil(w.radius / kCoarseStep));
        std::array<Candidate, 2>& best = per_heading[i];
        best.fill(Candidate{heading.window, heading.turn, Eigen::Vector2d::Zero(), -1.0});
        for (long a = -steps; a <= steps; ++a) {
          for (long b = -steps; b <= steps; ++b) {
            const Eigen::Vector2d shift = kCoarseStep * Eigen::Vector2d(static_cast<double>(a), static_cast<double>(b));
            if (shift.norm() > w.radius + 0.5 * kCoarseStep) continue;
            const double score = overlap(coarse, turned, centre + shift);
            if (score > best[0].score) {
              if ((shift - best[0].shift).norm() >= 1.5 * kDistinctPlace) best[1] = best[0];
              best[0] = Candidate{heading.window, heading.turn, shift, score};
            } else if (score > best[1].score && (shift - best[0].shift).norm() >= 1.5 * kDistinctPlace) {
              best[1] = Candidate{heading.window, heading.turn, shift, score};
            }
          }
        }
      },
      1);
  std::vector<Candidate> coarse_best;
  for (const auto& best : per_heading) {
    for (const Candidate& c : best) {
      if (c.score >= 0.0) coarse_best.push_back(c);
    }
  }
  const std::vector<Candidate> picks = distinct_best(std::move(coarse_best), kCoarsePicks);

  // Fine: around each pick, on the finer field.
  std::vector<Candidate> refined(picks.size());
  ostrel_core::pool::for_each_index(
      picks.size(),
      [&](std::size_t i) {
        const Candidate& pick = picks[i];
        const SearchWindow& w = windows[pick.window];
        const Eigen::Vector2d centre = plane.of(w.lidar_position);
        Candidate best = pick;
        best.score = -1.0;
        const long turns = static_cast<long>(std::lround(kCoarseTurnStep / kFineTurnStep));
        const long steps = static_cast<long>(std::lround(kCoarseStep / kFineStep));
        for (long k = -turns; k <= turns; ++k) {
          const double turn = pick.turn + static_cast<double>(k) * kFineTurnStep;
          const std::vector<Eigen::Vector2d> turned = turned_by(slices[pick.window], turn);
          for (long a = -steps; a <= steps; ++a) {
            for (long b = -steps; b <= steps; ++b) {
              const Eigen::Vector2d shift =
                  pick.shift + kFineStep * Eigen::Vector2d(static_cast<double>(a), static_cast<double>(b));
              const double score = overlap(fine, turned, centre + shift);
              if (score > best.score) best = Candidate{pick.window, turn, shift, score};
            }
          }
        }
        refined[i] = best;
      },
      1);

  std::vector<SearchHit> hits;
  for (const Candidate& c : distinct_best(std::move(refined), count)) {
    const SearchWindow& w = windows[c.window];
    hits.push_back({c.window, WorldMove::turn_about(plane.up, w.lidar_position, c.turn, plane.lift(c.shift)), c.score});
  }
  return hits;
}

}  // namespace ostrel_reg::registration
