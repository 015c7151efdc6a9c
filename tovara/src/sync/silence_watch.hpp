#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "merge_voice.hpp"
#include "stream_judges.hpp"

namespace tovara {

// Where the streams stand on the head's base, as a sample stream's silence is measured.
struct Standing {
  std::size_t base = 0;
  double span_end = 0.0;               // the head's
  bool started = false;                // the stream has accepted a sample
  std::optional<double> latest;        // its latest accepted stamp on the base
  std::optional<double> position;      // its position on the base
  std::optional<double> clouds_end;    // how far the clouds have come on the base: their latest span end
  std::optional<double> base_began;    // the span end of the base's first cloud
  std::optional<double> imu_position;  // the IMU's position on the base (odometry is measured against it)
};

// A sample stream's silence as measured for the head: since where it has given nothing, and how
// far the streams it is measured against have gone on from there, on the head's base.
struct Silence {
  enum class Found : std::uint8_t {
    Unmeasured,  // no cloud has come on the base: nothing to measure against
    Remembered,  // found silent at this very position already
    Measured,
  };
  Found found = Found::Unmeasured;
  bool started = false;
  std::optional<double> position;  // the stream's, on the base
  std::optional<double> latest;    // its latest accepted stamp on the base
  // Where its silence began: its position; without one on a base where it has started, where
  // the base began (a stream that has given nothing on a base is silent since the base began: it
  // is waited for once, not by every scan in turn); before it has started at all, the head's span
  // end (each scan waits for it its own lead: nothing can register a scan before the IMU's
  // samples start the filter, so no scan is lost by the wait, and an IMU that comes late costs
  // the scans more than its lead older than its first sample only).
  double since = 0.0;
  double clouds_end = 0.0;         // how far the clouds have come on the base
  std::optional<double> ahead;     // how far the streams it is measured against have come
  double behind = 0.0;             // ahead − since; 0 with nothing to measure against
  bool beyond_lead = false;
  // Found silent on the base before, it has delivered since, and is beyond its lead still: it
  // lags.
  bool delivered = false;

  // The head waits for the stream no longer.
  bool silent() const { return found == Found::Remembered || (found == Found::Measured && beyond_lead); }
};

// The silences of one sample stream. The IMU is measured against the clouds. Odometry against
// the clouds and the IMU together (the nearer of the two), for a scan waits for both: fed after
// the clouds it lags them without being silent, and a burst of the IMU's stamps far ahead must
// not make it look silent either; and against the clouds alone by the IMU's lead, should the IMU
// be silent too. A stream the others lead by more than its lead is silent: no scan of that base
// waits for it until its position moves on, whatever the others' positions do meanwhile (the
// IMU's, against which odometry is measured, falls back when a run it was judging turns out a
// glitch). So a stream that stops costs its lead once.
//
// A silent stream that delivers again while the clouds still lead it by more than its lead lags:
// no scan waits for it, and the IMU's scans are registered from the lidar alone, however far
// behind its samples lie, until it is back within its lead; then scans wait for it again. So a
// stream that lags beyond its lead costs its lead once too, not every scan while it lags.
class SilenceWatch {
 public:
  SilenceWatch(StreamKind stream, double lead) : stream_(stream), lead_(lead) {}

  // The stream's silence at the head; changes nothing.
  Silence measure(const Standing& at) const;

  // Takes note of a silence measured for the head of `base`: a silence beyond the lead is
  // remembered at the stream's position, a delivery beyond it starts a lag, a lag within it ends
  // one. Each silence is told once when it passes kSilenceTold, once when it passes the lead
  // (`lidar_alone`: the IMU's scans are registered from the lidar alone meanwhile), and once when
  // the stream turns out to lag.
  void note(const Silence& silence, std::size_t base, bool lidar_alone, MergeVoice& voice);

  // Its samples are known for the head: a silence to come is told afresh.
  void in_again() {
    told_ = Told::Nothing;
    long_behind_ = false;
    lags_ = false;
  }

  // Whether it lags beyond its lead on `base`.
  bool lags(std::size_t base) const { return lags_ && found_silent_ && found_silent_->base == base; }

  // The others have led it by more than kSilenceTold since it was last in for a scan: scans that
  // wait for it wait out a silence, not samples in flight.
  bool long_behind() const { return long_behind_; }

 private:
  // Where it fell silent: its base, its position there and its latest accepted stamp.
  struct FoundSilent {
    std::size_t base;
    std::optional<double> position;
    std::optional<double> latest;
  };
  // What has been told of the silence since the stream was last in for a scan, in the order it
  // is told.
  enum class Told : std::uint8_t { Nothing, WithinLead, BeyondLead, Lags };

  StreamKind stream_;
  double lead_;
  std::optional<FoundSilent> found_silent_;
  Told told_ = Told::Nothing;
  bool long_behind_ = false;
  bool lags_ = false;
};

}  // namespace tovara
