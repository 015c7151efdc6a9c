/*
 * Tests VariableHistory, which takes the flattened assignments that parse_with_reports and
 * do_pass1 make from a text and answers value lookups, optionally limited to the statements before
 * a bound. The helpers build a history from text, print a looked-up value or "none", and turn a
 * thrown exception into its message. Namespace views from filter_ns, and histories joined by
 * share_usage_with, record used names in one shared usage record. usage_vars reports that record,
 * and it also decides the never-used warnings logged when a reporting history is destroyed or
 * replaced. history_of turns those warnings off, so only tests that build a VariableHistory
 * directly check them.
 */
#include "vimble/history.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "printer.hpp"
#include "vimble/parser.hpp"
#include "vimble/pass1.hpp"

namespace vimble {
namespace {

using ostrel_core::log::Capture;
using ostrel_core::log::Level;
using testing::print;

// The flattened, unresolved assignments of a text (blocks applied, references kept).
std::vector<Assignment> assignments(const std::string& text) {
  // Appends a line feed so the last statement of the test text ends a line, then flattens blocks
  // with do_pass1 given an empty second argument.
  return do_pass1(parse_with_reports(text + "\n"), {});
}

VariableHistory history_of(const std::string& text) {
  VariableHistory h(assignments(text));
  // Lookup tests end with unused variables, and without this each destroyed history would log
  // never-used warnings into any open capture.
  h.set_warn_on_drop(false);
  return h;
}

// With no bound every statement is searched. A bound of n admits only statements 0 to n-1, so with
// "x = 1\nx = 2" a bound of 1 gives int(1).
std::string lookup(const VariableHistory& h, const std::string& name, std::optional<std::size_t> bound = std::nullopt) {
  const std::optional<Rhs> value = h.evaluate_variable(Var::from_str(name), bound);
  return value ? print(*value) : "none";
}

// Takes the action as auto so a lambda can be passed directly. Any std::exception becomes its
// message, and a normal return gives "no error".
std::string error_of(const auto& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

std::vector<std::string> warnings(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records(Level::Warn, "vimble")) out.push_back(r.message);
  return out;
}

TEST(HistoryLookup, LastAssignmentBelowTheBoundWins) {
  const VariableHistory h = history_of("x = 1\nx = 2");
  EXPECT_EQ(lookup(h, "x"), "int(2)");
  EXPECT_EQ(lookup(h, "x", 1), "int(1)");
  EXPECT_EQ(lookup(h, "x", 0), "none");
  EXPECT_EQ(lookup(h, "y"), "none");
}

TEST(HistoryLookup, OneValueForAllOrOnePerVariable) {
  // A single value on the right goes to every name on the left. With one value per name, a name
  // listed twice takes its first position, so e is 4.
  const VariableHistory h = history_of("a, b = 1, 2\nc, d = 3\ne, e = 4, 5");
  EXPECT_EQ(lookup(h, "a"), "int(1)");
  EXPECT_EQ(lookup(h, "b"), "int(2)");
  EXPECT_EQ(lookup(h, "c"), "int(3)");
  EXPECT_EQ(lookup(h, "d"), "int(3)");
  EXPECT_EQ(lookup(h, "e"), "int(4)");  // the first position of a variable counts
}

TEST(HistoryLookup, FollowsReferencesAmongEarlierStatements) {
  // A reference with no earlier assignment comes back as a string of its name, only the last
  // component for q.x. Lookups from w see only the first x, since later statements are not
  // searched.
  const VariableHistory h = history_of("y = x\nz = q.x\nx = 1\nw = x\nx = 2\nv = [x]");
  EXPECT_EQ(lookup(h, "y"), "str(\"x\")");
  EXPECT_EQ(lookup(h, "z"), "str(\"x\")");
  EXPECT_EQ(lookup(h, "w"), "int(1)");
  EXPECT_EQ(lookup(h, "x"), "int(2)");
  EXPECT_EQ(lookup(h, "v"), "[ref(x)]");  // references inside arrays are not followed
}

TEST(HistoryLookup, UnassignedPredefinedReferenceFails) {
  // A reference to a predefined name such as _p that no earlier statement assigns throws. Once _q
  // is assigned, z follows it normally.
  const VariableHistory h = history_of("y = _p\n_q = 3\nz = _q");
  EXPECT_EQ(error_of([&] { lookup(h, "y"); }), "Predef variables can not be assigned.");
  EXPECT_EQ(lookup(h, "z"), "int(3)");
  EXPECT_EQ(lookup(h, "_q"), "int(3)");
  EXPECT_EQ(lookup(h, "q"), "none");  // a user q is another variable
}

TEST(HistoryLookup, AFailingEarlierMatchFailsTheLookup) {
  // The walk meets the failing reference first, before the later value replaces it.
  const VariableHistory h = history_of("x = _p\nx = 1\ny = x");
  EXPECT_EQ(error_of([&] { lookup(h, "x"); }), "Predef variables can not be assigned.");
  EXPECT_EQ(error_of([&] { lookup(h, "y"); }), "Predef variables can not be assigned.");
  EXPECT_EQ(error_of([&] { lookup(h, "x", 1); }), "Predef variables can not be assigned.");
}

TEST(HistoryLookup, PredefinedValuesAnswerFirst) {
  VariableMap state;
  // Predefined state maps names to values and is attached with with_state. Here it gives n.x the
  // value 9 and makes r a reference to n.x.
  state.emplace(Var::from_str("n.x"), Rhs{Val{NumVal{NumVal::Int{9}}}});
  state.emplace(Var::from_str("r"), Rhs{Var::from_str("n.x")});
  VariableHistory h = VariableHistory(assignments("n.x = 5\ny = n.x")).with_state(std::move(state));
  h.set_warn_on_drop(false);
  // The predefined 9 wins over the text's own n.x = 5, and y follows n.x to 9 as well.
  EXPECT_EQ(lookup(h, "n.x"), "int(9)");
  EXPECT_EQ(lookup(h, "n.x", 0), "int(9)");  // the bound does not apply to predefined values
  EXPECT_EQ(lookup(h, "y"), "int(9)");
  EXPECT_EQ(lookup(h, "r"), "ref(n.x)");     // a predefined reference is not followed
  // In a view, the predefined entry is an earlier statement, so the text's value wins.
  const VariableHistory view = h.filter_ns({"n"});
  EXPECT_EQ(lookup(view, "x"), "int(5)");
  const VariableUsage usage = h.usage_vars();
  // declared merges names from the state and from the statements, sorted, with n.x listed once
  // although both define it.
  EXPECT_EQ(usage.declared, (std::vector<std::string>{"n.x", "r", "y"}));
}

TEST(HistoryLookup, PopulateCacheStoresValuesAsWritten) {
  VariableHistory h = history_of("x, x = 1, 2\ny = x\nz = 3");
  EXPECT_EQ(lookup(h, "x"), "int(1)");
  // After caching, values come back as written: y keeps ref(x) instead of following it, and a
  // bound of 0 no longer hides z.
  h.populate_cache();
  EXPECT_EQ(lookup(h, "x"), "int(2)");  // every position is cached, later ones winning
  EXPECT_EQ(lookup(h, "y"), "ref(x)");
  EXPECT_EQ(lookup(h, "z", 0), "int(3)");
}

TEST(HistoryLookup, LongReferenceChainsNeedNoDeepRecursion) {
  // Builds a0 = 1 and then a1 = a0 up to a200000 directly as assignments, skipping the parser. The
  // last lookup must follow 200000 references without exhausting the stack.
  std::vector<Assignment> chain;
  chain.push_back(Assignment{{Var::from_str("a0")}, {Rhs{Val{NumVal{NumVal::Int{1}}}}}});
  constexpr int kLength = 200000;
  for (int i = 1; i <= kLength; ++i) {
    chain.push_back(Assignment{{Var::from_str("a" + std::to_string(i))}, {Rhs{Var::from_str("a" + std::to_string(i - 1))}}});
  }
  VariableHistory h(std::move(chain));
  h.set_warn_on_drop(false);
  EXPECT_EQ(lookup(h, "a" + std::to_string(kLength)), "int(1)");
}

TEST(HistoryLookup, RepeatedSelfReferencesTakeLinearTime) {
  std::string text = "x = 1\n";
  // Each of the 20000 x = x statements refers to the x before it, so every lookup leads back to x
  // = 1. The 21 bounded lookups and the unbounded one must all finish within a second.
  for (int i = 0; i < 20000; ++i) text += "x = x\n";
  const VariableHistory h = history_of(text);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup(h, "x"), "int(1)");
  for (std::size_t bound = 0; bound < 20001; bound += 997) EXPECT_EQ(lookup(h, "x", bound + 1), "int(1)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(HistoryResolve, RecordsTheFullNameEvenWithoutAValue) {
  const VariableHistory h = history_of("a = 1\nregistration.max_iter = 3");
  // resolve of a missing name returns no value yet records the name as used. In a view, recorded
  // names get the view's namespace in front, and evaluate_stats_only records registration.x._y the
  // same way, all visible through h.
  EXPECT_FALSE(h.resolve("missing").has_value());
  const VariableHistory view = h.filter_ns({"registration"});
  EXPECT_EQ(print(*view.resolve("max_iter")), "int(3)");
  view.evaluate_stats_only("x._y");
  EXPECT_EQ(h.usage_vars().used, (std::vector<std::string>{"missing", "registration.max_iter", "registration.x._y"}));
}

TEST(HistoryResolve, ResolveOfAFailingReferenceStillRecordsTheName) {
  const VariableHistory h = history_of("y = _p");
  // The name is recorded before the lookup throws, so a failed resolve still counts as a use.
  EXPECT_EQ(error_of([&] { h.resolve("y"); }), "Predef variables can not be assigned.");
  EXPECT_EQ(h.usage_vars().used, (std::vector<std::string>{"y"}));
}

TEST(HistoryView, HoldsTheNamespaceWithRelativeNames) {
  const VariableHistory h = history_of(
      "registration = 1\nregistration.map.resolution = 2m\nregistration.max_iter = 3\nb.y, a.x = 1, 2\n"
      "a.z = [a.x, [b.y, a.x]]\nregistrations.w = 4");
  // Only statements under the prefix "registration." are kept, with the prefix removed. The plain
  // registration and registrations.w are dropped.
  const VariableHistory registration = h.filter_ns({"registration"});
  EXPECT_EQ(print(registration.statements()), "map.resolution = len(2); max_iter = int(3)");
  EXPECT_EQ(registration.ns(), (std::vector<std::string>{"registration"}));
  EXPECT_EQ(lookup(registration, "map.resolution"), "len(2)");
  EXPECT_EQ(lookup(registration, "registration"), "none");
  EXPECT_FALSE(registration.warn_on_drop());

  const VariableHistory a = h.filter_ns({"a"});
  // References inside kept values also lose the view's prefix, so a.x becomes x, while b.y stays
  // as written.
  EXPECT_EQ(print(a.statements()), "x = int(2); z = [ref(x), [ref(b.y), ref(x)]]");
  EXPECT_EQ(lookup(a, "x"), "int(2)");

  const VariableHistory map = registration.filter_ns({"map"});
  // A view of a view appends its namespace, and a resolve through it records the full name in the
  // parent's usage.
  EXPECT_EQ(map.ns(), (std::vector<std::string>{"registration", "map"}));
  map.resolve("resolution");
  EXPECT_EQ(h.usage_vars().used, (std::vector<std::string>{"registration.map.resolution"}));

  EXPECT_EQ(print(h.filter_ns({}).statements()), print(h.statements()));
  const VariableHistory nothing = h.filter_ns({"absent"});
  EXPECT_TRUE(nothing.statements().empty());
  EXPECT_EQ(lookup(nothing, "x"), "none");
}

TEST(HistoryResolveNs, ListsTheNamespaceOncePerStatementWithFinalValues) {
  const VariableHistory h = history_of("a.x = 1\nb = 2\na.y, a.x = 3, 4\na.a.x = 5");
  // resolve_ns lists one pair per position of a name under a, in statement order, each with that
  // name's final value, so x appears twice with 4.
  const auto pairs = h.resolve_ns({"a"});
  std::string listed;
  for (const auto& [var, value] : pairs) listed += var.dotted() + "=" + print(value) + " ";
  // The repeated component stays: a.a.x is a.x relative to a.
  EXPECT_EQ(listed, "x=int(4) y=int(3) x=int(4) a.x=int(5) ");
  EXPECT_EQ(h.usage_vars().used, (std::vector<std::string>{"a.a.x", "a.x", "a.y"}));
}

TEST(HistoryResolveNs, AFailingLookupIsABrokenInvariant) {
  const VariableHistory h = history_of("a.y = _p");
  // A failing lookup inside resolve_ns is rethrown as ostrel_core::BrokenInvariant with its own
  // message instead of the predefined-variable error.
  EXPECT_THROW(h.resolve_ns({"a"}), ostrel_core::BrokenInvariant);
  EXPECT_EQ(error_of([&] { h.resolve_ns({"a"}); }), "Should have failed in Pass 2");
}

TEST(HistoryUsage, ListsRenderedNamesSorted) {
  const VariableHistory h = history_of("s._p = 1\nb = 2\na = 3");
  h.resolve("b");
  h.resolve("a");
  // declared lists every assigned name, sorted, whether or not it was resolved, while used holds
  // only the two resolved names.
  const VariableUsage usage = h.usage_vars();
  EXPECT_EQ(usage.declared, (std::vector<std::string>{"a", "b", "s._p"}));
  EXPECT_EQ(usage.used, (std::vector<std::string>{"a", "b"}));
}

TEST(HistoryRelease, ReportsNeverUsedVariablesInSortedOrder) {
  Capture capture;
  {
    // Built without history_of so the drop warning stays on. b is used directly and d through a
    // view that shares h's record.
    VariableHistory h(assignments("c = 1\na = 1\nb = 2\nd = 4"));
    h.resolve("b");
    const VariableHistory view = h.filter_ns({});
    view.resolve("d");
  }
  // Warnings come sorted by name, not by line, and give the line of the statement that set the
  // variable.
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{"Variable 'a' was never used. Set on line 2.",
                                                          "Variable 'c' was never used. Set on line 1."}));
}

TEST(HistoryRelease, ReportsAFileThatNobodyAskedAnything) {
  // An empty file that was never asked anything logs one file-level warning. A single resolve,
  // even of an unassigned name, silences it.
  Capture capture;
  { const VariableHistory h(assignments("")); }
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{"File was parsed but never used."}));
  capture.clear();
  {
    const VariableHistory h(assignments(""));
    h.resolve("x");
  }
  EXPECT_TRUE(warnings(capture).empty());
}

TEST(HistoryRelease, ViewsSilencedAndMovedFromHistoriesReportNothing) {
  Capture capture;
  {
    // Views, moved-from histories and silenced histories log nothing. Only moved, which took h's
    // statements, warns about a when the scope ends.
    VariableHistory h(assignments("a = 1"));
    { const VariableHistory view = h.filter_ns({"x"}); }
    EXPECT_TRUE(warnings(capture).empty());
    VariableHistory moved = std::move(h);
    { const VariableHistory gone = std::move(h); }  // moving a moved-from history moves nothing
    EXPECT_TRUE(warnings(capture).empty());
    VariableHistory silenced(assignments("b = 1"));
    silenced.set_warn_on_drop(false);
  }
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{"Variable 'a' was never used. Set on line 1."}));
}

TEST(HistoryRelease, MoveAssignmentReleasesTheOldHistory) {
  Capture capture;
  VariableHistory target(assignments("old = 1"));
  // Move assignment releases the history the target held, so the warning for old appears at once.
  // The target then resolves new so the end stays silent.
  target = VariableHistory(assignments("new = 1"));
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{"Variable 'old' was never used. Set on line 1."}));
  target.resolve("new");
}

TEST(HistoryRelease, SharedRecordSeesWhatEveryHolderUsed) {
  Capture capture;
  {
    VariableHistory silent(assignments("a = 1\nb = 2"));
    silent.set_warn_on_drop(false);
    VariableHistory reporting(assignments("a = 1\nb = 2"));
    // After share_usage_with, silent's resolve of a also marks a used for reporting. So reporting
    // warns only about b, and silent, with its warning off, reports nothing.
    reporting.share_usage_with(silent);
    silent.resolve("a");
  }
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{"Variable 'b' was never used. Set on line 2."}));
}

}  // namespace
}  // namespace vimble
