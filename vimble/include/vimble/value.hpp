#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vimble/var.hpp"

namespace vimble {

// Shared access to the alternatives of the sum types below; `value.index()` follows the
// order in which the alternatives are listed.
template <typename... Alternatives>
struct OneOf {
  std::variant<Alternatives...> value;

  template <typename T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&value); }
};

struct UnitValLength {
  double value;  // metres
};
struct UnitValTime {
  double value;  // seconds
};

// A number with a physical unit, normalised by the lexer to metres or seconds.
struct UnitVal : OneOf<UnitValLength, UnitValTime> {
  using Length = UnitValLength;
  using Time = UnitValTime;

  // Equal when of one kind and within a relative tolerance of 1e-9 of the left operand
  // (floor about 1e-18); never equal when either value is NaN.
  friend bool operator==(const UnitVal& a, const UnitVal& b);
};

struct NumValFloat {
  double value;
};
struct NumValInt {
  std::int64_t value;
};

// A plain number.
struct NumVal : OneOf<NumValFloat, NumValInt> {
  using Float = NumValFloat;
  using Int = NumValInt;

  // Int as it is; Float rounded half away from zero, saturated (NaN gives 0).
  std::int64_t as_int() const;
};

struct StringVal {
  std::string value;
};

// Kept apart from a plain bool so that a text never converts into a boolean value.
struct BoolVal {
  bool value;
};

// A literal value.
struct Val : OneOf<UnitVal, NumVal, StringVal, BoolVal> {};

struct Rhs;

// `a..b`, `a..` or `..b`: at least one bound, each a UnitVal or a NumVal.
struct RhsRange {
  std::optional<Val> start;
  std::optional<Val> end;
};
// A bare `..`: open at both ends.
struct RhsFullRange {};
struct RhsPath {
  std::string text;  // as written
};
struct RhsArray {
  std::vector<Rhs> items;
};

// One value on the right of "=", and what a variable lookup returns. A `Var` is a reference
// to another variable; compiled histories hold none at the top level.
struct Rhs : OneOf<RhsRange, RhsFullRange, Var, RhsPath, Val, RhsArray> {
  using Range = RhsRange;
  using FullRange = RhsFullRange;
  using Path = RhsPath;
  using Array = RhsArray;
};

}  // namespace vimble
