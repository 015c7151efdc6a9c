/*
 * Checks the value types: Var names split from dotted text, the tolerant equality of UnitVal,
 * NumVal's rounding to an integer, and how Rhs copies and orders its alternatives. Most tests are
 * parameterized with one case per struct, so each rule is pinned by a few chosen values.
 */
#include "vimble/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "vimble/var.hpp"

namespace vimble {
namespace {

Var var(Var::Kind kind, std::string name, std::vector<std::string> ns = {}) { return Var{kind, std::move(name), std::move(ns)}; }

struct FromStrCase {
  std::string text;
  Var expected;
  std::string dotted;
};

class VarFromStr : public ::testing::TestWithParam<FromStrCase> {};

// from_str splits at each dot and keeps empty segments. Only the last segment's leading underscore
// marks a Predef, and only one underscore is removed, so "__x" becomes Predef "_x" while "_a.b"
// stays User. dotted() puts the underscore back.
TEST_P(VarFromStr, SplitsAtEveryDotAndAppliesTheUnderscoreRule) {
  const Var parsed = Var::from_str(GetParam().text);
  EXPECT_EQ(parsed, GetParam().expected);
  EXPECT_EQ(parsed.dotted(), GetParam().dotted);
}

using enum Var::Kind;

INSTANTIATE_TEST_SUITE_P(
    Names, VarFromStr,
    ::testing::Values(FromStrCase{"x", var(User, "x"), "x"},
                      FromStrCase{"_", var(Predef, ""), "_"},
                      FromStrCase{"a._b", var(Predef, "b", {"a"}), "a._b"},
                      FromStrCase{"_a.b", var(User, "b", {"_a"}), "_a.b"},
                      FromStrCase{"__x", var(Predef, "_x"), "__x"},
                      FromStrCase{"imu.calibration._rate", var(Predef, "rate", {"imu", "calibration"}), "imu.calibration._rate"},
                      FromStrCase{"a..b", var(User, "b", {"a", ""}), "a..b"},
                      FromStrCase{"a.", var(User, "", {"a"}), "a."},
                      FromStrCase{"", var(User, ""), ""}));

TEST(VarTest, KindTakesPartInEqualityAndHashing) {
  const Var predef = var(Predef, "x", {"a"});
  const Var user = var(User, "x", {"a"});
  EXPECT_NE(predef, user);
  // The two User vars are equal and collapse into one, leaving two entries, so kind takes part in
  // both equality and hash.
  std::unordered_set<Var> set{predef, user, var(User, "x", {"a"})};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(var(User, "x", {"a", "b"}), var(User, "x", {"a"}));
}

TEST(VarTest, AddNamespacePutsThePrefixInFront) {
  const std::vector<std::string> none;
  const std::vector<std::string> a{"a"};
  EXPECT_EQ(Var::from_str("b.c").with_namespace(none), Var::from_str("b.c"));
  // The prefix goes before the existing namespace and the Predef kind survives. with_namespace
  // works on a copy, add_namespace on an rvalue.
  EXPECT_EQ(Var::from_str("b._c").with_namespace(a), Var::from_str("a.b._c"));
  Var moved = Var::from_str("c");
  EXPECT_EQ(std::move(moved).add_namespace(a).dotted(), "a.c");
}

TEST(VarTest, RenderingAndSplittingRoundTrip) {
  const Var original = var(Predef, "rate", {"imu", "calibration"});
  EXPECT_EQ(Var::from_str(original.dotted()), original);
}

UnitVal length(double v) { return UnitVal{UnitVal::Length{v}}; }
UnitVal time(double v) { return UnitVal{UnitVal::Time{v}}; }

struct UnitEqualityCase {
  UnitVal a;
  UnitVal b;
  bool equal;
};

class UnitValEquality : public ::testing::TestWithParam<UnitEqualityCase> {};

TEST_P(UnitValEquality, UsesARelativeToleranceOfTheLeftOperand) {
  EXPECT_EQ(GetParam().a == GetParam().b, GetParam().equal);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cases place the relative cut between 9e-10 and 1e-9 of the left value 1.0. For a zero left
// value the cut lies between an absolute 1e-18 and 2e-18. Values of different dimensions and any
// NaN never compare equal, NaN not even to itself.
INSTANTIATE_TEST_SUITE_P(Cases, UnitValEquality,
                         ::testing::Values(UnitEqualityCase{length(1.0), time(1.0), false},
                                           UnitEqualityCase{length(1.0), length(1.0000000009), true},
                                           UnitEqualityCase{length(1.0), length(1.000000001), false},
                                           UnitEqualityCase{length(0.0), length(1e-18), true},
                                           UnitEqualityCase{length(0.0), length(2e-18), false},
                                           UnitEqualityCase{time(5.0), time(5.0), true},
                                           UnitEqualityCase{length(kNaN), length(kNaN), false},
                                           UnitEqualityCase{length(1.0), length(kNaN), false}));

struct AsIntCase {
  NumVal value;
  std::int64_t expected;
};

class NumValAsInt : public ::testing::TestWithParam<AsIntCase> {};

TEST_P(NumValAsInt, RoundsHalfAwayFromZeroWithSaturation) { EXPECT_EQ(GetParam().value.as_int(), GetParam().expected); }

NumVal f(double v) { return NumVal{NumVal::Float{v}}; }

// Halves round away from zero. 0.49999999999999994 is the largest double below 0.5 and must give
// 0, which adding 0.5 and then flooring would not give. Out-of-range values clamp to the int64
// limits, and NaN gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, NumValAsInt,
                         ::testing::Values(AsIntCase{f(0.5), 1}, AsIntCase{f(-0.5), -1}, AsIntCase{f(2.5), 3},
                                           AsIntCase{f(-2.5), -3}, AsIntCase{f(0.49999999999999994), 0},
                                           AsIntCase{f(1e300), std::numeric_limits<std::int64_t>::max()},
                                           AsIntCase{f(-1e300), std::numeric_limits<std::int64_t>::min()},
                                           AsIntCase{f(kNaN), 0}, AsIntCase{NumVal{NumVal::Int{-7}}, -7}));

TEST(RhsTest, CopiesDeeply) {
  Rhs inner{Rhs::Array{{Rhs{Val{StringVal{"q"}}}}}};
  const Rhs source{Rhs::Array{{Rhs{Val{NumVal{NumVal::Int{1}}}}, inner}}};
  Rhs copy = source;
  // Changing a nested item of the copy must leave the source's nested array as it was, so the copy
  // shares no nested storage.
  copy.get_if<Rhs::Array>()->items[1].get_if<Rhs::Array>()->items[0] = Rhs{Val{BoolVal{true}}};
  const Rhs& untouched = source.get_if<Rhs::Array>()->items[1].get_if<Rhs::Array>()->items[0];
  ASSERT_TRUE(untouched.is<Val>());
  EXPECT_EQ(untouched.get_if<Val>()->get_if<StringVal>()->value, "q");
}

TEST(RhsTest, AlternativesKeepTheirOrder) {
  // Pins the variant order, Range first and Array last, so any use of index() sees these
  // positions.
  EXPECT_EQ(Rhs{Rhs::Range{}}.value.index(), 0u);
  EXPECT_EQ(Rhs{Rhs::FullRange{}}.value.index(), 1u);
  EXPECT_EQ(Rhs{Var{}}.value.index(), 2u);
  EXPECT_EQ(Rhs{Rhs::Path{"/a"}}.value.index(), 3u);
  EXPECT_EQ(Rhs{Val{BoolVal{false}}}.value.index(), 4u);
  EXPECT_EQ(Rhs{Rhs::Array{}}.value.index(), 5u);
}

}  // namespace
}  // namespace vimble
