#pragma once

#include <string>
#include <string_view>

namespace gyrotrim {

// The whole file as text; throws ostrel_core::Error when it cannot be opened or read, is not a
// regular file (a FIFO or a device, which could block or never end) or is not valid UTF-8.
// A relative path resolves against the working directory.
std::string read_utf8_file(const std::string& path);

// Creates or truncates the file (permissions 0666 before the process's umask) and writes the
// text; throws ostrel_core::Error on any failure.
void write_text_file(const std::string& path, std::string_view text);

// The canonical absolute form of an existing path; throws ostrel_core::Error on failure.
std::string canonical_path(const std::string& path);

}  // namespace gyrotrim
