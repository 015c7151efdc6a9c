/*
 * Tests the runtime layer beneath the map: streams, buffers, conversions between pose types, and
 * the compiled pipeline set. Each ScopedDeviceFault makes the device refuse one kind of request
 * while it lives, so each test can check the message that refusal produces. error_of runs a call
 * and gives back that message for comparison. The buffer tests read the global get_used_memory
 * counter first and compare later readings against it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "ostrel_metal/device_faults.hpp"
#include "compute/library.hpp"
#include "kernels/pieces.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_metal/buffer.hpp"
#include "ostrel_metal/stream.hpp"
#include "ostrel_metal/types.hpp"
#include "pipeline_set.hpp"
#include "test_support.hpp"

namespace ostrel_metal {
namespace {

using buffer::MetalBuffer;
using compute::DeviceFault;
using compute::ScopedDeviceFault;
using ostrel_core::PointXYZIT;
using stream::Stream;

using testing::error_of;

TEST(Stream, DeviceRefusalsGiveTheirMessages) {
  {
    const ScopedDeviceFault no_device(DeviceFault::NoDevice);
    EXPECT_EQ(error_of([] { Stream stream; }), "No Metal device found");
  }
  {
    const ScopedDeviceFault no_queue(DeviceFault::NoCommandQueue);
    EXPECT_EQ(error_of([] { Stream stream; }), "Failed to create command queue");
  }
  // Once the fault scopes end, a stream builds and syncs normally; the last fault then makes sync
  // itself fail with the command-buffer message.
  const Stream stream;
  EXPECT_NO_THROW(stream.sync());
  const ScopedDeviceFault no_command_buffer(DeviceFault::NoCommandBuffer);
  EXPECT_EQ(error_of([&] { stream.sync(); }), "Failed to create command buffer");
}

TEST(MetalBuffer, CountsItsBytesWhileItLives) {
  const Stream stream;
  const std::size_t before = get_used_memory();
  {
    // 96-byte elements × 4 = 384 bytes counted for as long as the buffer lives.
    MetalBuffer buffer(stream, 96, 4);
    EXPECT_EQ(buffer.capacity(), 4u);
    EXPECT_EQ(get_used_memory(), before + 384);
    // A move hands over the count without adding to it.
    MetalBuffer moved = std::move(buffer);
    EXPECT_EQ(get_used_memory(), before + 384);
    // Assigning a new 4 × 10 buffer releases the moved one's 384 bytes and counts 40 instead.
    moved = MetalBuffer(stream, 4, 10);
    EXPECT_EQ(get_used_memory(), before + 40);
  }
  EXPECT_EQ(get_used_memory(), before);
}

TEST(MetalBuffer, RefusedBufferFailsAndCountsNothing) {
  const Stream stream;
  const std::size_t before = get_used_memory();
  {
    const ScopedDeviceFault no_buffer(DeviceFault::NoBuffer);
    EXPECT_EQ(error_of([&] { MetalBuffer buffer(stream, 4, 4); }), "Failed to create buffer");
  }
  // A request far beyond device memory fails with the same message as a refused one, and the
  // counter stays unchanged.
  EXPECT_EQ(error_of([&] { MetalBuffer buffer(stream, 1u << 20, std::size_t{1} << 50); }), "Failed to create buffer");
  EXPECT_EQ(get_used_memory(), before);
}

TEST(MetalBuffer, CloudRoundTripAndElementSizeCheck) {
  const Stream stream;
  const std::vector<PointXYZIT> points{{1, 2, 3, 4, 5}, {-1, -2, -3, 0.5f, 0.25f}, {7, 8, 9, 10, 11}};
  const MetalBuffer buffer = MetalBuffer::from_cloud(stream, points);
  // Five 4-byte fields make a 20-byte element, which the size check below compares against.
  EXPECT_EQ(buffer.elem_size(), 20u);
  EXPECT_EQ(buffer.len(), 3u);
  EXPECT_EQ(buffer.into_cloud(), points);
  EXPECT_TRUE(MetalBuffer::from_cloud(stream, {}).into_cloud().empty());

  // 32-byte elements (the size of a plane record) must not read back as points.
  const MetalBuffer wide(stream, 32, 3);
  EXPECT_EQ(error_of([&] { (void)wide.into_cloud(); }), "element size mismatch");
  EXPECT_EQ(error_of([&] { (void)wide.elements<PointXYZIT>(); }), "element size mismatch");
}

TEST(Types, ConversionsNormaliseOnlyWhereStated) {
  const types::Pose pose{{2.0, 0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}};
  const types::RigidTransform transform = types::to_rigid_transform(pose);
  // to_rigid_transform normalises: w = 2 becomes 1, and (0, 2, 0, 2) with norm √8 comes back as x
  // = z = 2/√8 = 1/√2.
  EXPECT_DOUBLE_EQ(transform.rotation.w(), 1.0);
  EXPECT_EQ(transform.translation, Eigen::Vector3d(1.0, 2.0, 3.0));
  const types::Pose tilted{{0.0, 2.0, 0.0, 2.0}, {0, 0, 0}};
  const types::Pose back = types::to_pose(types::to_rigid_transform(tilted));
  const double half = 1.0 / std::sqrt(2.0);
  EXPECT_DOUBLE_EQ(back.rotation.x, half);
  EXPECT_DOUBLE_EQ(back.rotation.z, half);

  // to_pose copies without normalising.
  const types::Pose raw = types::to_pose({Eigen::Quaterniond(2.0, 0.0, 0.0, 0.0), Eigen::Vector3d::Zero()});
  EXPECT_EQ(raw.rotation.w, 2.0);

  Eigen::Matrix3d m;
  m << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  // Eigen's comma initialiser fills row by row, so the array holds the matrix in row order.
  EXPECT_EQ(types::to_matrix3(m).m, (std::array<double, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(PipelineSet, BuildsTheTenKernelsInSlotOrder) {
  const Stream stream;
  const PipelineSet set = build_pipelines(stream.device());
  for (std::size_t slot = 0; slot < kKernelNames.size(); ++slot) {
    ASSERT_TRUE(set.pipelines[slot]);
    EXPECT_EQ(set.pipelines[slot]->name(), kKernelNames[slot]);
  }
  // A second stream's device gets the same set object back, so the pipelines are built once and
  // shared.
  EXPECT_EQ(&ensure_pipelines(stream.device()), &ensure_pipelines(Stream().device()));
}

TEST(PipelineSet, FailuresCarryTheirMessages) {
  const Stream stream;
  std::string description;
  const auto pieces = kernels::embedded_shader_pieces();
  // On failure new_library writes the compiler's description, which the assertion prints.
  const std::optional<compute::Library> library = stream.device().new_library(pieces, description);
  ASSERT_TRUE(library) << description;
  EXPECT_EQ(error_of([&] { get_function(*library, stream.device(), "no_such_kernel"); }),
            "get_function(no_such_kernel) failed");
  {
    // The error names the kernel whose pipeline was refused, followed by the device's reason.
    const ScopedDeviceFault refused(DeviceFault::PipelineRefused, 2);
    EXPECT_EQ(error_of([&] { build_pipelines(stream.device()); }),
              "pipeline for reorder_points failed: the device refused to build the compute pipeline");
  }
  // Without the common piece the others have nothing to rely on.
  const std::array<const compute::ShaderPiece*, 4> without_common{pieces[1], pieces[2], pieces[3], pieces[4]};
  EXPECT_EQ(error_of([&] { build_pipelines(stream.device(), without_common); }),
            "Metal shader compilation failed: hashmap: relies on 'common', which is not defined before it");
}

}  // namespace
}  // namespace ostrel_metal
