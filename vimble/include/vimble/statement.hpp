#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vimble/value.hpp"
#include "vimble/var.hpp"

namespace vimble {

// Where an assignment was written, so that a value can be traced back to its line.
struct Origin {
  std::shared_ptr<const std::string> file;  // the file as its path was given; none for text held in memory
  std::size_t line = 0;                     // 1-based; 0 when unknown
  std::size_t offset = 0;                   // byte offset of the statement in its text, set by the parser
};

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
    Origin origin = {};
  };

  std::variant<Include, Block, Assign> value;
};

using StatementKindOwnedPass1 = StatementKindPass1;

// What remains after includes and blocks are flattened: assignments with full names.
using Assignment = StatementKindPass1::Assign;

}  // namespace vimble
