/*
 * Compiles kernel pieces in the given order. It checks that each piece relies only on pieces named
 * before it and that no kernel name repeats, and it collects every kernel as a Function found by a
 * linear search on its name.
 */
#include "compute/library.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel_metal::compute {

std::optional<Library> Library::compile(std::span<const ShaderPiece* const> pieces, std::string& error) {
  Library library;
  std::vector<std::string_view> defined_pieces;
  for (const ShaderPiece* piece : pieces) {
    for (const std::string_view needed : piece->relies_on) {
      // A piece's own name is added only after its checks, so a piece relying on itself fails.
      if (std::find(defined_pieces.begin(), defined_pieces.end(), needed) == defined_pieces.end()) {
        error = fmt::format("{}: relies on '{}', which is not defined before it", piece->name, needed);
        return std::nullopt;
      }
    }
    for (const KernelEntry& kernel : piece->kernels) {
      // Also catches a name repeated within one piece, since its earlier kernels are already in
      // functions_.
      if (library.new_function(kernel.name)) {
        error = fmt::format("{}: redefinition of kernel '{}'", piece->name, kernel.name);
        return std::nullopt;
      }
      // The name is a string_view into the piece's storage.
      library.functions_.push_back(Function{kernel.name, kernel.function});
    }
    defined_pieces.push_back(piece->name);
  }
  return library;
}

std::optional<Function> Library::new_function(std::string_view name) const {
  const auto found =
      std::find_if(functions_.begin(), functions_.end(), [&](const Function& f) { return f.name == name; });
  if (found == functions_.end()) return std::nullopt;
  return *found;
}

}  // namespace ostrel_metal::compute
