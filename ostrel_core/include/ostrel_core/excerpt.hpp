#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel_core {

// How many bytes of a user's text a message quotes at most: enough for any real key, word or
// line, while a hostile megabyte-long line cannot flood the terminal.
inline constexpr std::size_t kMaxQuotedBytes = 200;

// The text itself when it is short enough; otherwise its first `max_bytes` bytes (cut at a
// character boundary of UTF-8 text) followed by "…". Control characters (a NUL, an escape)
// are written as \xNN, so that quoting a text never acts on the terminal.
std::string excerpt(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

}  // namespace ostrel_core
