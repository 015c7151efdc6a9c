#pragma once

#include <filesystem>
#include <string>

namespace vimble {

// The whole file as UTF-8 text. Throws ostrel_core::Error naming the path:
// "Could not find file: {}", "No permission to read file: {}", "File is a directory: {}",
// "File is not a regular file: {}" (a FIFO, a device, a socket: never read, so that
// /dev/zero or a FIFO without writer cannot exhaust memory or block), or
// "Unexpected error for file: {}" (any other failure, including text that is not UTF-8).
std::string read_source_file(const std::filesystem::path& path);

}  // namespace vimble
