#pragma once

#include <string_view>
#include <vector>

namespace vimble {

// The lines of a text: split at line feeds, a carriage return directly before a line feed
// removed with it, no extra line after a final line feed (an empty text has no lines).
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, feed - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = feed + 1;
  }
  return lines;
}

}  // namespace vimble
