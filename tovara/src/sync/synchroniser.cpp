#include "synchroniser.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "letting_go.hpp"
#include "sync_bounds.hpp"

namespace tovara {

using ostrel_core::ImuMessage;
using ostrel_core::OdometryMessage;

namespace {

template <typename Message>
void sort_by_stamp(std::vector<Message>& messages) {
  std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) { return a.stamp() < b.stamp(); });
}

}  // namespace

Synchroniser::Synchroniser(SynchroniserSettings settings, std::shared_ptr<const ImuIntakeCounts> imu_intake)
    : voice_(std::move(imu_intake)),
      timelines_(settings.initial_scan_accumulate),
      imu_silence_(StreamKind::Imu, kImuLead),
      odometry_silence_(StreamKind::Odometry, kOdometryLead),
      collector_(settings.as_sync, timelines_, imu_history_, voice_) {}

// ---- intake -------------------------------------------------------------------------------------

void Synchroniser::add_cloud(FilteredCloud cloud) {
  timelines_.clouds.add(std::move(cloud), timelines_.others_of(StreamKind::Clouds), voice_);
}

void Synchroniser::add_imu(ImuMessage sample) {
  voice_.samples_behind(timelines_.imu.push(std::move(sample), timelines_.others_of(StreamKind::Imu)));
  confirm_odometry_start();
}

void Synchroniser::add_odometry(OdometryMessage sample) {
  voice_.samples_behind(timelines_.odometry.push(std::move(sample), timelines_.others_of(StreamKind::Odometry)));
  confirm_odometry_start();
}

// The IMU's stamps vouch for the first samples of odometry that lie among them: odometry that
// starts after the other streams starts at its first sample whatever order the streams come in.
// Asked with every sample of either stream, not when frames are asked for: the samples of
// odometry that come in between must not decide its start instead.
void Synchroniser::confirm_odometry_start() {
  auto& odometry = timelines_.odometry;
  if (odometry.judged.judge().started() || odometry.judged.pushed() == 0) return;
  const TimeBases& imu = timelines_.imu.bases;
  const std::optional<StampNs> first = imu.first(imu.current());
  const std::optional<StampNs> latest = imu.latest(imu.current());
  if (!first || !latest) return;
  voice_.samples_behind(odometry.start_within(*first, *latest, timelines_.others_of(StreamKind::Odometry)));
}

// ---- the merge ----------------------------------------------------------------------------------

std::optional<SyncedFrame> Synchroniser::next() {
  if (std::optional<InsertOnlyFrame> frame = timelines_.clouds.next_insert_only()) return std::move(*frame);
  std::deque<Scan>& scans = timelines_.clouds.scans();
  while (true) {
    let_go_unreachable(timelines_, chain_, clouds_in_flight_, imu_history_, voice_);
    if (scans.empty()) {
      note_waiting(Waits::Nothing);
      return std::nullopt;
    }
    if (!scans.front().collection && !collector_.start(scans.front(), chain_)) {
      scans.pop_front();  // its span cannot be a frame; the next scan comes up
      continue;
    }
    const std::optional<WaitEnd> end = end_of_wait(scans.front());
    if (!end) return std::nullopt;
    if (std::optional<SyncedFrame> frame = finish_head(*end)) return frame;
  }
}

std::optional<Synchroniser::WaitEnd> Synchroniser::end_of_wait(Scan& head) {
  collector_.collect_imu(head, imu_lag(head.base));
  const bool imu_known = head.collection->imu_known;
  const bool odometry_known = collector_.odometry_known(head);
  if (imu_known) imu_silence_.in_again();
  if (odometry_known) odometry_silence_.in_again();
  if (imu_known && odometry_known) return WaitEnd::SamplesIn;

  const Lag imu_lag = imu_known ? Lag{} : lag_of(imu_silence_, timelines_.imu, head);
  const Lag odometry_lag = odometry_known ? Lag{} : lag_of(odometry_silence_, timelines_.odometry, head);
  const bool lidar_alone = imu_history_.met(head.base);
  imu_silence_.note(imu_lag, head.base, lidar_alone, voice_);
  odometry_silence_.note(odometry_lag, head.base, lidar_alone, voice_);
  const bool imu_waits = !imu_known && !imu_lag.silent();
  const bool odometry_waits = !odometry_known && !odometry_lag.silent();
  std::deque<Scan>& scans = timelines_.clouds.scans();
  if (scans.size() > kMostWaitingScans) return WaitEnd::TooManyWaiting;
  if (!imu_waits && !odometry_waits) return WaitEnd::StreamSilent;

  // Scans that wait for a stream in flight (its samples come right after the cloud) are no pile;
  // those that wait out a silence are.
  if ((imu_waits && imu_silence_.long_behind()) || (odometry_waits && odometry_silence_.long_behind())) {
    for (Scan& scan : scans) scan.waited = true;
  }
  note_waiting(imu_waits && odometry_waits ? Waits::Both : imu_waits ? Waits::Imu : Waits::Odometry);
  return std::nullopt;
}

template <typename Message>
Lag Synchroniser::lag_of(const SilenceWatch& watch, const SampleTimeline<Message>& stream, const Scan& head) const {
  const CloudTimeline& clouds = timelines_.clouds;
  return watch.lag(Standing{head.base, head.collection->span.end, stream.judged.judge().started(),
                            seconds(stream.bases.latest(head.base)), stream.position(head.base),
                            clouds.latest_end(head.base), clouds.first_end(head.base), timelines_.imu.position(head.base)});
}

std::optional<double> Synchroniser::imu_lag(std::size_t base) const {
  if (!imu_silence_.lags(base)) return std::nullopt;
  const std::optional<double> leader = timelines_.clouds.latest_end(base);
  const std::optional<double> latest = seconds(timelines_.imu.bases.latest(base));
  if (!leader || !latest) return std::nullopt;
  return *leader - *latest;
}

std::optional<SyncedFrame> Synchroniser::finish_head(WaitEnd end) {
  std::deque<Scan>& scans = timelines_.clouds.scans();
  Scan scan = std::move(scans.front());
  scans.pop_front();
  HeadCollection head = std::move(*scan.collection);
  const Span& span = head.span;

  if (end != WaitEnd::SamplesIn) {
    // It lacks the IMU's samples, or else odometry's.
    voice_.waited_no_longer(scan.id, span.end, timelines_.clouds.latest_end(scan.base), !head.imu_known,
                            end == WaitEnd::TooManyWaiting ? std::optional<std::size_t>(scans.size()) : std::nullopt,
                            imu_lag(scan.base));
  }
  if (head.imu.empty()) {
    if (!imu_history_.outage(scan.base, span.end, imu_silence_.lags(scan.base))) {
      voice_.before_imu(scan.id, span.end, no_imu_cause(imu_history_, timelines_.imu, scan.base, span.end, frames_sent_));
      return std::nullopt;
    }
    voice_.bridged(scan.id, span.end, silent_since(imu_history_, timelines_.imu, scan.base), imu_lag(scan.base));
  } else {
    voice_.framed();
    imu_history_.note_met(scan.base);
  }

  RegularFrame frame;
  frame.stamp = head.stamp;
  frame.span = span;
  frame.odometry = collector_.collect_odometry(scan);
  sort_by_stamp(head.imu);
  sort_by_stamp(frame.odometry);
  if (!head.imu.empty()) last_rate_ = head.imu.back().angular_velocity;
  frame.angular_velocity = last_rate_;
  frame.imu = std::move(head.imu);
  frame.cloud = std::move(scan.cloud);
  frame.waited_for_samples = scan.waited;
  chain_.extend(frame.span, scan.base);
  frames_sent_ = true;
  return frame;
}

// ---- what the merge holds ------------------------------------------------------------------------

std::size_t Synchroniser::waiting_scans() const {
  return timelines_.clouds.scans().size() + timelines_.clouds.being_judged();
}

std::size_t Synchroniser::held_samples() const {
  return timelines_.imu.held_samples() + timelines_.odometry.held_samples();
}

void Synchroniser::note_waiting(Waits head_waits) {
  voice_.note_waiting(waiting_scans(), timelines_.clouds.being_judged(), head_waits,
                      seconds(timelines_.imu.judged.judge().latest()));
}

void Synchroniser::report_end() {
  // What the scan at the head waits for, as of now.
  const std::deque<Scan>& scans = timelines_.clouds.scans();
  Waits head_waits = Waits::Nothing;
  if (!scans.empty() && scans.front().collection) {
    const bool imu_waits = !scans.front().collection->imu_known;
    const bool odometry_waits = !collector_.odometry_known(scans.front());
    head_waits = imu_waits && odometry_waits ? Waits::Both : imu_waits ? Waits::Imu : odometry_waits ? Waits::Odometry
                                                                                                      : Waits::Nothing;
  } else if (!scans.empty()) {
    head_waits = Waits::Imu;
  }
  note_waiting(head_waits);
  voice_.report_end();
}

}  // namespace tovara
