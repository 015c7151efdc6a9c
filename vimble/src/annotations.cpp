/*
 * Maps each `# @name` comment to 0-based line ranges. An annotation followed, past blank lines, by
 * a line ending in '{' covers that block from its header to its closing line; any other annotation
 * opens a region that ends at the next blank line, at the next region annotation, or at the end of
 * the text.
 */
#include "vimble/annotations.hpp"

#include <optional>
#include <utility>

#include "lines.hpp"
#include "unicode.hpp"

namespace vimble {
namespace {

struct OpenRegion {
  std::string name;
  std::size_t start;
};

// The line where the block opened at `first` closes, or the last line when it never does.
std::size_t closing_line(const std::vector<std::string_view>& lines, std::size_t first) {
  long depth = 0;
  for (std::size_t m = first; m < lines.size(); ++m) {
    const std::string_view u = unicode::trim(lines[m]);
    if (u.empty()) continue;
    if (u.ends_with('{')) ++depth;
    // The header counted 1, and a line like `} else {` counts up and then down, so depth 0 marks
    // the brace matching the header.
    if (u.starts_with('}') && --depth == 0) return m;
  }
  return lines.size() - 1;
}

}  // namespace

Annotations parse_annotations(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  const std::size_t n = lines.size();
  Annotations annotations;
  std::optional<OpenRegion> open;

  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view t = unicode::trim(lines[i]);
    if (t.empty()) {
      // The range starts after the annotation's own line, so `# @x` followed by a blank line gives
      // a first line greater than the last.
      if (open) annotations[open->name].push_back({open->start + 1, i - 1});
      open.reset();
      continue;
    }
    if (!t.starts_with('#')) continue;
    const std::size_t after_hashes = t.find_first_not_of('#');
    const std::string_view c = after_hashes == std::string_view::npos ? std::string_view{} : unicode::trim(t.substr(after_hashes));
    if (!c.starts_with('@')) continue;
    std::string name(unicode::trim(c.substr(1)));

    std::size_t j = i + 1;
    while (j < n && unicode::trim(lines[j]).empty()) ++j;
    if (j < n && unicode::trim(lines[j]).ends_with('{')) {
      annotations[std::move(name)].push_back({j, closing_line(lines, j)});
      continue;
    }
    if (open) annotations[open->name].push_back({open->start, i - 1});
    open = OpenRegion{std::move(name), i};
  }
  if (open) annotations[open->name].push_back({open->start + 1, n - 1});
  return annotations;
}

}  // namespace vimble
