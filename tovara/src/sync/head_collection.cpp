#include "head_collection.hpp"

#include <optional>
#include <utility>

#include "synced_frame.hpp"

namespace tovara {

using ostrel_core::OdometryMessage;

namespace {

constexpr std::size_t kSpanCapacity = 100;

// Whether a sample at t (no later than the span's end) is the span's: a continuing span starts
// where the one before it ended, and a sample at that instant was the one before's.
bool in_span(const Span& span, double t) { return span.first ? t >= span.start : t > span.start; }

}  // namespace

bool HeadCollector::start(Scan& scan, SpanChain& chain) {
  const std::optional<ostrel_core::Stamp> stamp = frame_stamp(scan.cloud);
  const Span span = chain.span_of(scan.cloud, scan.step, scan.base);
  if (scan.step == StampStep::Far || scan.step == StampStep::Back || scan.step == StampStep::Return) {
    // A scan that lands by a move other than a gap starts a chain of its own, whether it gives a
    // frame or not.
    chain.break_off();
  }
  if (!stamp) {
    voice_.unstamped(scan.id, header_stamp(scan.cloud), scan.cloud.cloud.last_time);
    return false;
  }
  if (!(span.start < span.end)) {
    voice_.reversed(scan.id, span);
    return false;
  }
  scan.collection.emplace(HeadCollection{span, *stamp, {}, false});
  scan.collection->imu.reserve(kSpanCapacity);
  return true;
}

void HeadCollector::collect_imu(Scan& scan, std::optional<double> imu_lag) {
  HeadCollection& head = *scan.collection;
  auto& imu = timelines_.imu;
  while (!head.imu_known && !imu.held.empty()) {
    auto& entry = imu.held.front();
    if (entry.base < scan.base) {
      // The clouds have gone on to a later base; once the IMU has too, this base's samples serve
      // no scan. Until then the clouds may still come back to it.
      if (imu.bases.current() <= entry.base) break;
      imu.held.pop_front();
      continue;
    }
    if (entry.base > scan.base) {
      // The IMU is on a later base: this one's samples have ended, once the clouds have left it
      // too (until then the IMU may still come back).
      head.imu_known = timelines_.clouds.bases().current() > scan.base;
      break;
    }
    const double t = entry.stamp;
    if (t > head.span.end) {
      head.imu_known = true;
      break;
    }
    if (in_span(head.span, t)) {
      head.imu.push_back(std::move(entry.message));
    } else if (!head.span.first && !as_sync_) {
      // Samples before the first span of a chain are those the start (or a jump) left behind.
      voice_.imu_too_early(t, head.span, imu_lag);
    }
    imu_history_.note_before(entry.base, t);
    imu.held.pop_front();
  }
  if (as_sync_) head.imu_known = true;
}

bool HeadCollector::odometry_known(const Scan& scan) const {
  // Odometry's start is taken as soon as the IMU's stamps reach its first sample (the
  // synchroniser's confirm_odometry_start), so that a scan fed after the odometry samples of its
  // span finds them, whatever the pace.
  const auto& odometry = timelines_.odometry;
  if (as_sync_ || !odometry.judged.judge().started()) return true;
  const std::optional<StampNs> latest = odometry.bases.latest(scan.base);
  if (latest && stamp_ns_seconds(*latest) > scan.collection->span.end) return true;
  return odometry.bases.current() > scan.base && timelines_.clouds.bases().current() > scan.base;
}

std::vector<OdometryMessage> HeadCollector::collect_odometry(const Scan& scan) {
  const Span& span = scan.collection->span;
  auto& odometry = timelines_.odometry;
  std::vector<OdometryMessage> out;
  out.reserve(kSpanCapacity);
  while (!odometry.held.empty()) {
    auto& entry = odometry.held.front();
    const double t = entry.stamp;
    if (entry.base > scan.base || (entry.base == scan.base && t > span.end)) break;
    if (entry.base < scan.base) {
      if (odometry.bases.current() <= entry.base) break;
      odometry.held.pop_front();
      continue;
    }
    if (in_span(span, t)) {
      out.push_back(std::move(entry.message));
    } else if (!span.first && !as_sync_) {
      voice_.odometry_too_early(t, span, odometry_in_frames_);
    }
    odometry.held.pop_front();
  }
  odometry_in_frames_ = odometry_in_frames_ || !out.empty();
  return out;
}

}  // namespace tovara
