/*
 * Replaces variable references in an assignment's values, inside arrays at any depth, with what
 * the history gives at this statement index. Other values are left as they are.
 */
#include "vimble/reference_pass.hpp"

#include "ostrel_core/error.hpp"

namespace vimble {

void resolve_statement_tree(Rhs& value, const VariableHistory& history, std::size_t statement_index) {
  if (Rhs::Array* array = value.get_if<Rhs::Array>()) {
    for (Rhs& item : array->items) resolve_statement_tree(item, history, statement_index);
    return;
  }
  const Var* ref = value.get_if<Var>();
  if (ref == nullptr) return;
  std::optional<Rhs> found = history.evaluate_variable(*ref, statement_index);
  if (found) {
    value = std::move(*found);
  } else if (ref->is_predef()) {
    throw ostrel_core::Error("Predef variables can not be assigned.");
  } else {
    // An unknown name that is not predef becomes a string of its own name: x = foo with no earlier
    // foo gives "foo".
    value = Rhs{Val{StringVal{ref->name}}};
  }
}

void resolve_stmt(Assignment& statement, const VariableHistory& history, std::size_t statement_index) {
  for (Rhs& value : statement.values) resolve_statement_tree(value, history, statement_index);
}

}  // namespace vimble
