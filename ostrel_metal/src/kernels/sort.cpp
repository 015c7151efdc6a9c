/*
 * Sorts point indices by key on the device. The kernels pack each signed key and its point index
 * into one 64-bit entry, fill the tail of the array up to a power of two with SORT_PAD, sort the
 * array with a series of bitonic compare-exchange stages over all (k, j) pairs, and then split the
 * entries back into key and index arrays. Each kernel takes one element per thread index through
 * run_per_thread, and the stages are meant to run in that order.
 */
#include "kernels/sort.hpp"

#include <bit>

#include "compute/kernel.hpp"
#include "kernels/pieces.hpp"

namespace ostrel_metal::kernels {
namespace {

struct PackKeys {
  static constexpr std::size_t threads_per_task = compute::kLightThreadsPerTask;

  explicit PackKeys(const compute::KernelArguments& args)
      : keys(args.buffer<const std::int32_t>(pack_keys_args::keys)),
        indices(args.buffer<const std::uint32_t>(pack_keys_args::indices)),
        packed(args.buffer<std::uint64_t>(pack_keys_args::packed)),
        n(args.value<std::uint32_t>(pack_keys_args::count)) {}

  void operator()(std::uint32_t idx) const {
    if (idx >= n) return;
    // The key's bit pattern goes in the high half, so entries order by the key read as unsigned
    // (negative keys after non-negative ones) and, for equal keys, by point index.
    packed[idx] = (std::uint64_t{std::bit_cast<std::uint32_t>(keys[idx])} << 32) | indices[idx];
  }

  const std::int32_t* keys;
  const std::uint32_t* indices;
  std::uint64_t* packed;
  std::uint32_t n;
};

struct UnpackKeys {
  static constexpr std::size_t threads_per_task = compute::kLightThreadsPerTask;

  explicit UnpackKeys(const compute::KernelArguments& args)
      : packed(args.buffer<const std::uint64_t>(unpack_keys_args::packed)),
        keys(args.buffer<std::int32_t>(unpack_keys_args::keys)),
        indices(args.buffer<std::uint32_t>(unpack_keys_args::indices)),
        n(args.value<std::uint32_t>(unpack_keys_args::count)) {}

  void operator()(std::uint32_t idx) const {
    if (idx >= n) return;
    const std::uint64_t entry = packed[idx];
    // This undoes the packing: the high half's bits become the signed key again, and the low half
    // is the index.
    keys[idx] = std::bit_cast<std::int32_t>(static_cast<std::uint32_t>(entry >> 32));
    indices[idx] = static_cast<std::uint32_t>(entry);
  }

  const std::uint64_t* packed;
  std::int32_t* keys;
  std::uint32_t* indices;
  std::uint32_t n;
};

// Fills the entries past the cloud's so that the sort runs over a power of two.
struct InitPad {
  static constexpr std::size_t threads_per_task = compute::kLightThreadsPerTask;

  explicit InitPad(const compute::KernelArguments& args)
      : packed(args.buffer<std::uint64_t>(init_pad_args::packed)),
        n(args.value<std::uint32_t>(init_pad_args::count)),
        cap(args.value<std::uint32_t>(init_pad_args::cap)) {}

  void operator()(std::uint32_t idx) const {
    // The index is widened to 64 bits so that n + idx cannot wrap. For example, with n=5 and
    // cap=8, idx 0 to 2 fill slots 5 to 7, and higher idx write nothing.
    const std::uint64_t i = std::uint64_t{n} + idx;
    if (i < cap) packed[i] = SORT_PAD;
  }

  std::uint64_t* packed;
  std::uint32_t n;
  std::uint32_t cap;
};

// One compare-exchange stage (j, k) of the bitonic network; the lower index of each pair acts.
struct BitonicStep {
  static constexpr std::size_t threads_per_task = compute::kLightThreadsPerTask;

  explicit BitonicStep(const compute::KernelArguments& args)
      : packed(args.buffer<std::uint64_t>(bitonic_step_args::packed)),
        j(args.value<std::uint32_t>(bitonic_step_args::j)),
        k(args.value<std::uint32_t>(bitonic_step_args::k)) {}

  void operator()(std::uint32_t i) const {
    // For example, with j=2, thread 1 pairs with 3 and does the exchange, while thread 3 sees
    // partner 1 and returns, so each pair is exchanged once.
    const std::uint32_t partner = i ^ j;
    if (partner <= i) return;
    const std::uint64_t a = packed[i];
    const std::uint64_t b = packed[partner];
    // Written without branches: which way a pair goes is data-dependent and unpredictable.
    const std::uint64_t low = a < b ? a : b;
    const std::uint64_t high = a < b ? b : a;
    // Bit k of i picks the direction, so blocks of k entries alternate between ascending and
    // descending and form the bitonic runs the next k merges. When k equals the array size, every
    // i < k ascends.
    const bool ascending = (i & k) == 0;
    packed[i] = ascending ? low : high;
    packed[partner] = ascending ? high : low;
  }

  std::uint64_t* packed;
  std::uint32_t j;
  std::uint32_t k;
};

// These are the names by which the sort piece exposes each kernel's per-thread runner.
constexpr compute::KernelEntry kKernels[] = {
    {"pack_keys", &compute::run_per_thread<PackKeys>},
    {"unpack_keys", &compute::run_per_thread<UnpackKeys>},
    {"init_pad", &compute::run_per_thread<InitPad>},
    {"bitonic_step", &compute::run_per_thread<BitonicStep>},
};

}  // namespace

// The piece is built once, on the first call, as a function-local static.
const compute::ShaderPiece& sort_piece() {
  static const compute::ShaderPiece piece{"sort", {}, kKernels};
  return piece;
}

}  // namespace ostrel_metal::kernels
