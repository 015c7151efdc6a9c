#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel_core {

// Owns a file descriptor and closes it on every path out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  // Closes now and reports the result, which for a written file can carry a late write error.
  int close();

 private:
  int fd_;
};

// Why a file could not be read: the step that failed and the operating system's error number,
// or 0 when the path names something other than a regular file or directory (a FIFO, a device,
// a socket), which is never read: a FIFO without writer would block and /dev/zero never ends.
struct FileReadFailure {
  enum class Step { Open, Read };
  Step step;
  int error_number;

  bool not_regular() const { return error_number == 0; }
};

// The whole contents of a regular file. A directory fails at the Read step with EISDIR, as
// reading it would. Checked on the path before opening (opening a device can have effects of
// its own) and again on the opened descriptor, so that a swap in between cannot slip a FIFO in.
// A file of more than `max_bytes` bytes fails at the Read step with EFBIG, without holding
// more than that in memory (files such as those under /proc claim a size of 0, so the
// bound holds while reading as well).
std::variant<std::string, FileReadFailure> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points beyond
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte that breaks well-formed UTF-8, or none when the bytes are valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

}  // namespace ostrel_core
