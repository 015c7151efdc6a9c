#pragma once

#include <string>
#include <variant>

#include "ostrel_core/parameters.hpp"

namespace ostrel_reg::registration {

// What became of a registered scan.
enum class ScanFate {
  // The map confirmed it (or it started the map): inserted at its pose.
  Mapped,
  // Looked for wider than a registration reaches (after a stretch without scans, or while the
  // track was lost), placed where the map confirmed it, and inserted there.
  Found,
  // The map did not confirm it: kept out of the map, and the track is lost.
  KeptOut,
  // The track was lost in new ground, where the map holds too little to confirm a scan: this
  // scan agreed with the map where it has cells, as the ones before it, and the map grows from
  // it at the estimate's pose.
  TakenOn,
};

// The scan was corrected, and inserted unless kept out.
struct Registered {
  ostrel_core::RigidPose lidar_pose;  // world ← lidar, the pose of the insertion
  ostrel_core::RigidPose base_pose;   // world ← base
  ScanFate fate = ScanFate::Mapped;
  // Why the map did not confirm a scan kept out; empty otherwise.
  std::string why{};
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
