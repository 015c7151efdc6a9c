#include "vimble/report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ostrel_core/excerpt.hpp"
#include "unicode.hpp"

namespace vimble {
namespace {

constexpr std::size_t kTabWidth = 4;
// At most this many characters of one source line are shown; a longer line is shown from
// some characters before the span on, with "…" where it was cut.
constexpr std::size_t kShownCharacters = 200;
constexpr std::size_t kContextBefore = 60;
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kBoldRed = "\x1b[1;31m";
constexpr const char* kReset = "\x1b[0m";

struct Line {
  std::size_t start;
  std::size_t end;  // the line feed or the end of the text
};

std::vector<Line> split_lines(std::string_view source) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t feed = source.find('\n', start);
    if (feed == std::string_view::npos) {
      // Text after the last line feed forms a line; nothing after it does not.
      if (start < source.size() || lines.empty()) lines.push_back({start, source.size()});
      return lines;
    }
    lines.push_back({start, feed});
    start = feed + 1;
  }
}

struct Location {
  std::size_t line;            // 0-based
  std::size_t character;       // characters before the offset on its line
  std::size_t column;          // display column, tabs expanded
};

std::size_t advance_column(std::size_t column, char32_t c) {
  return c == U'\t' ? (column / kTabWidth + 1) * kTabWidth : column + 1;
}

Location locate(std::string_view source, const std::vector<Line>& lines, std::size_t offset) {
  offset = std::min(offset, source.size());
  // The first line whose end is at or after the offset; past the last line feed, the end of
  // the last line.
  const auto it = std::lower_bound(lines.begin(), lines.end(), offset, [](const Line& l, std::size_t o) { return l.end < o; });
  const std::size_t index = it == lines.end() ? lines.size() - 1 : static_cast<std::size_t>(it - lines.begin());
  const Line& line = lines[index];
  offset = std::clamp(offset, line.start, line.end);
  Location location{index, 0, 0};
  for (std::size_t i = line.start; i < offset;) {
    const unicode::Decoded d = unicode::decode(source, i);
    location.column = advance_column(location.column, d.code_point);
    ++location.character;
    i += d.length;
  }
  return location;
}

// The line as shown: tabs expanded, a carriage return before the line feed dropped, and
// only the characters from `skip` on, at most kShownCharacters of them, with "…" where the
// line was cut. `shift` receives how many display columns further left than in the whole
// line the shown characters stand (the skipped ones, less the "…" in their place).
std::string display_line(std::string_view source, const Line& line, std::size_t skip, long* shift = nullptr) {
  std::string_view text = source.substr(line.start, line.end - line.start);
  if (text.ends_with('\r')) text.remove_suffix(1);
  std::string out;
  std::size_t column = 0;
  std::size_t character = 0;
  std::size_t shown = 0;
  long start_column = 0;
  if (skip > 0) out += "…";
  for (std::size_t i = 0; i < text.size();) {
    const unicode::Decoded d = unicode::decode(text, i);
    const std::size_t next = advance_column(column, d.code_point);
    if (character == skip) start_column = static_cast<long>(column) - (skip > 0 ? 1 : 0);
    if (character >= skip) {
      if (shown == kShownCharacters) {
        out += "…";
        break;
      }
      if (d.code_point == U'\t') {
        out.append(next - column, ' ');
      } else if (d.code_point < 0x20 || d.code_point == 0x7F) {
        out += "\uFFFD";  // a control character would act on the terminal instead of being seen
      } else {
        out.append(text.substr(i, d.length));
      }
      ++shown;
    }
    column = next;
    ++character;
    i += d.length;
  }
  if (shift != nullptr) *shift = start_column;
  return out;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class Report {
 public:
  Report(std::size_t gutter_width, bool colour) : width_(gutter_width), colour_(colour) {}

  void source_line(std::size_t index, std::string_view margin, std::string_view text) {
    std::string body = std::string(margin) + std::string(text);
    while (body.ends_with(' ')) body.pop_back();
    out_ += fmt::format("{:>{}} │{}{}\n", index + 1, width_, body.empty() ? "" : " ", body);
  }

  // A gutter line whose content is drawn in red.
  void label_line(std::string_view drawing) {
    out_ += fmt::format("{:{}} │ {}\n", "", width_, red(drawing));
  }

  void blank_gutter() { out_ += fmt::format("{:{}} │\n", "", width_); }

  void header(std::string_view message, const Location& at) {
    out_ += colour_ ? fmt::format("{}error[03]{}: {}\n", kBoldRed, kReset, message) : fmt::format("error[03]: {}\n", message);
    out_ += fmt::format("{:{}} ┌─ {}:{}\n", "", width_, at.line + 1, at.character + 1);
  }

  std::string red(std::string_view text) const {
    return colour_ ? std::string(kRed) + std::string(text) + kReset : std::string(text);
  }

  std::string take() { return std::move(out_); }

 private:
  std::size_t width_;
  bool colour_;
  std::string out_;
};

}  // namespace

TextPosition position_of(std::string_view source, std::size_t offset) {
  const std::vector<Line> lines = split_lines(source);
  const Location at = locate(source, lines, offset);
  return {at.line + 1, at.character + 1};
}

std::string render_report(std::string_view source, Span span, std::string_view message, bool colour) {
  const std::vector<Line> lines = split_lines(source);
  const std::size_t start = std::min(span.start, source.size());
  const std::size_t end = std::clamp(span.end, start, source.size());

  const Location first = locate(source, lines, start);
  // The last character of the span and the column just after it; an empty span marks one column.
  Location last = first;
  std::size_t after_last = first.column + 1;
  if (end > start) {
    std::size_t last_start = end - 1;
    while (last_start > start && (static_cast<unsigned char>(source[last_start]) & 0xC0) == 0x80) --last_start;
    last = locate(source, lines, last_start);
    after_last = advance_column(last.column, unicode::decode(source, last_start).code_point);
  }

  const std::string shown_message = ostrel_core::excerpt(message);
  const std::size_t gutter_width = std::to_string(last.line + 1).size();
  Report report(gutter_width, colour);
  report.header(shown_message, first);
  report.blank_gutter();

  if (first.line == last.line) {
    const std::size_t skip = first.character > kContextBefore + 1 ? first.character - kContextBefore : 0;
    long shift = 0;
    report.source_line(first.line, "", display_line(source, lines[first.line], skip, &shift));
    const std::size_t column = first.column - static_cast<std::size_t>(shift);
    const std::size_t width = std::clamp<std::size_t>(after_last - first.column, 1, kShownCharacters);
    const std::size_t middle = (width - 1) / 2;
    const std::string underline = repeat("─", middle) + "┬" + repeat("─", width - middle - 1);
    report.label_line(std::string(column, ' ') + underline);
    report.label_line(std::string(column + middle, ' ') + "╰─ " + shown_message);
    return report.take();
  }

  // Over several lines: a margin arrow from the first character to the last.
  const auto arrow = [](std::size_t column) { return repeat("─", std::min(column, kShownCharacters) + 1); };
  report.source_line(first.line, "  ", display_line(source, lines[first.line], 0));
  report.label_line("╭" + arrow(first.column) + "┘");
  for (std::size_t i = first.line + 1; i <= last.line; ++i) {
    report.source_line(i, report.red("│") + " ", display_line(source, lines[i], 0));
  }
  report.label_line("╰" + arrow(last.column) + "┘ " + shown_message);
  return report.take();
}

}  // namespace vimble
