#include "vimble/source_file.hpp"

#include <cerrno>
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
    default: throw ostrel_core::Error::format("Unexpected error for file: {}", path.string());
  }
}

}  // namespace

std::string read_source_file(const std::filesystem::path& path) {
  auto read = ostrel_core::read_regular_file(path);
  if (const auto* failure = std::get_if<ostrel_core::FileReadFailure>(&read)) {
    if (failure->not_regular()) throw ostrel_core::Error::format("File is not a regular file: {}", path.string());
    fail(failure->error_number, path);
  }
  std::string& text = std::get<std::string>(read);
  if (!ostrel_core::is_valid_utf8(text)) fail(EILSEQ, path);
  return std::move(text);
}

}  // namespace vimble
