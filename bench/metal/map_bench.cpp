// Insertion and plane queries of the GPU voxel map, on scans of a synthetic room, in a map
// already populated by earlier scans (the steady state of odometry).

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "ostrel_core/point_types.hpp"
#include "ostrel_metal/add_to_map.hpp"
#include "ostrel_metal/map.hpp"
#include "ostrel_metal/plane_cache.hpp"
#include "ostrel_metal/planes.hpp"

namespace {

using ostrel_core::PointXYZIT;
using ostrel_metal::buffer::MetalBuffer;

// A lidar at the origin of a 24 m × 32 m room (floor 1.5 m below, ceiling 3 m above) with a
// few pillars; rays spread over the full turn and ±20° of elevation.
std::vector<PointXYZIT> room_scan(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> azimuth(0.0, 2.0 * std::numbers::pi);
  std::uniform_real_distribution<double> elevation(-20.0 * std::numbers::pi / 180.0, 20.0 * std::numbers::pi / 180.0);
  std::normal_distribution<double> noise(0.0, 0.01);
  std::vector<PointXYZIT> points;
  points.reserve(n);
  while (points.size() < n) {
    const double a = azimuth(random);
    const double e = elevation(random);
    const double dx = std::cos(e) * std::cos(a), dy = std::cos(e) * std::sin(a), dz = std::sin(e);
    double range = 1e9;
    const auto hit = [&](double t) {
      if (t > 0.5 && t < range) range = t;
    };
    hit(dx > 0 ? 12.0 / dx : -12.0 / dx);
    hit(dy > 0 ? 16.0 / dy : -16.0 / dy);
    if (dz < 0) hit(-1.5 / dz);
    if (dz > 0) hit(3.0 / dz);
    // Round pillars of radius 0.4 m on a 6 m grid.
    for (int px = -1; px <= 1; ++px) {
      for (int py = -2; py <= 2; ++py) {
        const double cx = 6.0 * px + 3.0, cy = 6.0 * py + 3.0;
        const double b = dx * cx + dy * cy, h = dx * dx + dy * dy;
        const double c = cx * cx + cy * cy - 0.16;
        const double disc = b * b - h * c;
        if (h > 0 && disc >= 0) hit((b - std::sqrt(disc)) / h);
      }
    }
    range += noise(random);
    points.push_back({static_cast<float>(dx * range), static_cast<float>(dy * range), static_cast<float>(dz * range),
                      1.0f, 0.0f});
  }
  return points;
}

struct PopulatedMap {
  PopulatedMap() {
    ostrel_metal::init_map(stream, 131072, false, 0.5f, 10.0f, 0.0f);
    for (std::uint32_t scan = 0; scan < 20; ++scan) {
      const MetalBuffer cloud = MetalBuffer::from_cloud(stream, room_scan(65536, scan));
      ostrel_metal::add_to_map(stream, cloud, {0.05 * scan, -0.03 * scan, 0.0}, {1.0, 0.0, 0.0, 0.001 * scan});
    }
  }
  ostrel_metal::stream::Stream stream;
};

PopulatedMap& populated_map() {
  static PopulatedMap map;
  return map;
}

void BM_AddToMap(benchmark::State& state) {
  PopulatedMap& map = populated_map();
  const auto n = static_cast<std::size_t>(state.range(0));
  const MetalBuffer cloud = MetalBuffer::from_cloud(map.stream, room_scan(n, 1000));
  for (auto _ : state) ostrel_metal::add_to_map(map.stream, cloud, {0.4, -0.2, 0.0}, {1.0, 0.0, 0.0, 0.01});
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A plane query of n points of a room scan, as the filter update asks it.
struct PlaneQuery {
  PlaneQuery(PopulatedMap& map, std::size_t n)
      : map(map),
        cloud(MetalBuffer::from_cloud(map.stream, room_scan(n, 2000))),
        output(map.stream, sizeof(ostrel_metal::PointNormal), n + n * 7 / 10 + 1) {}

  // The IMU `shift` metres along x from where the scan was taken.
  template <typename... Cache>
  void run(double shift, Cache&... cache) {
    planes.resize(cloud.len());
    ostrel_metal::planes_metal(map.stream, cloud, {0.4 + shift, -0.2, 0.0}, {1.0, 0.0, 0.0, 0.01}, {0.0, 0.0, 0.0},
                               {}, planes, output, cache...);
  }

  PopulatedMap& map;
  const MetalBuffer cloud;
  MetalBuffer output;
  std::vector<ostrel_metal::PointNormal> planes;
};

void BM_PlanesMetal(benchmark::State& state) {
  PlaneQuery query(populated_map(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) query.run(0.0);
  state.counters["records"] = static_cast<double>(query.planes.size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The later passes of a filter update: the pose moves by a few millimetres, so nearly every
// point finds its cell's plane in the cache.
void BM_PlanesMetalCached(benchmark::State& state) {
  PlaneQuery query(populated_map(), static_cast<std::size_t>(state.range(0)));
  ostrel_metal::PlaneCache cache;
  std::size_t pass = 0;
  for (auto _ : state) query.run(0.002 * static_cast<double>(pass++ % 4), cache);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_AddToMap)->Arg(1500)->Arg(10000)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlanesMetal)->Arg(1500)->Arg(10000)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlanesMetalCached)->Arg(1500)->Arg(10000)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
