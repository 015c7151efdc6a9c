#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "stream_judges.hpp"

namespace tovara {

// A stream's accepted timeline on one time base, seconds: from its first stamp to its latest (for
// the clouds, from the span end of its first cloud to that of its latest).
struct Extent {
  double first = 0.0;
  double latest = 0.0;
};

// Where the streams other than one stand, as that stream's accepted samples are placed among its
// time bases (time_bases.hpp). A plain snapshot, taken before they are placed: placing one
// stream's samples moves none of the others.
struct OtherStreams {
  // Per base, each other stream's extent there, by StreamKind (none for the stream placed, nor
  // for a stream that has accepted nothing there).
  std::vector<std::array<std::optional<Extent>, 3>> extents;
  // The highest base another stream is on (a stream that has taken nothing is on none).
  std::size_t highest = 0;

  // Whether another stream's timeline in `base` comes within the longest gap of t (seconds): its
  // first accepted stamp there is at most that after t, its latest at most that before.
  bool near(std::size_t base, double t) const;
  // The base a sample stream whose first stamp is t starts on: the earliest of the clouds' bases
  // whose timeline comes near it (after a step back of less than the longest gap two may, and a
  // stream fed late is far likelier than one that starts after the step), else base 0. The
  // clouds themselves start on base 0. (Not another sample stream's: that may be on a detour.)
  std::size_t start(double t) const;

  // Notes `kind`'s extent on `base`.
  void note(StreamKind kind, std::size_t base, std::optional<double> first, std::optional<double> latest);
};

}  // namespace tovara
