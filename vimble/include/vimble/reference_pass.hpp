#pragma once

#include <cstddef>

#include "vimble/history.hpp"
#include "vimble/statement.hpp"
#include "vimble/value.hpp"

namespace vimble {

// Replaces every reference in `value` (entering arrays) by the value its variable holds among
// the statements before `statement_index`; an unassigned user name becomes its name as text.
// Throws ostrel_core::Error("Predef variables can not be assigned.") for an unassigned
// predefined name; the values after it stay as they were.
void resolve_statement_tree(Rhs& value, const VariableHistory& history, std::size_t statement_index);

// resolve_statement_tree for each value of the statement, in order.
void resolve_stmt(Assignment& statement, const VariableHistory& history, std::size_t statement_index);

}  // namespace vimble
