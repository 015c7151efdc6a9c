#pragma once

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace ostrel_core {

// A failure with a formatted message. Callers add their own context by throwing a new
// Error whose message embeds the inner one ("Failed to load configuration: {}").
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  explicit Error(const char* message) : std::runtime_error(message) {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> text, Args&&... args) {
    return Error(fmt::format(text, std::forward<Args>(args)...));
  }
};

// A state the code relies on does not hold. The thread that meets it ends (after logging);
// it is not a failure a caller is expected to recover from.
class BrokenInvariant : public std::logic_error {
 public:
  explicit BrokenInvariant(const std::string& message) : std::logic_error(message) {}
  explicit BrokenInvariant(const char* message) : std::logic_error(message) {}
};

}  // namespace ostrel_core
