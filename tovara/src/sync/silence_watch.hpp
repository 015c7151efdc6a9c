#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "merge_voice.hpp"
#include "stream_judges.hpp"

namespace tovara {

// How far a sample stream lags the streams it is measured against, on the head's base.
struct Lag {
  enum class Found : std::uint8_t {
    Unmeasured,  // no cloud has come on the base: nothing to measure against
    Remembered,  // found silent at this very position already
    Measured,
  };
  Found found = Found::Unmeasured;
  std::optional<double> position;  // the stream's, on the base
  // Where its silence began: its position, or without one where the base began (a stream that
  // has given nothing on a base is silent since the base began: it is waited for once, not by
  // every scan in turn).
  double since = 0.0;
  double leader = 0.0;             // how far the clouds have come on the base
  std::optional<double> ahead;     // how far the streams it is measured against have come
  double behind = 0.0;             // ahead − since; 0 with nothing to measure against
  bool beyond_lead = false;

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
class SilenceWatch {
 public:
  SilenceWatch(StreamKind stream, double lead) : stream_(stream), lead_(lead) {}

  // The stream's lag behind the head of base `base`, whose span ends at `span_end`; changes
  // nothing. `position`: the stream's on the base; `leader`, `base_began`: the span ends of the
  // latest and the first cloud of the base; `imu_position`: the IMU's on the base (for odometry).
  Lag lag(std::size_t base, double span_end, std::optional<double> position, std::optional<double> leader,
          std::optional<double> base_began, std::optional<double> imu_position) const;

  // Takes note of a lag measured for the head: a silence beyond the lead is remembered at the
  // stream's position, and each silence is told once when it passes kSilenceTold and once when it
  // passes the lead (`lidar_alone`: the IMU's scans are registered from the lidar alone
  // meanwhile).
  void note(const Lag& lag, std::size_t base, bool lidar_alone, MergeVoice& voice);

  // Its samples are known for the head: a silence to come is told afresh.
  void in_again() {
    told_ = Told::Nothing;
    long_behind_ = false;
  }

  // The others have led it by more than kSilenceTold since it was last in for a scan: scans that
  // wait for it wait out a silence, not samples in flight.
  bool long_behind() const { return long_behind_; }

 private:
  // Where it fell silent: its base and its position there.
  struct Silence {
    std::size_t base;
    std::optional<double> position;
  };
  // What has been told of the silence since the stream was last in for a scan.
  enum class Told : std::uint8_t { Nothing, WithinLead, BeyondLead };

  StreamKind stream_;
  double lead_;
  std::optional<Silence> silence_;
  Told told_ = Told::Nothing;
  bool long_behind_ = false;
};

}  // namespace tovara
