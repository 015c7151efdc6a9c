#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <regex>

#include "kernels/planes.hpp"
#include "map_snapshot.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/plane_flatness.hpp"
#include "ostrel_metal/add_to_map.hpp"
#include "ostrel_metal/map.hpp"
#include "ostrel_metal/plane_cache.hpp"
#include "ostrel_metal/planes.hpp"
#include "test_support.hpp"

namespace ostrel_metal {
namespace {

using buffer::MetalBuffer;
using ostrel_core::PointXYZIT;
using testing::error_of;
using testing::point;

// Points on the plane z = 0 over [-extent, extent]² every `step` metres.
std::vector<PointXYZIT> floor_points(float extent, float step) {
  std::vector<PointXYZIT> points;
  const int steps = static_cast<int>(std::lround(2 * extent / step));
  for (int i = 0; i <= steps; ++i) {
    for (int j = 0; j <= steps; ++j) points.push_back(point(-extent + step * i, -extent + step * j, 0.0f));
  }
  return points;
}

// A scan of a lidar standing in a box-shaped room [low, high] (lidar frame): every ray, over
// the full turn and ±30° of elevation, hits the nearest face, with 1 cm of range noise. Each
// point comes with the axis of its face's normal.
struct RoomHit {
  PointXYZIT point;
  int axis;
};
std::vector<RoomHit> room_scan(const std::array<double, 3>& low, const std::array<double, 3>& high, std::size_t n,
                               std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> azimuth(0.0, 2.0 * std::numbers::pi);
  std::uniform_real_distribution<double> elevation(-std::numbers::pi / 6.0, std::numbers::pi / 6.0);
  std::normal_distribution<double> noise(0.0, 0.01);
  std::vector<RoomHit> hits;
  while (hits.size() < n) {
    const double a = azimuth(random);
    const double e = elevation(random);
    const std::array<double, 3> direction{std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
    double range = std::numeric_limits<double>::infinity();
    int axis = 0;
    for (int k = 0; k < 3; ++k) {
      const double face = direction[k] > 0 ? high[k] : low[k];
      if (direction[k] == 0) continue;
      if (const double t = face / direction[k]; t < range) {
        range = t;
        axis = k;
      }
    }
    range += noise(random);
    hits.push_back({point(static_cast<float>(direction[0] * range), static_cast<float>(direction[1] * range),
                          static_cast<float>(direction[2] * range)),
                    axis});
  }
  return hits;
}

class Planes : public ::testing::Test {
 protected:
  void SetUp() override {
    cleanup_map();
    init_map(stream_, 4096, false, 0.5f, 10.0f, 0.0f);
  }
  void TearDown() override { cleanup_map(); }

  void insert(const std::vector<PointXYZIT>& points) {
    add_to_map(stream_, MetalBuffer::from_cloud(stream_, points), {0, 0, 0}, {});
  }

  // The records of `points`, the IMU at imu_position/imu_rotation and the lidar at
  // lidar_offset (no rotation) in the IMU frame.
  std::vector<PointNormal> query(const std::vector<PointXYZIT>& points, const std::array<double, 3>& imu_position = {},
                                 const types::Quaternion& imu_rotation = {},
                                 const std::array<double, 3>& lidar_offset = {}) {
    const MetalBuffer cloud = MetalBuffer::from_cloud(stream_, points);
    MetalBuffer output(stream_, sizeof(PointNormal), points.size() + points.size() * 7 / 10 + 1);
    std::vector<PointNormal> planes(points.size());
    planes_metal(stream_, cloud, imu_position, imu_rotation, lidar_offset, {}, planes, output);
    return planes;
  }

  stream::Stream stream_;
};

TEST_F(Planes, PointsOnAFlatFloorGetItsNormalAndZeroDistance) {
  insert(floor_points(3.0f, 0.1f));
  const std::vector<PointXYZIT> on_floor{point(0.0f, 0.0f, 0.0f), point(1.23f, -0.7f, 0.0f), point(-2.1f, 1.9f, 0.0f)};
  const std::vector<PointNormal> planes = query(on_floor);
  ASSERT_EQ(planes.size(), on_floor.size());
  for (std::size_t i = 0; i < planes.size(); ++i) {
    EXPECT_EQ(planes[i].x, on_floor[i].x);
    EXPECT_EQ(planes[i].y, on_floor[i].y);
    EXPECT_NEAR(std::fabs(planes[i].nz), 1.0f, 1e-5f) << i;
    EXPECT_NEAR(planes[i].distance(), 0.0f, 1e-5f) << i;
    EXPECT_EQ(planes[i]._pad, 0.0f);
  }
}

TEST_F(Planes, PointIsKeptOnlyWhenCloserToThePlaneThanANinthOfItsRange) {
  insert(floor_points(3.0f, 0.1f));
  const double half_turn_about_x[] = {0.0, 1.0, 0.0, 0.0};
  struct Case {
    const char* name;
    std::array<double, 3> imu_position;
    types::Quaternion imu_rotation;
    std::array<double, 3> lidar_offset;
    PointXYZIT p;  // lidar frame; 0.2 m above the floor in the world
    bool kept;
  };
  const types::Quaternion flip{half_turn_about_x[0], half_turn_about_x[1], half_turn_about_x[2], half_turn_about_x[3]};
  const Case cases[] = {
      {"range 2", {0, 0, 2.2}, {}, {0, 0, 0}, point(0, 0, -2.0f), true},
      {"range 1.5", {0, 0, 1.7}, {}, {0, 0, 0}, point(0, 0, -1.5f), false},
      {"range 2 through the extrinsic", {0, 0, 1.0}, {}, {0, 0, 1.2}, point(0, 0, -2.0f), true},
      {"range 1.5 through the extrinsic", {0, 0, 1.0}, {}, {0, 0, 0.7}, point(0, 0, -1.5f), false},
      {"range 2 upside down", {0, 0, 2.2}, flip, {0, 0, 0}, point(0, 0, 2.0f), true},
  };
  for (const Case& c : cases) {
    const std::vector<PointNormal> planes = query({c.p}, c.imu_position, c.imu_rotation, c.lidar_offset);
    ASSERT_EQ(planes.size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept) {
      EXPECT_NEAR(std::fabs(planes[0].distance()), 0.2f, 1e-4f) << c.name;
      EXPECT_NEAR(planes[0].distance(), 0.2f * planes[0].nz, 1e-4f) << c.name;  // the sign follows the normal
    }
  }
}

// Keys collide systematically around the map origin ((x, y, z) and (−x, −y, z) share a key
// for very many small cells), so there opposite walls of a room land under equal keys. A
// static lidar in a room must get the same planes whether the room stands around the origin
// or far from it: the planes do not depend on where the map's origin happens to be.
TEST_F(Planes, RoomAroundTheMapOriginGetsThePlanesItGetsElsewhere) {
  struct Case {
    const char* name;
    std::array<double, 3> low, high;  // the room's faces around the lidar
    float resolution;
    std::array<double, 3> far_away;
  };
  const Case cases[] = {
      {"20 m x 16 m hall", {-10.0, -8.0, -1.5}, {10.0, 8.0, 2.0}, 0.5f, {300.0, -700.0, 20.0}},
      {"8 m x 6 m room, fine voxels", {-4.0, -3.0, -1.5}, {4.0, 3.0, 1.5}, 0.25f, {1000.0, -2000.0, 50.0}},
  };
  constexpr std::size_t kPoints = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RoomHit> probe = room_scan(c.low, c.high, kPoints, 999);
    std::vector<PointXYZIT> probe_points;
    for (const RoomHit& hit : probe) probe_points.push_back(hit.point);

    // The record of each probe point (or none) with the lidar at `position`, after ten scans
    // inserted there.
    const auto planes_at = [&](const std::array<double, 3>& position) {
      cleanup_map();
      init_map(stream_, 32768, false, c.resolution, 10.0f, 0.0f);
      for (std::uint32_t scan = 0; scan < 10; ++scan) {
        std::vector<PointXYZIT> points;
        for (const RoomHit& hit : room_scan(c.low, c.high, kPoints, scan)) points.push_back(hit.point);
        add_to_map(stream_, MetalBuffer::from_cloud(stream_, points), position, {});
      }
      const std::vector<PointNormal> records = query(probe_points, position);
      std::vector<std::optional<PointNormal>> by_point(kPoints);
      std::size_t next = 0;
      for (std::size_t i = 0; i < kPoints && next < records.size(); ++i) {
        const PointNormal& r = records[next];
        if (r.x == probe_points[i].x && r.y == probe_points[i].y && r.z == probe_points[i].z) by_point[i] = records[next++];
      }
      EXPECT_EQ(next, records.size());
      return by_point;
    };
    // A record is off its wall when its normal leans more than 10° from the wall's or the
    // point lies more than 5 cm from the fitted plane (the points lie within a few cm of theirs).
    const auto off_wall = [&](const PointNormal& r, std::size_t i) {
      const float normal[3] = {r.nx, r.ny, r.nz};
      return !(std::fabs(normal[probe[i].axis]) >= std::cos(10.0f * std::numbers::pi_v<float> / 180.0f)) ||
             !(std::fabs(r.distance()) <= 0.05f);
    };

    const auto at_origin = planes_at({0.0, 0.0, 0.0});
    const auto elsewhere = planes_at(c.far_away);
    std::size_t records_at_origin = 0, records_elsewhere = 0, off_at_origin = 0, off_elsewhere = 0, differing = 0;
    for (std::size_t i = 0; i < kPoints; ++i) {
      const auto& o = at_origin[i];
      const auto& e = elsewhere[i];
      records_at_origin += o.has_value();
      records_elsewhere += e.has_value();
      off_at_origin += o && off_wall(*o, i);
      off_elsewhere += e && off_wall(*e, i);
      if (o.has_value() != e.has_value()) {
        ++differing;
      } else if (o) {
        const float agreement = std::fabs(o->nx * e->nx + o->ny * e->ny + o->nz * e->nz);
        differing += !(agreement >= std::cos(5.0f * std::numbers::pi_v<float> / 180.0f)) ||
                     !(std::fabs(std::fabs(o->distance()) - std::fabs(e->distance())) <= 0.02f);
      }
    }
    // Points whose neighbourhood reaches another face of the room have no plane (measured: 81 % of
    // the points have one in the hall, 69 % in the room of fine voxels).
    ASSERT_GE(records_elsewhere, kPoints * 2 / 3);
    EXPECT_GE(records_at_origin + kPoints / 200, records_elsewhere);
    EXPECT_LE(off_at_origin, off_elsewhere + kPoints / 100);
    // The maps differ only by a translation; rounding moves a few points across a cell border
    // (these walls lie on cell borders), which tilts a few planes a little.
    EXPECT_LE(differing, kPoints / 100);
  }
}

TEST_F(Planes, NoPlaneWithoutEnoughPointsOrSpread) {
  // Empty map.
  EXPECT_TRUE(query({point(0, 0, 0), point(1, 1, 1)}).empty());

  // Two points only.
  insert({point(10.1f, 0.1f, 0.1f), point(10.2f, 0.2f, 0.1f)});
  EXPECT_TRUE(query({point(10.2f, 0.2f, 0.1f)}).empty());

  // Eight points at the corners of a cube in one voxel: an exactly isotropic covariance.
  std::vector<PointXYZIT> corners;
  for (const float x : {20.15f, 20.35f}) {
    for (const float y : {0.15f, 0.35f}) {
      for (const float z : {0.15f, 0.35f}) corners.push_back(point(x, y, z));
    }
  }
  insert(corners);
  EXPECT_TRUE(query({point(20.25f, 0.25f, 0.25f)}).empty());

  // A ball-like lattice of points.
  std::vector<PointXYZIT> lattice;
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 12; ++j) {
      for (int k = 0; k < 12; ++k) lattice.push_back(point(-30.0f + 0.125f * i, 0.125f * j, 0.125f * k));
    }
  }
  insert(lattice);
  EXPECT_TRUE(query({point(-29.3f, 0.7f, 0.7f)}).empty());

  for (const auto& voxel : testing::snapshot_map().dists) {
    for (const float v : voxel.transform) ASSERT_TRUE(std::isfinite(v));
  }
}

// Floor and wall meet at x = 3. Near the wall a point's neighbourhood pools both: no plane
// through it is the floor or the wall, and the one the pooled spread suggests would be tilted
// by about 45°, pulling registration off. Away from the wall the floor is the plane.
TEST_F(Planes, NeighbourhoodOfFloorAndWallGivesNoPlane) {
  std::vector<PointXYZIT> room = floor_points(3.0f, 0.1f);
  for (int i = 0; i <= 60; ++i) {
    for (int k = 1; k <= 20; ++k) room.push_back(point(3.0f, -3.0f + 0.1f * i, 0.1f * k));
  }
  insert(room);
  const std::vector<PointNormal> near_wall = query({point(2.9f, 0.3f, 0.0f), point(2.7f, -1.2f, 0.0f)});
  EXPECT_TRUE(near_wall.empty());
  const std::vector<PointNormal> away = query({point(0.4f, 0.3f, 0.0f), point(-1.6f, -1.2f, 0.0f)});
  ASSERT_EQ(away.size(), 2u);
  for (const PointNormal& r : away) EXPECT_NEAR(std::fabs(r.nz), 1.0f, 1e-5f);
}

TEST_F(Planes, RecordsComeInPointOrderAndRepeat) {
  insert(floor_points(3.0f, 0.1f));
  std::vector<PointXYZIT> cloud;
  std::vector<PointXYZIT> expected;
  for (int i = 0; i < 1000; ++i) {
    const PointXYZIT on_floor = point(-2.5f + 0.005f * i, 2.5f - 0.004f * i, 0.0f);
    const PointXYZIT nowhere = point(100.0f + i, 0.0f, 0.0f);
    const bool has_plane = i % 3 != 1 && i % 7 != 0;
    cloud.push_back(has_plane ? on_floor : nowhere);
    if (has_plane) expected.push_back(on_floor);
  }
  const std::vector<PointNormal> first = query(cloud);
  ASSERT_EQ(first.size(), expected.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(first[i].x, expected[i].x) << i;
    ASSERT_EQ(first[i].y, expected[i].y) << i;
  }
  EXPECT_EQ(query(cloud), first);
}

bool same_bits(const std::vector<PointNormal>& a, const std::vector<PointNormal>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(PointNormal)) == 0);
}

// A query with a plane cache gives the records of a query without one, bit for bit, whatever
// happened since the cache was filled: the same query again, the points moved into other
// cells, another cloud through the same cache, a larger cloud, an insertion that changes the
// planes, a new map.
TEST_F(Planes, CachedQueryGivesTheRecordsOfAFreshOne) {
  const std::array<double, 3> low{-6.0, -5.0, -1.5}, high{7.0, 4.0, 2.5};
  const auto scan_points = [&](std::size_t n, std::uint32_t seed) {
    std::vector<PointXYZIT> points;
    for (const RoomHit& hit : room_scan(low, high, n, seed)) points.push_back(hit.point);
    return points;
  };
  const auto build_room_map = [&](float resolution) {
    cleanup_map();
    init_map(stream_, 16384, false, resolution, 10.0f, 0.0f);
    for (std::uint32_t scan = 0; scan < 5; ++scan) insert(scan_points(3000, scan));
  };
  const std::vector<PointXYZIT> probe = scan_points(2000, 77);
  const std::vector<PointXYZIT> other_probe = scan_points(2000, 78);
  const std::vector<PointXYZIT> larger_probe = scan_points(5000, 79);
  const std::array<double, 3> here{0.0, 0.0, 0.0};
  const std::array<double, 3> nearby{0.03, -0.02, 0.01};  // a pass's correction: most points keep their cell
  const std::array<double, 3> across{0.3, 0.2, -0.1};      // most points change cell

  struct Case {
    const char* name;
    std::function<void(PlaneCache&)> between;  // after the first cached query of `probe` at `here`
    const std::vector<PointXYZIT>* then;
    std::array<double, 3> then_at;
    bool map_changed;
  };
  const auto cached_query = [&](const std::vector<PointXYZIT>& points, const std::array<double, 3>& at,
                                PlaneCache& cache) {
    const MetalBuffer cloud = MetalBuffer::from_cloud(stream_, points);
    MetalBuffer output(stream_, sizeof(PointNormal), points.size());
    std::vector<PointNormal> planes(points.size());
    planes_metal(stream_, cloud, at, {}, {}, {}, planes, output, cache);
    return planes;
  };
  const Case cases[] = {
      {"the same query again", [](PlaneCache&) {}, &probe, here, false},
      {"a small move", [](PlaneCache&) {}, &probe, nearby, false},
      {"a move across cells", [](PlaneCache&) {}, &probe, across, false},
      {"another cloud through the cache", [&](PlaneCache& cache) { cached_query(other_probe, nearby, cache); },
       &probe, here, false},
      {"a larger cloud", [](PlaneCache&) {}, &larger_probe, here, false},
      // A slanted sheet through the middle of the room changes the pooled distributions of
      // many probed cells.
      {"an insertion",
       [&](PlaneCache&) {
         std::vector<PointXYZIT> sheet;
         for (int i = 0; i < 120; ++i) {
           for (int j = 0; j < 60; ++j) {
             const float x = -6.0f + 0.1f * static_cast<float>(i);
             sheet.push_back(point(x, -5.0f + 0.15f * static_cast<float>(j), -1.5f + 0.3f * (x + 6.0f)));
           }
         }
         insert(sheet);
       },
       &probe, here, true},
      {"a new map", [&](PlaneCache&) { build_room_map(0.4f); }, &probe, here, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build_room_map(0.5f);
    PlaneCache cache;
    const std::vector<PointNormal> before = cached_query(probe, here, cache);
    ASSERT_TRUE(same_bits(before, query(probe, here)));
    ASSERT_GE(before.size(), probe.size() / 2);
    c.between(cache);
    const std::vector<PointNormal> fresh = query(*c.then, c.then_at);
    EXPECT_TRUE(same_bits(cached_query(*c.then, c.then_at, cache), fresh));
    // The case must change what the query finds, or the stale fits would go unnoticed.
    if (c.map_changed) {
      EXPECT_FALSE(same_bits(query(probe, here), before));
    }
  }
}

// Every record against its definition, computed here from a copy of the map: the plane fitted
// to the distributions pooled over the 27 voxels around the point's cell, kept when the point
// lies closer to it than a ninth of its range. Many points share a cell, and the second and
// third queries move the points (a few into other cells), as the passes of an update do.
TEST_F(Planes, RecordsAreThePlanesOfThePooledNeighbourhoods) {
  cleanup_map();
  init_map(stream_, 16384, false, 0.5f, 10.0f, 0.0f);
  const std::array<double, 3> low{-6.0, -5.0, -1.5}, high{7.0, 4.0, 2.5};
  for (std::uint32_t scan = 0; scan < 5; ++scan) {
    std::vector<PointXYZIT> points;
    for (const RoomHit& hit : room_scan(low, high, 3000, scan)) points.push_back(hit.point);
    insert(points);
  }
  // Each point with two neighbours a few centimetres away, mostly in its cell, a third of the
  // cloud apart: workers on different parts of the cloud ask for the same cells at once.
  const std::vector<RoomHit> hits = room_scan(low, high, 1500, 31);
  std::vector<PointXYZIT> probe;
  for (const RoomHit& hit : hits) probe.push_back(hit.point);
  for (const RoomHit& hit : hits) probe.push_back(point(hit.point.x + 0.03f, hit.point.y - 0.02f, hit.point.z));
  for (const RoomHit& hit : hits) probe.push_back(point(hit.point.x - 0.01f, hit.point.y, hit.point.z + 0.04f));
  testing::MapSnapshot map = testing::snapshot_map();
  const auto expected_at = [&](const std::array<double, 3>& imu_position) {
    const kernels::Quat4f identity{0.0f, 0.0f, 0.0f, 1.0f};
    const std::array<float, 3> lidar_offset{0.0f, 0.0f, 0.0f};
    const std::array<float, 3> imu_offset{static_cast<float>(imu_position[0]), static_cast<float>(imu_position[1]),
                                          static_cast<float>(imu_position[2])};
    std::vector<PointNormal> records;
    for (const PointXYZIT& q : probe) {
      const kernels::float3 p{q.x, q.y, q.z};
      const kernels::float3 p_world =
          kernels::iso_transform(identity, imu_offset, kernels::iso_transform(identity, lidar_offset, p));
      kernels::PooledDistribution pooled;
      for (const kernels::Cell& cell : kernels::neighbor_cells(kernels::grid_pos(0.5f, p_world))) {
        const std::uint32_t slot =
            kernels::voxel_lookup(map.table_keys.data(), map.table_vals.data(), map.dists.data(), map.table_cap, cell);
        if (slot != kernels::NOT_FOUND) kernels::pool_dist(pooled, map.dists[slot]);
      }
      const std::optional<kernels::Plane> plane = kernels::plane_fit(pooled, ostrel_core::kPlaneFlatness);
      if (!plane) continue;
      const float dist = kernels::plane_point_dist(*plane, p_world);
      if (!(1.0f - 0.9f * std::fabs(dist) / std::sqrt(std::max(kernels::dot(p, p), 1e-9f)) > 0.9f)) continue;
      records.push_back(PointNormal{q.x, q.y, q.z, dist, plane->normal.x, plane->normal.y, plane->normal.z, 0.0f});
    }
    return records;
  };

  const MetalBuffer cloud = MetalBuffer::from_cloud(stream_, probe);
  MetalBuffer output(stream_, sizeof(PointNormal), probe.size());
  PlaneCache cache;
  const std::array<double, 3> passes[] = {{0.0, 0.0, 0.0}, {0.02, -0.01, 0.0}, {0.25, 0.1, -0.05}};
  for (const auto& at : passes) {
    SCOPED_TRACE(::testing::Message() << "IMU at " << at[0] << ", " << at[1] << ", " << at[2]);
    const std::vector<PointNormal> expected = expected_at(at);
    ASSERT_GE(expected.size(), probe.size() / 2);
    std::vector<PointNormal> planes(probe.size());
    planes_metal(stream_, cloud, at, {}, {}, {}, planes, output, cache);
    EXPECT_TRUE(same_bits(planes, expected));
    EXPECT_TRUE(same_bits(query(probe, at), expected));
  }
}

TEST_F(Planes, LogsTheNumberOfRecords) {
  insert(floor_points(3.0f, 0.1f));
  const ostrel_core::log::Capture capture;
  const std::vector<PointNormal> planes = query({point(0, 0, 0), point(50, 0, 0), point(1, 1, 0)});
  const auto records = capture.records(ostrel_core::log::Level::Info, "ostrel_metal::map");
  ASSERT_EQ(records.size(), 1u);
  const std::string time = "[0-9]+(\\.[0-9]*[1-9])?(s|ms|µs|ns)";
  const std::regex line("\\[Metal\\] planes: total=" + time + ", gpu=" + time + ", copy=" + time + ", size=([0-9]+)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(records[0].message, match, line)) << records[0].message;
  EXPECT_EQ(match[match.size() - 1].str(), std::to_string(planes.size()));
  EXPECT_EQ(planes.size(), 2u);
}

TEST_F(Planes, EmptyCloudEmptiesTheList) {
  insert(floor_points(1.0f, 0.1f));
  const MetalBuffer cloud = MetalBuffer::from_cloud(stream_, {});
  MetalBuffer output(stream_, sizeof(PointNormal), 1);
  std::vector<PointNormal> planes(3);
  planes_metal(stream_, cloud, {}, {}, {}, {}, planes, output);
  EXPECT_TRUE(planes.empty());
}

TEST_F(Planes, OutputBufferIsCheckedBeforeTheKernelWrites) {
  insert(floor_points(1.0f, 0.1f));
  const std::vector<PointXYZIT> points{point(0, 0, 0), point(0.5f, 0, 0), point(0, 0.5f, 0)};
  const MetalBuffer cloud = MetalBuffer::from_cloud(stream_, points);
  std::vector<PointNormal> planes(points.size());
  struct Case {
    std::size_t elem_size;
    std::size_t count;
    std::string message;
  };
  const Case cases[] = {
      {20, 3, "element size mismatch"},
      {32, 2, "planes_metal: the output buffer holds 2 records, the cloud has 3 points"},
  };
  for (const Case& c : cases) {
    MetalBuffer output(stream_, c.elem_size, c.count);
    std::memset(output.contents(), 0x5a, output.byte_length());
    EXPECT_EQ(error_of([&] { planes_metal(stream_, cloud, {}, {}, {}, {}, planes, output); }), c.message);
    for (std::size_t i = 0; i < output.byte_length(); ++i) ASSERT_EQ(output.contents()[i], std::byte{0x5a});
  }
  // None of this poisoned the map lock.
  MetalBuffer output(stream_, sizeof(PointNormal), points.size());
  planes_metal(stream_, cloud, {}, {}, {}, {}, planes, output);
  EXPECT_EQ(planes.size(), 3u);

  cleanup_map();
  EXPECT_EQ(error_of([&] { planes_metal(stream_, cloud, {}, {}, {}, {}, planes, output); }), "Map not initialised");
  EXPECT_EQ(get_map_size(), 0u);
}

}  // namespace
}  // namespace ostrel_metal
