#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

namespace vimble {

// One compilation reads at most this many bytes of configuration text, the compiled file
// and every included one together: far above any real configuration, while a hostile
// include of a huge file fails at once instead of taking seconds and gigabytes.
inline constexpr std::size_t kMaxBytesRead = std::size_t{16} << 20;

// The whole file as UTF-8 text. Throws ostrel_core::Error naming the path:
// "Could not find file: {}", "No permission to read file: {}", "File is a directory: {}",
// "File is not a regular file: {}" (a FIFO, a device, a socket: never read, so that
// /dev/zero or a FIFO without writer cannot exhaust memory or block),
// "File is too large: {} ..." (more than `max_bytes`, the part of the compilation's budget
// that is left), or "Unexpected error for file: {}" followed by what went wrong (the
// system's description, or the line of the first byte that is not UTF-8).
std::string read_source_file(const std::filesystem::path& path,
                             std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace vimble
