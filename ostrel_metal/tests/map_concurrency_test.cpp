/*
 * Tests that the process-wide map serialises insertions and plane queries issued from two threads,
 * each with its own stream. A sequential run first records the query results over a floor patch
 * and the final voxel contents. The interleaved run must then reproduce both: every query equals
 * the reference, and the voxels equal the sequential ones. The inserted patches lie far from the
 * queried floor, so they must never change what a query returns.
 */
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>
#include <tuple>

#include "map_snapshot.hpp"
#include "ostrel_metal/add_to_map.hpp"
#include "ostrel_metal/map.hpp"
#include "ostrel_metal/planes.hpp"

namespace ostrel_metal {
namespace {

using buffer::MetalBuffer;
using ostrel_core::PointXYZIT;
using testing::point;

// A floor patch of 2 m × 2 m at (x0, y0), every 5 cm, slightly tilted so that voxels differ.
std::vector<PointXYZIT> patch(float x0, float y0) {
  // A 40 × 40 grid at a 0.05 spacing spans 1.95 in x and y, which gives 1600 points.
  std::vector<PointXYZIT> points;
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 40; ++j) {
      const float x = x0 + 0.05f * i, y = y0 + 0.05f * j;
      // A height of 0.01·x gives each voxel a slightly different mean, so voxels cannot match by
      // accident.
      points.push_back(point(x, y, 0.01f * x));
    }
  }
  return points;
}

using VoxelContents = std::map<std::int32_t, std::tuple<std::uint32_t, std::array<float, 3>, kernels::Matrix3f>>;

// Gathers count, mean and covariance per voxel key over the used pool slots [0, add_cursor).
// Keying by voxel key rather than by pool slot makes the result independent of the order in which
// concurrent insertions claimed slots.
VoxelContents voxel_contents() {
  const testing::MapSnapshot s = testing::snapshot_map();
  VoxelContents contents;
  for (std::uint32_t slot = 0; slot < s.add_cursor; ++slot) {
    contents[s.dist_keys[slot]] = {s.dists[slot].point_count, s.dists[slot].mean, s.dists[slot].cov};
  }
  return contents;
}

TEST(MapConcurrency, InterleavedInsertionsAndQueriesAreSerialised) {
  const stream::Stream setup_stream;
  const auto reset_map = [&] {
    // Installs a fresh map with capacity 1 << 15, resolution 0.5 and sensitivity 10, then adds the
    // floor patch spanning −1 to 0.95 that the queries probe.
    init_map(setup_stream, 1 << 15, false, 0.5f, 10.0f, 0.0f);
    add_to_map(setup_stream, MetalBuffer::from_cloud(setup_stream, patch(-1.0f, -1.0f)), {0, 0, 0}, {});
  };
  std::vector<PointXYZIT> queried;
  // The queried points run diagonally across the floor patch, x from −0.9 to about 0.9 and y from
  // 0.8 to about −0.7, all at z = −1.5.
  for (int i = 0; i < 600; ++i) queried.push_back(point(-0.9f + 0.003f * i, 0.8f - 0.0025f * i, -1.5f));

  const auto query = [&](const stream::Stream& stream) {
    const MetalBuffer cloud = MetalBuffer::from_cloud(stream, queried);
    MetalBuffer output(stream, sizeof(PointNormal), queried.size());
    std::vector<PointNormal> planes(queried.size());
    planes_metal(stream, cloud, {0, 0, 1.5}, {}, {0, 0, 0}, {}, planes, output);
    return planes;
  };
  // Patches far from the queried floor and from each other: the first thread's at x ≥ 50,
  // the second's at y ≥ 50.
  constexpr int kScans = 12;
  const auto insert_a = [](const stream::Stream& stream, int i) {
    add_to_map(stream, MetalBuffer::from_cloud(stream, patch(50.0f + 5.0f * i, 0.0f)), {0, 0, 0}, {});
  };
  const auto insert_b = [](const stream::Stream& stream, int i) {
    add_to_map(stream, MetalBuffer::from_cloud(stream, patch(0.0f, 50.0f + 5.0f * i)), {0, 0, 0}, {});
  };

  // One after the other.
  reset_map();
  // The reference is taken before any far patch is inserted, so it is the answer that every later
  // query must still give.
  const std::vector<PointNormal> reference = query(setup_stream);
  ASSERT_GT(reference.size(), 500u);
  for (int i = 0; i < kScans; ++i) insert_a(setup_stream, i);
  for (int i = 0; i < kScans; ++i) insert_b(setup_stream, i);
  // After 1 + 2 × 12 insertions, the voxel contents are independent of thread timing.
  const VoxelContents sequential = voxel_contents();

  // Interleaved on two threads, each with its own stream.
  reset_map();
  // The latch releases both threads together, so their insertions and queries overlap as much as
  // possible.
  std::latch start(2);
  // Each vector is written only by its own thread and is read only after both joins.
  std::vector<std::vector<PointNormal>> seen_by_a, seen_by_b;
  std::thread a([&] {
    const stream::Stream stream;
    start.arrive_and_wait();
    for (int i = 0; i < kScans; ++i) {
      insert_a(stream, i);
      seen_by_a.push_back(query(stream));
    }
  });
  std::thread b([&] {
    const stream::Stream stream;
    start.arrive_and_wait();
    // Thread b queries both before and after each insertion, so it also samples the map while
    // thread a may be mid-insertion.
    for (int i = 0; i < kScans; ++i) {
      seen_by_b.push_back(query(stream));
      insert_b(stream, i);
      seen_by_b.push_back(query(stream));
    }
  });
  a.join();
  b.join();

  for (const auto& planes : seen_by_a) EXPECT_EQ(planes, reference);
  for (const auto& planes : seen_by_b) EXPECT_EQ(planes, reference);
  // The interleaved run must yield exactly the voxels of the sequential run: no update is lost or
  // applied twice.
  EXPECT_EQ(voxel_contents(), sequential);
  // The counter is 1 for the reset patch plus one per insertion from each thread: 1 + 2 × 12 = 25.
  EXPECT_EQ(testing::snapshot_map().scan_counter, 1u + 2 * kScans);
  cleanup_map();
}

}  // namespace
}  // namespace ostrel_metal
