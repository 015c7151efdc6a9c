#include "cloud_stream.hpp"

#include <utility>

#include "log_target.hpp"
#include "ostrel_core/log.hpp"
#include "sync_bounds.hpp"

namespace tovara {

namespace log = ostrel_core::log;

namespace {

constexpr double kPeriodSmoothing = 1.0 / 8.0;

}  // namespace

double header_stamp(const FilteredCloud& cloud) {
  return ostrel_core::stamp_seconds(cloud.cloud.stamp_sec, cloud.cloud.stamp_nanosec);
}

double span_end(const FilteredCloud& cloud) { return header_stamp(cloud) + cloud.cloud.last_time; }

// Before the period is known, any step forward within a scan's length agrees: the first two
// clouds teach it.
bool CloudStream::agrees(double from, double to) const {
  const double step = to - from;
  if (!period_) return step > 0.0 && step <= kLongestScan;
  return step >= kCloudStepLow * *period_ && step <= kCloudStepHigh * *period_;
}

// The cloud after a waiting one goes on from the last cloud taken: one period after it, or
// two when the waiting cloud's stamp replaced that of a real scan.
bool CloudStream::continues_past_waiting(double to) const {
  if (!period_) return agrees(*last_stamp_, to);
  const double step = to - *last_stamp_;
  return step >= kCloudStepLow * *period_ && step <= (kCloudStepHigh + 1.0) * *period_;
}

// The cloud after a waiting one follows it as one scan follows another, whatever the period
// was: the lidar may have changed its rate as well as its clock.
bool CloudStream::follows(double from, double to) {
  const double step = to - from;
  return step > 0.0 && step <= kLongestScan;
}

void CloudStream::seed(const FilteredCloud& cloud) {
  const double h = header_stamp(cloud);
  if (last_stamp_ && agrees(*last_stamp_, h)) {
    const double step = h - *last_stamp_;
    period_ = period_ ? *period_ + (step - *period_) * kPeriodSmoothing : step;
  }
  last_stamp_ = h;
  last_scan_id_ = cloud.scan_id;
  latest_end_ = span_end(cloud);
}

void CloudStream::take(FilteredCloud cloud, CloudStep step) {
  seed(cloud);
  taken_.push_back(JudgedCloud{std::move(cloud), step});
}

CloudStep CloudStream::step_after_judgement(double to) const {
  const double step = to - *last_stamp_;
  if (step <= 0.0) return CloudStep::EarlierBase;
  return step <= kLongestLead ? CloudStep::AfterGap : CloudStep::LaterBase;
}

void CloudStream::push(FilteredCloud cloud) {
  latest_end_ = span_end(cloud);
  const double h = header_stamp(cloud);
  if (!waiting_) {
    if (!last_stamp_ || agrees(*last_stamp_, h)) {
      take(std::move(cloud), CloudStep::Continues);
    } else {
      waiting_ = std::move(cloud);
    }
    return;
  }
  if (continues_past_waiting(h)) {
    drop_waiting(cloud);
    take(std::move(cloud), CloudStep::Continues);
    return;
  }
  const double waiting_stamp = header_stamp(*waiting_);
  if (follows(waiting_stamp, h)) {
    const CloudStep step = step_after_judgement(waiting_stamp);
    tell_move(waiting_stamp, step);
    take(std::move(*std::exchange(waiting_, std::nullopt)), step);
    period_ = h - waiting_stamp;
    take(std::move(cloud), CloudStep::Continues);
    return;
  }
  // It follows neither: the waiting stamp cannot be told from a glitch, and this cloud is
  // judged in its place.
  drop_waiting(cloud);
  push(std::move(cloud));
}

void CloudStream::take_waiting() {
  if (!waiting_) return;
  const CloudStep step = step_after_judgement(header_stamp(*waiting_));
  tell_move(header_stamp(*waiting_), step);
  take(std::move(*std::exchange(waiting_, std::nullopt)), step);
}

// A pause of the lidar is told at info; a jump of its clock, at warn.
void CloudStream::tell_move(double to, CloudStep step) {
  if (const std::optional<std::size_t> count = moves_.occurred()) {
    const bool pause = step == CloudStep::AfterGap;
    log::log(pause ? log::Level::Info : log::Level::Warn, kLogTarget,
             "Pointcloud stamps jumped by {:+.3f} s, from {:.3f} s to {:.3f} s, and the scan after it follows: {} ({} such "
             "since the last line)",
             to - *last_stamp_, *last_stamp_, to, pause ? "the lidar paused or dropped scans" : "a new time base", *count);
  }
}

void CloudStream::drop_waiting(const FilteredCloud& next) {
  const FilteredCloud bad = std::move(*std::exchange(waiting_, std::nullopt));
  if (std::optional<std::size_t> count = glitches_.occurred()) {
    const double h = header_stamp(bad);
    const double step = h - *last_stamp_;
    const std::string where =
        step < 0.0 ? fmt::format("is {:.3f} s older than that of the scan before it", -step)
                   : fmt::format("lies {:.3f} s after that of the scan before it, not about one period{}", step,
                                 period_ ? fmt::format(" ({:.3f} s)", *period_) : std::string());
    log::warn(kLogTarget,
              "Pointcloud of scan {} dropped: its stamp {:.3f} s {} (scan {}, {:.3f} s), and the scan after it (scan {}, "
              "{:.3f} s) does not follow it ({} such since the last line)",
              bad.scan_id, h, where, last_scan_id_, *last_stamp_, next.scan_id, header_stamp(next), *count);
  }
}

}  // namespace tovara
