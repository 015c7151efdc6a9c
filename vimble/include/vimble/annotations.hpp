#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vimble {

// 0-based line indices, both inclusive; a range whose first is after its last covers nothing.
struct LineRange {
  std::size_t first;
  std::size_t last;

  friend bool operator==(const LineRange&, const LineRange&) = default;
};

// Annotation name to the line ranges it covers, in the order they were recorded.
using Annotations = std::map<std::string, std::vector<LineRange>>;

// Reads the "# @name" comment lines of a text: a region annotation covers the following
// lines up to a blank line (or up to the next region annotation), a block annotation above a
// line ending with "{" covers that block.
Annotations parse_annotations(std::string_view text);

}  // namespace vimble
