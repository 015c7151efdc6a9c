#pragma once

#include <optional>
#include <string_view>

#include "ostrel_core/parameters.hpp"

// The enumeration words of the configuration. Words are compared after full Unicode
// lower-casing and otherwise whole: nothing is trimmed, no other spelling is accepted.
namespace ostrel_core::config {

LidarVendor parse_lidar_vendor(std::string_view word);                // "Unknown Lidar vendor."
Qos parse_reliability(std::string_view word);                         // "Unknown reliability setting."
MadgwickSetting parse_ahrs_filtering_method(std::string_view word);  // "Unknown AHRS filtering method: {}"

// The model named by a kinematic word other than the Ackermann one; nullopt for "ackermann"
// (whose offset the loader reads separately). Throws "Unknown kinematic model: {}".
std::optional<KinematicModel> parse_simple_kinematic_model(std::string_view word);

// True when the text is exactly three characters spelling "all" in any letter case.
bool is_all_word(std::string_view text);

// Full Unicode lower-casing of UTF-8 text.
std::string unicode_lower(std::string_view text);

}  // namespace ostrel_core::config
