/*
 * Reads a configuration file into a string, up to a byte limit, and turns each way the read can
 * fail into an ostrel_core::Error with a readable message. read_source_file gets the bytes or a
 * failure from ostrel_core. It hands error numbers to fail for their wording. It then rejects text
 * that is not valid UTF-8 and names the line of the first bad byte.
 */
#include "vimble/source_file.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <variant>

#include "ostrel_core/error.hpp"
#include "ostrel_core/text_file.hpp"

namespace vimble {
namespace {

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
  switch (error) {
    case ENOENT: throw ostrel_core::Error::format("Could not find file: {}", path.string());
    case EACCES:
    case EPERM: throw ostrel_core::Error::format("No permission to read file: {}", path.string());
    case EISDIR: throw ostrel_core::Error::format("File is a directory: {}", path.string());
    case EFBIG:
      // The limit is shown in MiB by shifting out 20 bits: for a limit of 16 MiB, 16777216 >> 20
      // gives 16.
      throw ostrel_core::Error::format("File is too large: {} (one compilation reads at most {} MiB of configuration text)",
                                       path.string(), kMaxBytesRead >> 20);
    default:
      throw ostrel_core::Error::format("Unexpected error for file: {}: {}", path.string(),
                                       std::generic_category().message(error));
  }
}

}  // namespace

std::string read_source_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto read = ostrel_core::read_regular_file(path, max_bytes);
  if (const auto* failure = std::get_if<ostrel_core::FileReadFailure>(&read)) {
    // A path that exists but is not a regular file gets its own message, before the error number
    // is looked at.
    if (failure->not_regular()) throw ostrel_core::Error::format("File is not a regular file: {}", path.string());
    fail(failure->error_number, path);
  }
  std::string& text = std::get<std::string>(read);
  if (const auto invalid = ostrel_core::first_invalid_utf8(text)) {
    const auto before = text.begin() + static_cast<std::ptrdiff_t>(*invalid);
    const auto line = std::count(text.begin(), before, '\n') + 1;
    throw ostrel_core::Error::format("Unexpected error for file: {}: not UTF-8 text (an invalid byte on line {})",
                                     path.string(), line);
  }
  return std::move(text);
}

}  // namespace vimble
