#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostrel_core {

// A failure with a formatted message. Callers add their own context by throwing a new
// Error whose message embeds the inner one ("Failed to load configuration: {}").
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message), message_(message) {}
  explicit Error(const char* message) : Error(std::string(message)) {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> text, Args&&... args) {
    return Error(fmt::format(text, std::forward<Args>(args)...));
  }

  // The whole message, also when it holds a NUL byte (a path as the caller gave it): what()
  // ends at the first one.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// A state the code relies on does not hold. The thread that meets it ends (after logging);
// it is not a failure a caller is expected to recover from.
class BrokenInvariant : public std::logic_error {
 public:
  explicit BrokenInvariant(const std::string& message) : std::logic_error(message) {}
  explicit BrokenInvariant(const char* message) : std::logic_error(message) {}
};

// The message of any failure, whole for an Error (see Error::message).
inline std::string_view message_of(const std::exception& failure) noexcept {
  if (const auto* error = dynamic_cast<const Error*>(&failure)) return error->message();
  return failure.what();
}

}  // namespace ostrel_core
