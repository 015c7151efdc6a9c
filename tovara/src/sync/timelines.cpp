#include "timelines.hpp"

#include <algorithm>

#include "sync_bounds.hpp"

namespace tovara {

namespace {

// Whether a timeline from `first` to `latest` (seconds) comes within the longest gap of t.
bool comes_near(std::optional<double> first, std::optional<double> latest, double t) {
  return first && latest && *first <= t + kLongestGap && *latest >= t - kLongestGap;
}

}  // namespace

TimeBases::Others Timelines::others_of(StreamKind self) const {
  return TimeBases::Others{[this, self](std::size_t base, double t) { return others_near(self, base, t); },
                           [this, self] { return highest_other(self); },
                           [this, self](double t) { return start_base(self, t); }};
}

bool Timelines::others_near(StreamKind self, std::size_t base, double t) const {
  if (self != StreamKind::Clouds && comes_near(clouds.first_end(base), clouds.latest_end(base), t)) return true;
  if (self != StreamKind::Imu && comes_near(seconds(imu.bases.first(base)), seconds(imu.bases.latest(base)), t)) return true;
  return self != StreamKind::Odometry &&
         comes_near(seconds(odometry.bases.first(base)), seconds(odometry.bases.latest(base)), t);
}

std::size_t Timelines::highest_other(StreamKind self) const {
  std::size_t highest = 0;
  const auto on = [&](StreamKind kind, const TimeBases& bases) {
    if (kind != self && bases.latest(bases.current())) highest = std::max(highest, bases.current());
  };
  on(StreamKind::Clouds, clouds.bases());
  on(StreamKind::Imu, imu.bases);
  on(StreamKind::Odometry, odometry.bases);
  return highest;
}

std::size_t Timelines::start_base(StreamKind self, double t) const {
  if (self == StreamKind::Clouds) return 0;
  // The earliest of the clouds' bases whose timeline comes near: after a step back of less than
  // the longest gap two may, and a stream fed late is far likelier than one that starts after the
  // step.
  for (std::size_t base = 0; base <= clouds.bases().current(); ++base) {
    if (comes_near(clouds.first_end(base), clouds.latest_end(base), t)) return base;
  }
  return 0;
}

}  // namespace tovara
