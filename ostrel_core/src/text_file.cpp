/*
 * Reads a whole regular file into a string under a byte limit, reporting failures as the step that
 * failed plus an errno value. It also checks UTF-8. FileDescriptor owns the open descriptor and
 * closes it on destruction unless close() already did.
 */
#include "ostrel_core/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace ostrel_core {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
  const int result = ::close(fd_);
  // Marking the descriptor closed keeps the destructor from closing the number a second time, even
  // when ::close failed.
  fd_ = -1;
  return result;
}

namespace {

std::optional<FileReadFailure> refuse_unless_regular(const struct stat& status) {
  // A directory is reported as a read failure with EISDIR. Any other non-regular file is reported
  // as an open failure with errno 0.
  if (S_ISDIR(status.st_mode)) return FileReadFailure{FileReadFailure::Step::Read, EISDIR};
  if (!S_ISREG(status.st_mode)) return FileReadFailure{FileReadFailure::Step::Open, 0};
  return std::nullopt;
}

}  // namespace

std::variant<std::string, FileReadFailure> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat status {};
  // This check by path refuses special files before open touches them. If stat fails, the open
  // below reports the error.
  if (::stat(path.c_str(), &status) == 0) {
    if (const auto refused = refuse_unless_regular(status)) return *refused;
  }
  // O_NONBLOCK keeps the open of a FIFO without writer from blocking; on a regular file it
  // changes nothing.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return FileReadFailure{FileReadFailure::Step::Open, errno};
  // Checked again on the opened descriptor, since the path may name a different file by now.
  if (::fstat(file.get(), &status) != 0) return FileReadFailure{FileReadFailure::Step::Read, errno};
  if (const auto refused = refuse_unless_regular(status)) return *refused;

  // A size of 0 skips this early check, as some files report 0 yet have content; the read loop
  // enforces the limit anyway.
  if (status.st_size > 0 && static_cast<std::uintmax_t>(status.st_size) > max_bytes) {
    return FileReadFailure{FileReadFailure::Step::Read, EFBIG};
  }
  std::string bytes;
  if (status.st_size > 0) bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileReadFailure{FileReadFailure::Step::Read, errno};
    }
    // Compared as a remaining allowance, which cannot overflow because bytes.size() stays at most
    // max_bytes. With max 100, 90 held and 20 read, 20 > 10 gives EFBIG.
    if (static_cast<std::size_t>(n) > max_bytes - bytes.size()) return FileReadFailure{FileReadFailure::Step::Read, EFBIG};
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes).has_value(); }

// Returns the offset of the lead byte of the first invalid sequence. Leads 0x80–0xC1 and 0xF5–0xFF
// fall to the last branch. For "\xE0\x80\x80" the second byte 0x80 is below 0xA0, so the result is
// 0.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const auto continuation = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      if (!continuation(i + 1)) return i;
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return i;
      const unsigned char second = byte(i + 1);
      if (lead == 0xE0 && second < 0xA0) return i;   // overlong
      if (lead == 0xED && second >= 0xA0) return i;  // surrogate
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return i;
      const unsigned char second = byte(i + 1);
      if (lead == 0xF0 && second < 0x90) return i;   // overlong
      if (lead == 0xF4 && second >= 0x90) return i;  // beyond U+10FFFF
      i += 4;
    } else {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel_core
