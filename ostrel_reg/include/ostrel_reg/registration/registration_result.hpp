#pragma once

#include <string>
#include <variant>

#include "ostrel_core/parameters.hpp"

namespace ostrel_reg::registration {

// The scan was corrected and inserted.
struct Registered {
  ostrel_core::RigidPose lidar_pose;  // world ← lidar, the pose of the insertion
  ostrel_core::RigidPose base_pose;   // world ← base
  friend bool operator==(const Registered&, const Registered&) = default;
};

// The scan went into the map without a correction.
struct InsertedOnly {
  friend bool operator==(const InsertedOnly&, const InsertedOnly&) = default;
};

// Registration gave up on the scan; the caller discards it.
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};

using RegistrationResult = std::variant<Registered, InsertedOnly, Failed>;

}  // namespace ostrel_reg::registration
