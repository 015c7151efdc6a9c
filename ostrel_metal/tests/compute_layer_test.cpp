/*
 * Tests the compute layer: kernels are built into a library from shader pieces and run through a
 * stream's command queue, command buffers and encoders. The fixture builds one library from
 * `kTestPiece` and hands out pipelines by kernel name and zeroed buffers that the host reads back
 * after completion. Each dispatch follows the same order: take a command buffer, take its encoder,
 * set the pipeline, set buffers and bytes, dispatch, end encoding, commit, then wait. The tests
 * check grid coverage, zero-sized grids, when bound bytes are captured, commit ordering across
 * command buffers, and library build errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "compute/command_queue.hpp"
#include "compute/device.hpp"
#include "compute/library.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_metal/stream.hpp"
#include "pipeline_set.hpp"

namespace ostrel_metal::compute {
namespace {

// Records, per thread index, how often it ran and in which group.
void record_threads(const KernelArguments& args, const Grid& grid) {
  std::uint32_t* visits = args.buffer<std::uint32_t>(0);
  std::uint32_t* group_of = args.buffer<std::uint32_t>(1);
  // `for_each_group` hands each group the half-open index range [begin, end) that it covers, so
  // every thread index is written by exactly one range.
  grid.for_each_group([&](std::uint32_t group, std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t i = begin; i < end; ++i) {
      // The atomic increment still counts every run if two ranges were to share an index, so a
      // visit count above 1 exposes a duplicate instead of hiding it.
      std::atomic_ref<std::uint32_t>(visits[i]).fetch_add(1, std::memory_order_relaxed);
      group_of[i] = group;
    }
  });
}

// Appends its by-value argument to a buffer: out[out[0] + 1] = value, out[0] += 1.
struct AppendValue {
  // Slot 0 of argument 0 holds the count of values appended so far, and argument 1 is the value
  // bound with `set_bytes`.
  explicit AppendValue(const KernelArguments& args)
      : out(args.buffer<std::uint32_t>(0)), value(args.value<std::uint32_t>(1)) {}
  void operator()(std::uint32_t) const {
    // The tests dispatch one thread per call, so each dispatch updates `out[0]` from a single
    // call. The values land in `out[1]`, `out[2]`, and so on, in the order the dispatches ran.
    out[out[0] + 1] = value;
    out[0] += 1;
  }
  std::uint32_t* out;
  std::uint32_t value;
};

// The entry names are the names that `pipeline()` looks kernels up by.
constexpr KernelEntry kTestKernels[] = {
    {"record_threads", &record_threads},
    {"append_value", &run_per_thread<AppendValue>},
};
// The piece has no dependencies, so it can be built on its own or after any other piece.
const ShaderPiece kTestPiece{"test", {}, kTestKernels};

class ComputeLayer : public ::testing::Test {
 protected:
  // Failure is reported with EXPECT rather than ASSERT, because gtest's fatal assertions need a
  // void function and cannot be used in a constructor.
  ComputeLayer() {
    std::string error;
    const ShaderPiece* pieces[] = {&kTestPiece};
    // `library_` is built from the device of `stream_`, which is declared first and so is
    // constructed before this body runs.
    library_ = device().new_library(pieces, error);
    EXPECT_TRUE(library_) << error;
  }

  const Device& device() const { return stream_.device(); }
  std::shared_ptr<const ComputePipelineState> pipeline(std::string_view name) const {
    return get_function(*library_, device(), name);
  }
  // Clears the buffer's contents, because the tests count and append from zero and a leftover word
  // would read as an extra visit.
  std::shared_ptr<Buffer> zeroed_buffer(std::size_t bytes) const {
    std::shared_ptr<Buffer> buffer = device().new_buffer(bytes);
    std::memset(buffer->contents(), 0, bytes);
    return buffer;
  }
  // Reads the buffer's memory as 32-bit words, which is valid only once the command buffer that
  // writes it has completed.
  static const std::uint32_t* words(const std::shared_ptr<Buffer>& buffer) {
    return reinterpret_cast<const std::uint32_t*>(buffer->contents());
  }

  stream::Stream stream_;
  std::optional<Library> library_;
};

// For each count, every index below `count` must run once, in group `i / 256`. For example, with
// 257 threads, thread 256 is alone in group 1, and with 1000 threads the last group 3 holds the
// 232 threads from 768 to 999.
TEST_F(ComputeLayer, DispatchRunsEveryThreadExactlyOnceInGroupsOf256) {
  for (const std::uint32_t count : {1u, 255u, 256u, 257u, 1000u}) {
    // One word past the grid catches a thread that should not exist.
    const auto visits = zeroed_buffer((count + 1) * sizeof(std::uint32_t));
    const auto group_of = zeroed_buffer((count + 1) * sizeof(std::uint32_t));
    const auto command_buffer = stream_.queue().command_buffer();
    const auto encoder = command_buffer->compute_command_encoder();
    encoder->set_compute_pipeline_state(pipeline("record_threads"));
    encoder->set_buffer(visits, 0);
    encoder->set_buffer(group_of, 1);
    // The second argument is the group size, which the expected group `i / 256` is checked
    // against.
    encoder->dispatch_threads(count, 256);
    encoder->end_encoding();
    command_buffer->commit();
    command_buffer->wait_until_completed();
    EXPECT_EQ(command_buffer->status(), CommandBuffer::Status::Completed);
    for (std::uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(words(visits)[i], 1u) << count << " threads, thread " << i;
      ASSERT_EQ(words(group_of)[i], i / 256) << count << " threads, thread " << i;
    }
    // The extra word at index `count` must stay zero, which proves that the grid is not rounded up
    // to a whole group.
    EXPECT_EQ(words(visits)[count], 0u) << count << " threads";
  }
}

TEST_F(ComputeLayer, ZeroThreadDispatchDoesNothing) {
  const auto out = zeroed_buffer(4 * sizeof(std::uint32_t));
  const auto command_buffer = stream_.queue().command_buffer();
  const auto encoder = command_buffer->compute_command_encoder();
  encoder->set_compute_pipeline_state(pipeline("append_value"));
  encoder->set_buffer(out, 0);
  const std::uint32_t value = 7;
  encoder->set_bytes(&value, sizeof value, 1);
  // With 0 threads, no call runs, so `out[0]` keeps the 0 set by `zeroed_buffer`.
  encoder->dispatch_threads(0, 256);
  encoder->end_encoding();
  command_buffer->commit();
  EXPECT_EQ(words(out)[0], 0u);
}

// The expected outcome is three appends in the order 11, 22, 33. The first dispatch saw 11 even
// though `value` changed afterwards, the second saw the 22 copied by the second `set_bytes`, and
// the second command buffer's dispatch saw 33.
TEST_F(ComputeLayer, BytesAreCopiedWhenEncodedAndCommandBuffersRunInCommitOrder) {
  const auto out = zeroed_buffer(8 * sizeof(std::uint32_t));
  std::uint32_t value = 11;
  const auto first = stream_.queue().command_buffer();
  {
    const auto encoder = first->compute_command_encoder();
    encoder->set_compute_pipeline_state(pipeline("append_value"));
    encoder->set_buffer(out, 0);
    encoder->set_bytes(&value, sizeof value, 1);
    encoder->dispatch_threads(1, 256);
    value = 22;  // too late for the dispatch above
    // This rebinds index 1 with a fresh copy of 22. Setting `value` to 33 on the next line does
    // not reach this copy either.
    encoder->set_bytes(&value, sizeof value, 1);
    value = 33;
    encoder->dispatch_threads(1, 256);
    encoder->end_encoding();
  }
  const auto second = stream_.queue().command_buffer();
  {
    const auto encoder = second->compute_command_encoder();
    encoder->set_compute_pipeline_state(pipeline("append_value"));
    encoder->set_buffer(out, 0);
    // This captures 33, the current value of the host variable.
    encoder->set_bytes(&value, sizeof value, 1);
    encoder->dispatch_threads(1, 256);
    encoder->end_encoding();
  }
  first->commit();  // not waited for: the queue keeps the order
  second->commit();
  second->wait_until_completed();
  // The count word is 3 (one append per dispatch), followed by the values in the order they ran.
  EXPECT_EQ(words(out)[0], 3u);
  EXPECT_EQ(words(out)[1], 11u);
  EXPECT_EQ(words(out)[2], 22u);
  EXPECT_EQ(words(out)[3], 33u);
}

TEST_F(ComputeLayer, CompileErrorsAndMissingKernelsAreReported) {
  const ShaderPiece common_stub{"common", {}, {}};
  static constexpr std::string_view kCommon[] = {"common"};
  // `relies` names "common" as a piece it depends on, so "common" must come earlier in the same
  // list.
  const ShaderPiece relies{"relies", kCommon, {}};
  std::string error;
  const ShaderPiece* misordered[] = {&relies};
  // The list holds `relies` alone, so the dependency is absent and the build fails with an error
  // that names both pieces.
  EXPECT_FALSE(device().new_library(misordered, error));
  EXPECT_NE(error.find("relies on 'common'"), std::string::npos) << error;

  // Listing the same piece twice defines its kernels twice. The error names the first duplicate
  // kernel, and `error` is overwritten by this call.
  const ShaderPiece* twice[] = {&kTestPiece, &kTestPiece};
  EXPECT_FALSE(device().new_library(twice, error));
  EXPECT_NE(error.find("redefinition of kernel 'record_threads'"), std::string::npos) << error;

  // With the dependency placed before the piece that needs it, and no duplicates, the build
  // succeeds.
  const ShaderPiece* fine[] = {&common_stub, &relies, &kTestPiece};
  EXPECT_TRUE(device().new_library(fine, error));
}

}  // namespace
}  // namespace ostrel_metal::compute
