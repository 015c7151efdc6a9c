/*
 * Builds the snapshot a stream's moves are placed by: the other streams' first and latest times on
 * each base, and the highest current base that holds a stamp.
 */
#include "timelines.hpp"

#include <algorithm>

namespace tovara {

OtherStreams Timelines::others_of(StreamKind self) const {
  OtherStreams others;
  const auto on = [&](const TimeBases& bases) {
    // Only a current base holding a stamp raises highest, which a Return checks before abandoning
    // the bases above its anchor.
    if (bases.latest(bases.current())) others.highest = std::max(others.highest, bases.current());
  };
  if (self != StreamKind::Clouds) {
    for (std::size_t base = 0; base <= clouds.bases().current(); ++base) {
      others.note(StreamKind::Clouds, base, clouds.first_end(base), clouds.latest_end(base));
    }
    on(clouds.bases());
  }
  const auto note_samples = [&](StreamKind kind, const TimeBases& bases) {
    if (kind == self) return;
    for (std::size_t base = 0; base < bases.count(); ++base) {
      others.note(kind, base, seconds(bases.first(base)), seconds(bases.latest(base)));
    }
    on(bases);
  };
  note_samples(StreamKind::Imu, imu.bases);
  note_samples(StreamKind::Odometry, odometry.bases);
  return others;
}

}  // namespace tovara
