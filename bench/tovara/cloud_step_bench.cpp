// Decoding, filtering and voxel downsampling of one cloud, as the filtering thread runs it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"
#include "tovara/downsample.hpp"

namespace {

using namespace ostrel_core;

// Distance along a ray from the sensor (1.2 m above the floor) to the first surface of a
// 40 m × 60 m walled yard with a 10 m ceiling: a scene whose voxel occupancy resembles a
// real scan.
float scene_range(double azimuth, double elevation) {
  // The unit direction vector of the ray has elevation measured up from the horizontal and azimuth
  // measured from +x toward +y.
  const double dx = std::cos(elevation) * std::cos(azimuth);
  const double dy = std::cos(elevation) * std::sin(azimuth);
  const double dz = std::sin(elevation);
  double range = 100.0;
  const auto hit = [&](double distance, double direction) {
    // Only planes that the ray moves toward count, and distance / direction is the ray length to
    // reach them; for example, at azimuth 0 and elevation 0, dx = 1 gives 20 m.
    if (direction > 1e-9) range = std::min(range, distance / direction);
  };
  hit(20.0, dx);
  hit(20.0, -dx);
  hit(30.0, dy);
  hit(30.0, -dy);
  // The floor lies 1.2 m below the sensor and the ceiling 8.8 m above it, which makes the yard 10
  // m high.
  hit(1.2, -dz);
  hit(8.8, dz);
  return static_cast<float>(range);
}

template <typename T>
void put(std::vector<std::uint8_t>& data, std::size_t at, T value) {
  // Writes the value's bytes unaligned at byte offset at, which must leave sizeof value bytes
  // inside data.
  std::memcpy(data.data() + at, &value, sizeof value);
}

PointCloudMessage make_message(std::vector<PointCloud2Field> fields, std::uint32_t step, std::uint32_t width,
                               std::uint32_t height) {
  PointCloudMessage message;
  message.stamp_sec = 1700000000;
  message.frame_id = "lidar";
  message.width = width;
  message.height = height;
  message.fields = std::move(fields);
  message.byte_order = ByteOrder::Little;
  message.point_step = step;
  message.row_step = step * width;
  // Widening step to size_t before multiplying keeps the product out of 32-bit arithmetic; Ouster
  // needs 20 · 1024 · 64 = 1,310,720 bytes.
  message.data.resize(std::size_t{step} * width * height);
  return message;
}

// 64 beams × 1024 columns over 100 ms, Ouster layout; with `float_seconds`, its point times
// declared as float32 seconds, which the decoder converts.
PointCloudMessage ouster_cloud(bool float_seconds = false) {
  constexpr std::uint32_t kBeams = 64, kColumns = 1024;
  const std::uint8_t time_datatype = float_seconds ? 7 : 6;
  PointCloudMessage message = make_message(
      {{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}, {"intensity", 12, 7, 1}, {"t", 16, time_datatype, 1}}, 20,
      kColumns, kBeams);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::uniform_real_distribution<float> intensity(0.0f, 255.0f);
  for (std::uint32_t beam = 0; beam < kBeams; ++beam) {
    // Beams are spread evenly from −22.5° (beam 0) to +22.5° (beam 63).
    const double elevation = (-22.5 + 45.0 * beam / (kBeams - 1)) * std::numbers::pi / 180.0;
    for (std::uint32_t column = 0; column < kColumns; ++column) {
      const double azimuth = 2.0 * std::numbers::pi * column / kColumns;
      // The fixed seed makes every run decode the same noisy cloud, with a 1 cm standard deviation
      // on the range.
      const float r = scene_range(azimuth, elevation) + noise(rng);
      // Points are laid out beam by beam, each a 20-byte record, matching width = columns and
      // height = beams.
      const std::size_t at = (std::size_t{beam} * kColumns + column) * 20;
      put(message.data, at, static_cast<float>(r * std::cos(elevation) * std::cos(azimuth)));
      put(message.data, at + 4, static_cast<float>(r * std::cos(elevation) * std::sin(azimuth)));
      put(message.data, at + 8, static_cast<float>(r * std::sin(elevation)));
      put(message.data, at + 12, intensity(rng));
      // Integer division gives 97,656 ns per column, so the last column sits at 99,902,088 ns,
      // just under 100 ms.
      const std::uint32_t t = column * (100000000u / kColumns);
      if (float_seconds) {
        // For example, column 1 gives 97,656 ns, written as 9.7656e-5 s.
        put(message.data, at + 16, static_cast<float>(t * 1e-9));
      } else {
        put(message.data, at + 16, t);
      }
    }
  }
  return message;
}

// 20,000 points of a non-repeating rosette within a 70° cone over 100 ms, Livox layout.
PointCloudMessage livox_cloud() {
  constexpr std::uint32_t kPoints = 20000;
  PointCloudMessage message = make_message(
      {{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}, {"t", 12, 6, 1}, {"intensity", 16, 6, 1}}, 20, kPoints, 1);
  std::mt19937 rng(2);
  std::uniform_int_distribution<std::uint32_t> intensity(0, 255);
  for (std::uint32_t i = 0; i < kPoints; ++i) {
    const double s = i * 0.0137;
    // The radius in radians reaches at most 35°, half the 70° cone, and changes sign as sin(7s)
    // does.
    const double radius = 35.0 * std::sin(7.0 * s) * std::numbers::pi / 180.0;
    const double azimuth = radius * std::cos(s * 1.37);
    const double elevation = radius * std::sin(s * 1.37);
    const float r = scene_range(azimuth, elevation);
    const std::size_t at = std::size_t{i} * 20;
    put(message.data, at, static_cast<float>(r * std::cos(elevation) * std::cos(azimuth)));
    put(message.data, at + 4, static_cast<float>(r * std::cos(elevation) * std::sin(azimuth)));
    put(message.data, at + 8, static_cast<float>(r * std::sin(elevation)));
    // Each point is 5,000 ns after the previous one, and here the time field comes before
    // intensity, unlike the Ouster layout.
    put(message.data, at + 12, static_cast<std::uint32_t>(i * (100000000u / kPoints)));
    put(message.data, at + 16, intensity(rng));
  }
  return message;
}

template <typename P>
void run_cloud_step(benchmark::State& state, const PointCloudMessage& message, bool bypass) {
  PreprocessingParameters settings;
  settings.downsample.voxel_size = 0.5f;
  settings.downsample.bypass_output_downsample = bypass;
  // Only the last iteration's size is reported, which is 0 when no cloud comes back.
  std::size_t kept = 0;
  // Kept across clouds, as the filtering thread keeps it.
  tovara::CloudScratch scratch;
  for (auto _ : state) {
    auto cloud = tovara::filter_and_downsample<P>(message, settings, scratch);
    kept = cloud ? cloud->points.size() : 0;
    benchmark::DoNotOptimize(cloud);
  }
  // Input size per cloud: 65,536 points for Ouster and 20,000 for Livox.
  state.counters["points"] = static_cast<double>(message.width) * message.height;
  state.counters["medoids"] = static_cast<double>(kept);
}

void BM_Ouster64x1024(benchmark::State& state) {
  // As a function-local static the cloud is built once, on first call, and its construction never
  // falls inside the timed loop.
  static const PointCloudMessage message = ouster_cloud();
  run_cloud_step<OusterPoint>(state, message, state.range(0) != 0);
}
// Each cloud runs with bypass on (1) and off (0), timed on the wall clock, with only the
// aggregates of 15 repetitions reported.
BENCHMARK(BM_Ouster64x1024)->ArgName("bypass")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(15)->ReportAggregatesOnly(true);

void BM_Ouster64x1024FloatSeconds(benchmark::State& state) {
  static const PointCloudMessage message = ouster_cloud(true);
  run_cloud_step<OusterPoint>(state, message, state.range(0) != 0);
}
BENCHMARK(BM_Ouster64x1024FloatSeconds)->ArgName("bypass")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);

void BM_Livox20000(benchmark::State& state) {
  static const PointCloudMessage message = livox_cloud();
  run_cloud_step<LivoxPoint>(state, message, state.range(0) != 0);
}
BENCHMARK(BM_Livox20000)->ArgName("bypass")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
