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

}  // namespace

std::string read_source_file(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) fail(errno, path);

  // Opening a directory for reading succeeds on Linux; only reading it fails.
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail(errno, path);
  if (S_ISDIR(status.st_mode)) fail(EISDIR, path);

  std::string text;
  if (S_ISREG(status.st_mode) && status.st_size > 0) text.reserve(static_cast<std::size_t>(status.st_size));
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
