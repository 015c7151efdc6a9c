/*
 * Reads and writes the accelerometer calibration text. Parsing splits the text into lines, takes
 * the values after the last "SM = [" and "bias = [" lines and places them into the matrix and
 * vector in storage order. Formatting writes both arrays in that same storage order and with the
 * same prefixes and separators, so its output parses back to the same calibration.
 */
#include "gyrotrim/calibration_file.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decimal.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/numeric.hpp"

namespace gyrotrim {
namespace {

constexpr std::string_view kSmPrefix = "SM = [";
constexpr std::string_view kBiasPrefix = "bias = [";
constexpr std::string_view kSeparator = ", ";
constexpr const char* kNotFormatted = "Calibration file not formatted correctly";

// Lines split at LF; a CR right before the LF belongs to the line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line without LF is still returned, and a text ending in LF adds no empty line after
  // it.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    // Only one CR is dropped, so "1\r\r\n" keeps a CR at the end of the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The first Count pieces between ", " separators; the rest of the line (the closing bracket)
// is never parsed.
template <std::size_t Count>
std::array<double, Count> parse_values(std::string_view values) {
  std::array<double, Count> parsed{};
  for (std::size_t i = 0; i < Count; ++i) {
    // On the last expected value this usually finds the separator before "]", so the piece is just
    // the number and "]" is left unread.
    const std::size_t end = values.find(kSeparator);
    // With no separator left, substr(0, npos) takes the whole remainder as the piece.
    const std::string_view piece = values.substr(0, end);
    const std::optional<double> value = parse_decimal(piece);
    if (!value) throw ostrel_core::Error::format("invalid float literal \"{}\"", piece);
    parsed[i] = *value;
    // A line that runs out of separators before the last value is short.
    if (end == std::string_view::npos && i + 1 < Count) throw ostrel_core::Error(kNotFormatted);
    // Dropping everything on npos leaves an empty view, so no stale text is parsed again.
    values.remove_prefix(end == std::string_view::npos ? values.size() : end + kSeparator.size());
  }
  return parsed;
}

void append_values(std::string& text, std::string_view prefix, const double* values, std::size_t count) {
  text += prefix;
  for (std::size_t i = 0; i < count; ++i) {
    // A separator follows every value, including the last, which gives the "s8, ]" form that
    // parse_values expects.
    text += ostrel_core::shortest_decimal(values[i]);
    text += kSeparator;
  }
  text += "]\n";
}

}  // namespace

AccelerometerCalibration parse_calibration_text(std::string_view text) {
  std::optional<std::array<double, 9>> sm;
  std::optional<std::array<double, 3>> bias;
  for (const std::string_view line : split_lines(text)) {
    // The prefixes are distinct, so a line feeds at most one of the two results, and each match
    // replaces what an earlier line gave.
    if (line.starts_with(kSmPrefix)) sm = parse_values<9>(line.substr(kSmPrefix.size()));
    if (line.starts_with(kBiasPrefix)) bias = parse_values<3>(line.substr(kBiasPrefix.size()));
  }
  if (!sm || !bias) throw ostrel_core::Error(kNotFormatted);

  AccelerometerCalibration calibration;
  // Eigen's default storage is column-major, the file's order.
  for (std::size_t i = 0; i < 9; ++i) calibration.sm.data()[i] = (*sm)[i];
  for (std::size_t i = 0; i < 3; ++i) calibration.bias[static_cast<Eigen::Index>(i)] = (*bias)[i];
  return calibration;
}

std::string format_calibration_text(const AccelerometerCalibration& calibration) {
  std::string text;
  append_values(text, kSmPrefix, calibration.sm.data(), 9);
  append_values(text, kBiasPrefix, calibration.bias.data(), 3);
  return text;
}

}  // namespace gyrotrim
