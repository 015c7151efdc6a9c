/*
 * File helpers for the calibration file. Each throws ostrel_core::Error with a message that names
 * the path and the cause. Reading goes through ostrel_core::read_regular_file and then checks
 * UTF-8. Writing uses POSIX open and write directly, with the descriptor held in an
 * ostrel_core::FileDescriptor. canonical_path wraps std::filesystem::canonical.
 */
#include "text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <variant>

#include "ostrel_core/error.hpp"
#include "ostrel_core/text_file.hpp"

namespace gyrotrim {
namespace {

// Turns an errno value into its standard message, for example "No such file or directory" for a
// missing file.
std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::string read_utf8_file(const std::string& path) {
  auto read = ostrel_core::read_regular_file(path);
  if (const auto* failure = std::get_if<ostrel_core::FileReadFailure>(&read)) {
    // The step distinguishes open failures from read failures in the message. A directory passes
    // the open and fails at the read step with "Is a directory".
    const bool opening = failure->step == ostrel_core::FileReadFailure::Step::Open;
    throw ostrel_core::Error::format("Could not {} calibration file {}: {}", opening ? "open" : "read", path,
                                     failure->not_regular() ? "not a regular file"
                                                            : os_error_text(failure->error_number));
  }
  // When no failure was recorded, the variant holds the file text.
  std::string& text = std::get<std::string>(read);
  if (!ostrel_core::is_valid_utf8(text)) {
    throw ostrel_core::Error::format("Could not read calibration file {}: stream did not contain valid UTF-8",
                                     path);
  }
  // text is a reference into the local variant, so without std::move the return would copy it.
  return std::move(text);
}

void write_text_file(const std::string& path, std::string_view text) {
  // O_TRUNC empties an existing file before writing, so a failure partway leaves a shortened file.
  ostrel_core::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    throw ostrel_core::Error::format("Could not create calibration file {}: {}", path, os_error_text(errno));
  }
  // write may accept fewer bytes than asked. The loop drops what was written and retries after
  // EINTR.
  while (!text.empty()) {
    const ssize_t count = ::write(file.get(), text.data(), text.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw ostrel_core::Error::format("Could not write calibration file {}: {}", path, os_error_text(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(count));
  }
  // The result of close is checked because a write error can surface only when the descriptor is
  // closed.
  if (file.close() != 0) {
    throw ostrel_core::Error::format("Could not write calibration file {}: {}", path, os_error_text(errno));
  }
}

std::string canonical_path(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  // std::filesystem::canonical fails for a path that does not exist.
  if (error) throw ostrel_core::Error::format("Could not resolve path {}: {}", path, error.message());
  return resolved.string();
}

}  // namespace gyrotrim
