/*
 * Tests the reference pass through compile_code: each case compiles a text and prints the resolved
 * assignments kept in the evaluated variable history. The cases fix when a name takes an earlier
 * value, when it falls back to a string, how arrays are copied, and when an unassigned Predef name
 * raises ostrel_core::Error. Two further tests call resolve_stmt directly and time a long chain of
 * self-references.
 */
#include "vimble/reference_pass.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "ostrel_core/error.hpp"
#include "printer.hpp"
#include "vimble/compile.hpp"

namespace vimble {
namespace {

using testing::print;

// The resolved assignments of a compiled text.
std::string compiled(const std::string& text) {
  Evaluated evaluated = compile_code(text);
  // Turns off the history's warn-on-drop flag before the history goes out of scope at the end of
  // this function.
  evaluated.history.set_warn_on_drop(false);
  return print(evaluated.history.statements());
}

struct ReferenceCase {
  std::string input;
  std::string resolved;
};

class ReferencePass : public ::testing::TestWithParam<ReferenceCase> {};

// Block contents are flattened to dotted names. A reference inside a block is not looked up in the
// block's namespace, so "b = a" inside n gives str("a").
TEST_P(ReferencePass, ReplacesReferencesByEarlierValues) { EXPECT_EQ(compiled(GetParam().input), GetParam().resolved); }

// A reference takes the value of the latest earlier assignment. A name with none yet becomes a
// string of its last component, so "q.x" gives "x". This includes a name referring to itself and a
// name assigned in the same statement. A single value given for several names goes to each of
// them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReferencePass,
    ::testing::Values(
        ReferenceCase{"a = 1\nb = a", "a = int(1); b = int(1)"},
        ReferenceCase{"b = a\na = 1", "b = str(\"a\"); a = int(1)"},
        ReferenceCase{"a = 1\na = a", "a = int(1); a = int(1)"},
        ReferenceCase{"a = a", "a = str(\"a\")"},
        ReferenceCase{"a, b = 1, a", "a, b = int(1), str(\"a\")"},
        ReferenceCase{"a, b = 5\nc = b", "a, b = int(5); c = int(5)"},
        ReferenceCase{"a, b = 1, 2\nc = b", "a, b = int(1), int(2); c = int(2)"},
        ReferenceCase{"a = 1\nb = a\na = 2", "a = int(1); b = int(1); a = int(2)"},
        ReferenceCase{"a = 1\nb = a\nc = b", "a = int(1); b = int(1); c = int(1)"},
        ReferenceCase{"b = q\nc = b", "b = str(\"q\"); c = str(\"q\")"},
        ReferenceCase{"y = q.x", "y = str(\"x\")"},
        ReferenceCase{"a = 7\nx = [a, [q]]", "a = int(7); x = [int(7), [str(\"q\")]]"},
        // A reference copies the array as the text wrote it.
        ReferenceCase{"a = 1\nc = [a]\nd = c", "a = int(1); c = [int(1)]; d = [ref(a)]"},
        ReferenceCase{"a = [q]\nb = a", "a = [str(\"q\")]; b = [ref(q)]"},
        ReferenceCase{"_p = 3\ny = _p", "_p = int(3); y = int(3)"},
        ReferenceCase{"n {\n  a = 1\n}\nb = n.a", "n.a = int(1); b = int(1)"},
        ReferenceCase{"n {\n  a = 1\n  b = a\n}", "n.a = int(1); n.b = str(\"a\")"},
        ReferenceCase{"x = 1..2\ny = ./p\nz = x\nw = ..", "x = range(int(1)..int(2)); y = path(./p); z = range(int(1)..int(2)); w = .."},
        ReferenceCase{"vendor = Ouster", "vendor = str(\"Ouster\")"}));

// A name starting with an underscore is Predef. Left unassigned, it raises this error instead of
// falling back to a string, inside arrays as well.
TEST(ReferencePassErrors, UnassignedPredefinedNameFails) {
  for (const char* text : {"y = _p", "x = [1, _p]", "a = 1\nb = a\nc = [b, _q]"}) {
    try {
      compile_code(text);
      ADD_FAILURE() << text;
    } catch (const ostrel_core::Error& e) {
      EXPECT_STREQ(e.what(), "Predef variables can not be assigned.") << text;
    }
  }
}

TEST(ReferencePassErrors, StopsAtTheFirstError) {
  // One assignment whose single value is an array holding a Predef reference followed by a user
  // reference, so the failure comes first.
  std::vector<Assignment> statements{Assignment{{Var::from_str("x")}, {Rhs{Rhs::Array{{Rhs{Var::from_str("_p")}, Rhs{Var::from_str("q")}}}}}}};
  VariableHistory history(statements);
  history.set_warn_on_drop(false);
  EXPECT_THROW(resolve_stmt(statements[0], history, 0), ostrel_core::Error);
  // The element after the failing one is untouched.
  EXPECT_EQ(print(statements[0].values[0]), "[ref(_p), ref(q)]");
}

// Forty reassignments of x from itself must compile within half a second, and y must still reach
// the first value, int(1).
TEST(ReferencePassSpeed, ChainsOfSelfReferencesCompileQuickly) {
  std::string text = "x = 1\n";
  for (int i = 0; i < 40; ++i) text += "x = x\n";
  text += "y = x\n";
  const auto start = std::chrono::steady_clock::now();
  Evaluated evaluated = compile_code(text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(print(*evaluated.history.resolve("y")), "int(1)");
  evaluated.history.set_warn_on_drop(false);
}

}  // namespace
}  // namespace vimble
