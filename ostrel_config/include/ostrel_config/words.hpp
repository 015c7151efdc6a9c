#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ostrel_core/parameters.hpp"

// The enumeration words of the configuration. Words are compared after full Unicode
// lower-casing and otherwise whole: nothing is trimmed, no other spelling is accepted.
namespace ostrel_core::config {

// "Unknown Lidar vendor." and "Unknown reliability setting.", each followed by the word given.
LidarVendor parse_lidar_vendor(std::string_view word);
Qos parse_reliability(std::string_view word);
MadgwickSetting parse_ahrs_filtering_method(std::string_view word);  // "Unknown AHRS filtering method: {}"

// The model named by a kinematic word other than the Ackermann one; nullopt for "ackermann"
// (whose offset the loader reads separately). Throws "Unknown kinematic model: {}".
std::optional<KinematicModel> parse_simple_kinematic_model(std::string_view word);

// The log level as written, once the console logger's filter understands all of it: a level
// word (trace, debug, info, warn, error, off in any letter case), optionally followed by
// comma-separated "target=level" directives. Throws "Unknown log level: \"{}\"." otherwise.
std::string parse_log_level(std::string_view text);

// True when the text is exactly three characters spelling "all" in any letter case.
bool is_all_word(std::string_view text);

// Full Unicode lower-casing of UTF-8 text.
std::string unicode_lower(std::string_view text);

}  // namespace ostrel_core::config
