/*
 * Defines the empty common piece and lists all five pieces in compile order, common first.
 */
#include "kernels/common.hpp"

#include "kernels/pieces.hpp"

namespace ostrel_metal::kernels {

const compute::ShaderPiece& common_piece() {
  // Built once, on the first call.
  static const compute::ShaderPiece piece{"common", {}, {}};
  return piece;
}

std::array<const compute::ShaderPiece*, 5> embedded_shader_pieces() {
  return {&common_piece(), &hashmap_piece(), &localmap_piece(), &planes_piece(), &sort_piece()};
}

}  // namespace ostrel_metal::kernels
