// Prints the lines one annotation covers back as configuration text, grouped by namespace.

#include <map>
#include <memory>

#include "lines.hpp"
#include "unicode.hpp"
#include "vimble/compile.hpp"

namespace vimble {
namespace {

struct Section {
  std::vector<std::string> lines;
  std::map<std::string, std::unique_ptr<Section>> children;  // visited in byte order of their keys

  // The child lives behind a unique_ptr, so a returned reference stays valid while siblings are
  // added.
  Section& child(const std::string& key) {
    std::unique_ptr<Section>& slot = children[key];
    if (!slot) slot = std::make_unique<Section>();
    return *slot;
  }
};

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

std::size_t lines_with_assign(const Section& s) {
  std::size_t count = 0;
  for (const std::string& line : s.lines) count += contains(line, '=') ? 1 : 0;
  return count;
}

std::string indent(std::size_t depth) { return std::string(2 * depth, ' '); }

// One blank line between groups, none at the start.
void separate(std::string& out) {
  // Every group ends in a line feed, so one more gives a blank line; text already ending in a
  // blank line gets none.
  if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
}

// True when a chain of sections, each without own lines and with exactly one child, ends in a leaf
// holding exactly one assignment plus only comment lines; such a leaf prints as one dotted
// assignment instead of a block.
bool prefers_inline(const Section& node) {
  const Section* p = &node;
  while (!p->children.empty()) {
    if (!p->lines.empty() || p->children.size() != 1) return false;
    p = p->children.begin()->second.get();
  }
  if (p->lines.empty() || lines_with_assign(*p) != 1) return false;
  for (const std::string& line : p->lines) {
    if (!line.starts_with('#') && !contains(line, '=')) return false;
  }
  return true;
}

// Walks the same chain, building the dotted name: imu, then calibration, gives `imu.calibration`.
// Input that is not such a chain prints nothing.
void render_inline(const Section& node, const std::string& name, std::size_t depth, std::string& out) {
  if (node.lines.empty()) {
    if (node.children.size() == 1) {
      const auto& [key, child] = *node.children.begin();
      render_inline(*child, name + "." + key, depth, out);
    }
    return;
  }
  if (lines_with_assign(node) != 1 || !node.children.empty()) return;
  std::vector<std::string_view> pending_comments;
  for (const std::string& line : node.lines) {
    if (line.starts_with('#')) {
      pending_comments.push_back(line);
      continue;
    }
    if (!contains(line, '=')) continue;
    for (const std::string_view comment : pending_comments) out += indent(depth) + std::string(comment) + "\n";
    pending_comments.clear();
    // A trailing comment moves onto its own line above: `rate = 1 # Hz` under imu prints `# Hz`,
    // then `imu.rate = 1`.
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) {
      const std::string_view before = unicode::trim_end(std::string_view(line).substr(0, hash));
      if (!before.empty()) {
        out += indent(depth) + std::string(unicode::trim(std::string_view(line).substr(hash))) + "\n";
        out += indent(depth) + name + "." + std::string(before) + "\n";
        return;
      }
    }
    out += indent(depth) + name + "." + line + "\n";
  }
}

void render_section(const Section& node, const std::string& name, std::size_t depth, std::string& out) {
  if (prefers_inline(node)) {
    separate(out);
    render_inline(node, name, depth, out);
    return;
  }
  // A section with no lines and one child merges into it, so `a` holding only `b` opens as `a.b
  // {`.
  if (node.lines.empty() && node.children.size() == 1) {
    const auto& [key, child] = *node.children.begin();
    render_section(*child, name + "." + key, depth, out);
    return;
  }
  separate(out);
  out += indent(depth) + name + " {\n";
  for (std::size_t i = 0; i < node.lines.size(); ++i) {
    // A comment after the block's first line starts a new paragraph.
    if (i > 0 && node.lines[i].starts_with('#')) out += '\n';
    out += indent(depth + 1) + node.lines[i] + "\n";
  }
  for (const auto& [key, child] : node.children) render_section(*child, key, depth + 1, out);
  out += indent(depth) + "}\n";
}

}  // namespace

std::optional<std::string> Evaluated::to_string_filtered(std::string_view filter) const {
  const auto found = annotations.find(std::string(filter));
  if (found == annotations.end()) return std::nullopt;

  const std::vector<std::string_view> lines = split_lines(source);
  const std::size_t n = lines.size();

  // The namespace of every line: a block's header line belongs to the enclosing namespace,
  // the lines inside it carry the header's whole text as one component.
  std::vector<std::vector<std::string>> namespaces(n);
  std::vector<std::string> stack;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view u = unicode::trim(lines[i]);
    // A closing line pops before its namespace is taken, so `}` belongs to the enclosing
    // namespace, like its header.
    if (u.starts_with('}') && !stack.empty()) stack.pop_back();
    namespaces[i] = stack;
    if (u.ends_with('{')) {
      // Trailing braces are cut, so `imu.calibration {` pushes `imu.calibration`; a line of braces
      // alone pushes nothing.
      const std::string_view key = unicode::trim(u.substr(0, u.find_last_not_of('{') + 1));
      if (!key.empty()) stack.emplace_back(key);
    }
  }

  Section root;
  for (const LineRange& range : found->second) {
    // Keeps `n - 1` below from wrapping around on an empty source.
    if (n == 0) break;
    // Ranges past the end are cut at the last line; a range whose first exceeds its last adds
    // nothing.
    for (std::size_t i = range.first; i <= std::min(range.last, n - 1); ++i) {
      const std::string_view u = unicode::trim(lines[i]);
      // Structure lines and annotation comments are left out, since blocks are rebuilt from the
      // namespaces. Any comment containing '@' counts as an annotation here.
      if (u.empty() || u.starts_with('}') || u.ends_with('{') || (u.starts_with('#') && contains(u, '@'))) continue;
      Section* node = &root;
      for (const std::string& component : namespaces[i]) node = &node->child(component);
      // Indentation is dropped here; render_section indents by depth.
      node->lines.emplace_back(unicode::trim_start(lines[i]));
    }
  }

  std::string out;
  // Lines outside every block come first and unindented.
  for (const std::string& line : root.lines) out += line + "\n";
  for (const auto& [key, child] : root.children) render_section(*child, key, 0, out);
  return out;
}

}  // namespace vimble
