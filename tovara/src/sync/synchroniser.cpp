/*
 * Merges filtered clouds with the IMU and odometry samples into frames, in the order of the
 * clouds. Each sample is judged by its stream's timeline and placed on a time base, and each cloud
 * becomes a scan queued on its own base. next() hands out the insert-only frames first, then works
 * on the head scan: it lets go of samples no scan can reach, fixes the head's span on the chain,
 * collects its samples and decides whether it waits or its wait ends. finish_head then turns it
 * into a RegularFrame, or drops it. The span chain, the IMU history, the two silence watches and
 * the voice and end report are shared by these steps; report_end tells what still waited when the
 * worker ends.
 */
#include "synchroniser.hpp"

#include <algorithm>
#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

#include "sync_bounds.hpp"

namespace tovara {

using ostrel_core::ImuMessage;
using ostrel_core::OdometryMessage;

namespace {

// A stable sort, so samples with equal stamps keep the order in which they arrived.
template <typename Message>
void sort_by_stamp(std::vector<Message>& messages) {
  std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) { return a.stamp() < b.stamp(); });
}

// With no intake counts given, an empty ImuIntakeCounts stands in, so the voice and the end report
// never hold a null pointer.
std::shared_ptr<const ImuIntakeCounts> or_none(std::shared_ptr<const ImuIntakeCounts> imu_intake) {
  return imu_intake ? std::move(imu_intake) : std::make_shared<const ImuIntakeCounts>();
}

}  // namespace

// Each silence watch gets its stream's lead: 10 s for the IMU, 1 s for odometry.
Synchroniser::Synchroniser(SynchroniserSettings settings, std::shared_ptr<const ImuIntakeCounts> imu_intake)
    : voice_(or_none(imu_intake)),
      end_report_(or_none(imu_intake)),
      timelines_(settings.initial_scan_accumulate),
      imu_watch_(StreamKind::Imu, kImuLead),
      odometry_watch_(StreamKind::Odometry, kOdometryLead),
      as_sync_(settings.as_sync) {}

// ---- intake -------------------------------------------------------------------------------------

void Synchroniser::add_cloud(FilteredCloud cloud) {
  timelines_.clouds.add(std::move(cloud), timelines_.others_of(StreamKind::Clouds), voice_);
}

void Synchroniser::add_imu(ImuMessage sample) {
  // Every IMU sample may also settle where odometry starts, so the check follows each placement of
  // either stream.
  place(timelines_.imu, timelines_.imu.judge(std::move(sample)));
  confirm_odometry_start();
}

void Synchroniser::add_odometry(OdometryMessage sample) {
  place(timelines_.odometry, timelines_.odometry.judge(std::move(sample)));
  confirm_odometry_start();
}

// Where the other streams stand is taken only for what it decides: a stream's first sample, a
// move far ahead, a Return. A sample in stream, the common case, lands without it.
template <typename Message>
void Synchroniser::place(SampleTimeline<Message>& stream, typename SampleTimeline<Message>::Judged&& judged) {
  // Left empty unless the judgement asks, which saves the look at the other streams for a sample
  // that simply continues its stream.
  std::optional<OtherStreams> others;
  if (judged.asks_others()) others = timelines_.others_of(stream.kind);
  voice_.samples_behind(stream.place(std::move(judged), others));
}

// The IMU's stamps vouch for the first samples of odometry that lie among them: odometry that
// starts after the other streams starts at its first sample whatever order the streams come in,
// and a scan fed after the odometry samples of its span finds them, whatever the pace. Asked with
// every sample of either stream, not when frames are asked for: the samples of odometry that come
// in between must not decide its start instead.
void Synchroniser::confirm_odometry_start() {
  auto& odometry = timelines_.odometry;
  // Nothing is done once odometry has started, or while it has no sample pushed to decide on.
  if (odometry.judged.judge().started() || odometry.judged.pushed() == 0) return;
  const TimeBases& imu = timelines_.imu.bases;
  // Only the IMU's current time base counts; with no IMU sample on it yet there is no range to
  // start odometry within.
  const std::optional<StampNs> first = imu.first(imu.current());
  const std::optional<StampNs> latest = imu.latest(imu.current());
  if (!first || !latest) return;
  // The samples odometry releases are placed like any other, so those left behind are counted as
  // behind.
  place(odometry, odometry.start_within(*first, *latest));
}

// ---- the merge ----------------------------------------------------------------------------------

std::optional<SyncedFrame> Synchroniser::next() {
  // Insert-only frames need no samples, so they are never held behind a scan that waits.
  if (std::optional<InsertOnlyFrame> frame = timelines_.clouds.next_insert_only()) return std::move(*frame);
  std::deque<Scan>& scans = timelines_.clouds.scans();
  while (true) {
    // Run on every pass, because each scan popped below can leave more samples that no later scan
    // reaches.
    let_go(unreachable_samples(timelines_, chain_, clouds_in_flight_));
    if (scans.empty()) {
      note_waiting(Waits::Nothing);
      return std::nullopt;
    }
    // A head is started only once: a scan that already has a collection keeps its span across
    // calls while it waits.
    if (!scans.front().collection && !start_head(scans.front())) {
      scans.pop_front();  // its span cannot be a frame; the next scan comes up
      continue;
    }
    const std::optional<WaitEnd> end = end_of_wait(scans.front());
    if (!end) return std::nullopt;
    // A nullopt here means the head was dropped for lack of IMU samples; it is already popped, so
    // the loop moves on to the next scan.
    if (std::optional<SyncedFrame> frame = finish_head(*end)) return frame;
  }
}

void Synchroniser::let_go(const LetGo& found) {
  // The common case, nothing to let go, leaves the chain and the voice untouched.
  if (found.imu == 0 && found.odometry == 0) return;
  take_off(timelines_.imu, found.imu, [](const auto&) {});
  take_off(timelines_.odometry, found.odometry, [](const auto&) {});
  if (found.breaks_chain) chain_.break_off();
  voice_.let_go(found.imu + found.odometry, found.last_imu);
}

template <typename Message, typename Take>
void Synchroniser::take_off(SampleTimeline<Message>& stream, std::size_t count, Take take) {
  auto& held = stream.held;
  for (std::size_t i = 0; i < count; ++i) {
    auto& sample = held.front();
    // Every IMU sample taken off the front is recorded in the IMU history before it goes, whether
    // it ends in a frame or is let go.
    if constexpr (std::is_same_v<Message, ImuMessage>) imu_history_.note_before(sample.base, sample.stamp);
    take(sample);
    held.pop_front();
  }
}

template <typename Message, typename TooEarly>
void Synchroniser::take_span_samples(SampleTimeline<Message>& stream, const SpanSamples& found,
                                     std::vector<Message>& into, TooEarly too_early) {
  auto& held = stream.held;
  // The left-behind samples are erased without going through take_off, so the IMU history never
  // sees them. For example, left_behind 2, too_early 1 and in_span 3 erase two samples, tell one
  // as too early and move three into the frame.
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(found.left_behind));
  std::size_t taken = 0;
  // Requires the held queue to hold at least too_early plus in_span samples after the erase;
  // take_off pops from the front without checking.
  take_off(stream, found.too_early + found.in_span, [&](auto& sample) {
    if (taken++ < found.too_early) {
      too_early(sample.stamp);
    } else {
      into.push_back(std::move(sample.message));
    }
  });
}

bool Synchroniser::start_head(Scan& scan) {
  const std::optional<ostrel_core::Stamp> stamp = frame_stamp(scan.cloud);
  const Span span = chain_.span_of(scan.cloud, scan.step, scan.base);
  // The span is taken from the chain before the chain is broken, and the break happens even when
  // the scan is then dropped below.
  if (SpanChain::ended_by(scan.step)) chain_.break_off();
  if (!stamp) {
    voice_.unstamped(scan.id, header_stamp(scan.cloud), scan.cloud.cloud.last_time);
    return false;
  }
  // Written as a negation so that a span whose start equals its end, or whose bounds do not
  // compare, is dropped too.
  if (!(span.start < span.end)) {
    voice_.reversed(scan.id, span);
    return false;
  }
  // imu_known starts false, so the first end_of_wait looks for the IMU samples.
  scan.collection.emplace(HeadCollection{span, *stamp, {}, false});
  scan.collection->imu.reserve(kSpanCapacity);
  return true;
}

std::optional<Synchroniser::WaitEnd> Synchroniser::end_of_wait(Scan& head) {
  collect_imu(head);
  const bool imu_known = head.collection->imu_known;
  const bool odometry_known = odometry_known_for(head);
  if (imu_known) imu_watch_.in_again();
  if (odometry_known) odometry_watch_.in_again();
  // A stream becomes known only once all its samples for the span are in, or at once when
  // collecting as_sync.
  if (imu_known && odometry_known) return WaitEnd::SamplesIn;

  const Silence imu_silence = imu_known ? Silence{} : silence_of(imu_watch_, timelines_.imu, head);
  const Silence odometry_silence = odometry_known ? Silence{} : silence_of(odometry_watch_, timelines_.odometry, head);
  // Whether a frame on this base has ever had IMU samples; the watches use it to tell a silence on
  // a base registered from the lidar alone.
  const bool lidar_alone = imu_history_.met(head.base);
  imu_watch_.note(imu_silence, head.base, lidar_alone, voice_);
  odometry_watch_.note(odometry_silence, head.base, lidar_alone, voice_);
  const bool imu_waits = !imu_known && !imu_silence.silent();
  const bool odometry_waits = !odometry_known && !odometry_silence.silent();
  std::deque<Scan>& scans = timelines_.clouds.scans();
  // Checked before silence, so a pile above the bound ends the oldest wait even while a stream
  // would still be waited for.
  if (scans.size() > kMostWaitingScans) return WaitEnd::TooManyWaiting;
  // Neither missing stream is worth waiting for, as each is either known or judged silent.
  if (!imu_waits && !odometry_waits) return WaitEnd::StreamSilent;

  // Scans that wait for a stream in flight (its samples come right after the cloud) are no pile;
  // those that wait out a silence are.
  if ((imu_waits && imu_watch_.long_behind()) || (odometry_waits && odometry_watch_.long_behind())) {
    for (Scan& scan : scans) scan.waited_out_silence = true;
  }
  note_waiting(waits_of(imu_waits, odometry_waits));
  return std::nullopt;
}

void Synchroniser::collect_imu(Scan& head) {
  HeadCollection& collection = *head.collection;
  if (!collection.imu_known) {
    const SpanSamples found =
        find_span_samples(timelines_.imu, head.base, collection.span, timelines_.clouds.bases().current());
    // Samples before the first span of a chain are those the start (or a jump) left behind.
    const bool tell_too_early = !collection.span.first && !as_sync_ && found.too_early > 0;
    const std::optional<double> lag = tell_too_early ? imu_lag(head.base) : std::nullopt;
    take_span_samples(timelines_.imu, found, collection.imu, [&](double stamp) {
      if (tell_too_early) voice_.imu_too_early(stamp, collection.span, lag);
    });
    collection.imu_known = found.all_in;
  }
  // Collecting without waiting, every sample is in as soon as the scan comes up.
  if (as_sync_) collection.imu_known = true;
}

bool Synchroniser::odometry_known_for(const Scan& head) const {
  return as_sync_ ||
         odometry_known(timelines_.odometry, head.base, head.collection->span, timelines_.clouds.bases().current());
}

std::vector<OdometryMessage> Synchroniser::take_odometry(const Scan& scan) {
  const Span& span = scan.collection->span;
  const SpanSamples found =
      find_span_samples(timelines_.odometry, scan.base, span, timelines_.clouds.bases().current());
  // No samples are ever told as too early before the first span of a chain, since the chain's
  // start leaves them behind by design.
  const bool tell_too_early = !span.first && !as_sync_;
  std::vector<OdometryMessage> out;
  out.reserve(kSpanCapacity);
  take_span_samples(timelines_.odometry, found, out, [&](double stamp) {
    if (tell_too_early) voice_.odometry_too_early(stamp, span, odometry_in_frames_);
  });
  // Sticky: once any frame has carried odometry, later too-early odometry is told with that
  // knowledge.
  odometry_in_frames_ = odometry_in_frames_ || !out.empty();
  return out;
}

template <typename Message>
Silence Synchroniser::silence_of(const SilenceWatch& watch, const SampleTimeline<Message>& stream,
                                 const Scan& head) const {
  const CloudTimeline& clouds = timelines_.clouds;
  return watch.measure(Standing{head.base, head.collection->span.end, stream.judged.judge().started(),
                                seconds(stream.bases.latest(head.base)), stream.position(head.base),
                                clouds.latest_end(head.base), clouds.first_end(head.base),
                                timelines_.imu.position(head.base)});
}

std::optional<double> Synchroniser::imu_lag(std::size_t base) const {
  // A lag is given only while the watch finds the IMU lagging on this base; otherwise the voice
  // gets no figure.
  if (!imu_watch_.lags(base)) return std::nullopt;
  const std::optional<double> clouds_end = timelines_.clouds.latest_end(base);
  const std::optional<double> latest = seconds(timelines_.imu.bases.latest(base));
  if (!clouds_end || !latest) return std::nullopt;
  // For example, clouds ending at 105.0 s and the IMU's latest at 103.5 s give a lag of 1.5 s.
  return *clouds_end - *latest;
}

std::optional<SyncedFrame> Synchroniser::finish_head(WaitEnd end) {
  std::deque<Scan>& scans = timelines_.clouds.scans();
  Scan scan = std::move(scans.front());
  scans.pop_front();
  const Span& span = scan.collection->span;

  // The scans left behind the head are counted only when a pile of them ended the wait.
  if (end != WaitEnd::SamplesIn) {
    // It lacks the IMU's samples, or else odometry's.
    voice_.waited_no_longer(scan.id, span.end, timelines_.clouds.latest_end(scan.base), !scan.collection->imu_known,
                            end == WaitEnd::TooManyWaiting ? std::optional<std::size_t>(scans.size()) : std::nullopt,
                            imu_lag(scan.base));
  }
  // A scan without IMU samples becomes a frame only if the IMU history takes its span for an
  // outage; otherwise it is dropped, and its odometry samples stay held.
  if (scan.collection->imu.empty()) {
    if (!imu_history_.outage(scan.base, span.end, imu_watch_.lags(scan.base))) {
      voice_.before_imu(scan.id, span.end, no_imu_cause(imu_history_, timelines_.imu, scan.base, span.end, frames_sent_));
      return std::nullopt;
    }
    voice_.bridged(scan.id, span.end, silent_since(imu_history_, timelines_.imu, scan.base), imu_lag(scan.base));
  } else {
    voice_.framed();
    imu_history_.note_met(scan.base);
  }

  RegularFrame frame;
  frame.stamp = scan.collection->stamp;
  frame.span = span;
  frame.odometry = take_odometry(scan);
  std::vector<ImuMessage>& imu = scan.collection->imu;
  sort_by_stamp(imu);
  sort_by_stamp(frame.odometry);
  // Taken after the sort, so the rate is that of the latest-stamped sample; it carries over to
  // later frames while the IMU is silent.
  if (!imu.empty()) last_rate_ = imu.back().angular_velocity;
  frame.angular_velocity = last_rate_;
  frame.imu = std::move(imu);
  frame.cloud = std::move(scan.cloud);
  frame.waited_out_silence = scan.waited_out_silence;
  // The chain moves on only for frames that are sent, so a dropped scan never becomes the span the
  // next one continues from.
  chain_.extend(frame.span, scan.base);
  frames_sent_ = true;
  return frame;
}

// ---- what the merge holds ------------------------------------------------------------------------

std::size_t Synchroniser::waiting_scans() const {
  // Scans still being judged count as waiting, so the worker does not end while a cloud sits in
  // judgement.
  return timelines_.clouds.scans().size() + timelines_.clouds.being_judged();
}

std::size_t Synchroniser::held_samples() const {
  return timelines_.imu.held_samples() + timelines_.odometry.held_samples();
}

void Synchroniser::note_waiting(Waits head_waits) {
  // (The scans being judged counted once: noted whenever the head waits.)
  const std::size_t being_judged = timelines_.clouds.being_judged();
  // The total counts each scan being judged once, alongside the IMU judge's latest stamp in
  // seconds.
  end_report_.note(timelines_.clouds.scans().size() + being_judged, being_judged, head_waits,
                   seconds(timelines_.imu.judged.judge().latest()));
}

void Synchroniser::report_end() {
  // What the scan at the head waits for, as of now.
  const std::deque<Scan>& scans = timelines_.clouds.scans();
  Waits head_waits = Waits::Nothing;
  // A head with a collection waits for whichever stream is not yet known.
  if (!scans.empty() && scans.front().collection) {
    head_waits = waits_of(!scans.front().collection->imu_known, !odometry_known_for(scans.front()));
  } else if (!scans.empty()) {
    // A head never started has had no samples collected, so it is reported as waiting for the IMU.
    head_waits = Waits::Imu;
  }
  note_waiting(head_waits);
  end_report_.tell();
}

}  // namespace tovara
