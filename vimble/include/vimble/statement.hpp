#pragma once

#include <string>
#include <variant>
#include <vector>

#include "vimble/value.hpp"
#include "vimble/var.hpp"

namespace vimble {

// A parsed statement. It owns its texts, so the parser's output needs no further owned form.
struct StatementKindPass1 {
  // `= ./file`: the statements of another file.
  struct Include {
    std::vector<std::string> ns;  // put in front of every included variable; the parser leaves it empty
    std::string path;             // as written
  };
  // `a.b { ... }`
  struct Block {
    std::vector<std::string> ns;  // the block's path, as written
    std::vector<StatementKindPass1> statements;
  };
  // `a, b = 1, 2`: one value for all variables, or one value per variable.
  struct Assign {
    std::vector<Var> vars;
    std::vector<Rhs> values;
  };

  std::variant<Include, Block, Assign> value;
};

using StatementKindOwnedPass1 = StatementKindPass1;

// What remains after includes and blocks are flattened: assignments with full names.
using Assignment = StatementKindPass1::Assign;

}  // namespace vimble
