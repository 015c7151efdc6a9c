#include "vimble/source_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ostrel_core/error.hpp"
#include "unicode.hpp"

namespace vimble {
namespace {

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
  switch (error) {
    case ENOENT: throw ostrel_core::Error::format("Could not find file: {}", path.string());
    case EACCES:
    case EPERM: throw ostrel_core::Error::format("No permission to read file: {}", path.string());
    case EISDIR: throw ostrel_core::Error::format("File is a directory: {}", path.string());
    default: throw ostrel_core::Error::format("Unexpected error for file: {}", path.string());
  }
}

// Only a regular file has an end that reading reaches: a FIFO or a terminal blocks, a device
// like /dev/zero never ends.
void require_regular(const struct stat& status, const std::filesystem::path& path) {
  if (S_ISDIR(status.st_mode)) fail(EISDIR, path);
  if (!S_ISREG(status.st_mode)) throw ostrel_core::Error::format("File is not a regular file: {}", path.string());
}

}  // namespace

std::string read_source_file(const std::filesystem::path& path) {
  // Refused before opening, where possible: opening a device can have effects of its own.
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) require_regular(status, path);

  // The path may have been swapped since: the descriptor is what counts. O_NONBLOCK keeps the
  // open of a FIFO without writer from blocking; on a regular file it changes nothing.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) fail(errno, path);
  if (::fstat(file.get(), &status) != 0) fail(errno, path);
  require_regular(status, path);

  std::string text;
  if (status.st_size > 0) text.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, path);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!unicode::is_valid_utf8(text)) fail(EILSEQ, path);
  return text;
}

}  // namespace vimble
