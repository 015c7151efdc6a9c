#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compute/kernel.hpp"

namespace ostrel_metal::compute {

// One piece of the kernel source: the definitions it relies on (earlier pieces, by name) and
// the kernels it defines. The pieces are compiled together, in order.
struct ShaderPiece {
  std::string_view name;
  std::span<const std::string_view> relies_on;
  std::span<const KernelEntry> kernels;
};

// A kernel of a compiled library.
struct Function {
  std::string_view name;
  KernelFunction body;
};

// The kernels of a compiled set of pieces, found by name.
class Library {
 public:
  // Compiles the pieces in order. Returns no library, with a description in `error`, when a
  // piece relies on a piece that does not come before it, or a kernel name is defined twice.
  static std::optional<Library> compile(std::span<const ShaderPiece* const> pieces, std::string& error);

  std::optional<Function> new_function(std::string_view name) const;

 private:
  std::vector<Function> functions_;
};

// A kernel ready to be dispatched.
class ComputePipelineState {
 public:
  explicit ComputePipelineState(Function function) : function_(function) {}
  std::string_view name() const { return function_.name; }
  void run(const KernelArguments& arguments, const Grid& grid) const { function_.body(arguments, grid); }

 private:
  Function function_;
};

}  // namespace ostrel_metal::compute
