#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vimble {

// A variable path such as `imu.calibration._rate`. A leading underscore on the last
// component makes a predefined variable; the underscore is not part of its name.
struct Var {
  enum class Kind : std::uint8_t { Predef, User };

  Kind kind = Kind::User;
  std::string name;
  std::vector<std::string> ns;  // the namespace components before the name, outermost first

  // Splits at every "." (empty pieces stay) and applies the underscore rule. Never fails.
  static Var from_str(std::string_view text);

  // This variable with `prefix` put in front of its namespace.
  Var add_namespace(std::span<const std::string> prefix) &&;
  Var with_namespace(std::span<const std::string> prefix) const;

  bool is_predef() const { return kind == Kind::Predef; }

  // Namespace components joined by ".", then "_" for a predefined variable, then the name.
  std::string dotted() const;

  // Kind takes part: a predefined and a user variable of one name are different variables.
  friend bool operator==(const Var&, const Var&) = default;
};

// The variable named by the components of a dotted name (at least one component).
Var path_to_var(std::vector<std::string> components);

struct VarHash {
  std::size_t operator()(const Var& var) const noexcept;
};

}  // namespace vimble

template <>
struct std::hash<vimble::Var> : vimble::VarHash {};
