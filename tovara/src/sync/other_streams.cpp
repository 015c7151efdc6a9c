/*
 * Keeps, per time base, the first and latest accepted time of each stream, so a sample stream
 * being placed can ask whether any other stream comes near a time there, and pick its starting
 * base as the earliest clouds base near its first stamp.
 */
#include "other_streams.hpp"

#include "sync_bounds.hpp"

namespace tovara {

namespace {

// Near means t lies within the extent widened by kLongestGap on both sides; an absent extent is
// never near.
bool comes_near(const std::optional<Extent>& extent, double t) {
  return extent && extent->first <= t + kLongestGap && extent->latest >= t - kLongestGap;
}

std::size_t index_of(StreamKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

bool OtherStreams::near(std::size_t base, double t) const {
  if (base >= extents.size()) return false;
  for (const std::optional<Extent>& extent : extents[base]) {
    if (comes_near(extent, t)) return true;
  }
  return false;
}

std::size_t OtherStreams::start(double t) const {
  for (std::size_t base = 0; base < extents.size(); ++base) {
    if (comes_near(extents[base][index_of(StreamKind::Clouds)], t)) return base;
  }
  return 0;
}

void OtherStreams::note(StreamKind kind, std::size_t base, std::optional<double> first, std::optional<double> latest) {
  if (!first || !latest) return;
  // Bases added by the resize start with every stream's extent empty.
  if (extents.size() <= base) extents.resize(base + 1);
  extents[base][index_of(kind)] = Extent{*first, *latest};
}

}  // namespace tovara
