/*
 * Turns configuration words into enumeration values and checks log-level text, ignoring case. Each
 * enumeration parser lowercases the input with ICU's root-locale mapping and compares it to a
 * fixed table of lowercase names. An unmatched word raises an error that quotes an excerpt of the
 * input as given, not the lowered form. The kinematic-model parser handles its aliases inline and
 * reports Ackermann as nullopt. is_all_word folds ASCII letters only.
 */
#include "ostrel_config/words.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <string>
#include <utility>

#include "ostrel_core/error.hpp"
#include "ostrel_core/excerpt.hpp"
#include "ostrel_core/log.hpp"

namespace ostrel_core::config {
namespace {

template <typename T, std::size_t N>
std::optional<T> lookup(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view word) {
  // Only the input is lowered, so every table name must already be lowercase. "LivoxMid360"
  // becomes "livoxmid360" and matches, but "Livox-Mid360" does not, because punctuation and blanks
  // are kept.
  const std::string lower = unicode_lower(word);
  for (const auto& [name, value] : table) {
    if (lower == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // ICU's StringPiece takes an int32_t length, so the view's size is narrowed here.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale makes the lowering independent of the process locale.
  unicode.toLower(icu::Locale::getRoot());
  std::string lower;
  unicode.toUTF8String(lower);
  return lower;
}

LidarVendor parse_lidar_vendor(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, LidarVendor>, 5> kWords{{
      {"velodyne", LidarVendor::Velodyne},
      {"livox", LidarVendor::Livox},
      {"livoxmid360", LidarVendor::LivoxMid360},
      {"ouster", LidarVendor::Ouster},
      {"robosense", LidarVendor::Robosense},
  }};
  if (auto vendor = lookup(kWords, word)) return *vendor;
  throw Error::format("Unknown Lidar vendor. Given: \"{}\".", excerpt(word));
}

Qos parse_reliability(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, Qos>, 3> kWords{{
      {"reliable", Qos::Reliable},
      {"besteffort", Qos::BestEffort},
      {"systemdefault", Qos::SystemDefault},
  }};
  if (auto qos = lookup(kWords, word)) return *qos;
  throw Error::format("Unknown reliability setting. Given: \"{}\".", excerpt(word));
}

MadgwickSetting parse_ahrs_filtering_method(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, MadgwickSetting>, 4> kWords{{
      {"createorientationonly", MadgwickSetting::CreateOrientationOnly},
      {"filteraccelerationonly", MadgwickSetting::FilterAccelerationOnly},
      {"filteraccelerationandcreateorientation", MadgwickSetting::FilterAccelerationAndCreateOrientation},
      {"disable", MadgwickSetting::Disable},
  }};
  if (auto method = lookup(kWords, word)) return *method;
  throw Error::format("Unknown AHRS filtering method: {}", excerpt(word));
}

std::optional<KinematicModel> parse_simple_kinematic_model(std::string_view word) {
  const std::string lower = unicode_lower(word);
  // Several spellings map to one model: "DifferentialDrive" and "Wheeled2D" both give
  // Differential.
  if (lower == "full3d") return kinematic::Full3D{};
  if (lower == "differential" || lower == "differentialdrive" || lower == "wheeled2d") return kinematic::Differential{};
  if (lower == "holonomic2d" || lower == "holonomic") return kinematic::Holonomic2D{};
  // Ackermann is accepted but yields no value here. nullopt is what separates it from an unknown
  // word, which throws below.
  if (lower == "ackermann") return std::nullopt;
  throw Error::format("Unknown kinematic model: {}", excerpt(word));
}

std::string parse_log_level(std::string_view text) {
  // Validity is judged by log::Filter::parse_exactly, and the text is returned unchanged, not
  // lowercased.
  if (!log::Filter::parse_exactly(text)) throw Error::format("Unknown log level: \"{}\".", excerpt(text));
  return std::string(text);
}

bool is_all_word(std::string_view text) {
  // The length check comes first so the three indexed reads stay in range. "ALL", "All" and "all"
  // match; "all " does not.
  if (text.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(text[0]) == 'a' && lower(text[1]) == 'l' && lower(text[2]) == 'l';
}

}  // namespace ostrel_core::config
