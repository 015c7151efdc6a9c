#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "sample_timeline.hpp"

namespace tovara {

// What the IMU did on each time base, as far as the scans to come need it: the latest sample that
// a span took or passed over, or that was let go (the IMU ran on that base before the scans to
// come), and whether a scan took its samples there (it runs on the clouds' clock there). From it
// comes what a scan without IMU samples is: an outage, which the lidar bridges alone, or a scan
// before the IMU, which is dropped. The merge writes it as it takes the IMU's samples off their
// timeline, and as a scan meets them.
class ImuHistory {
 public:
  // A sample at t of `base` was taken or passed over by a span, or let go.
  void note_before(std::size_t base, double t);
  // A scan of `base` took IMU samples.
  void note_met(std::size_t base);
  std::optional<double> before(std::size_t base) const;
  bool met(std::size_t base) const;

  // Whether a scan of `base` whose span ends at `span_end`, without IMU samples, lies in an
  // outage: the IMU ran on the base before the span, within its lead, at any time once its
  // samples have gone into a scan of the base, or while it lags beyond its lead (`imu_lags`).
  // (Samples only far before the span, of an IMU that never met the clouds and does not deliver,
  // are of another clock.)
  bool outage(std::size_t base, double span_end, bool imu_lags) const;

 private:
  std::vector<std::optional<double>> before_;
  std::vector<bool> met_;
};

// Why a scan of some base has no IMU sample, when it is dropped for it.
struct NoImuCause {
  enum class Kind : std::uint8_t {
    OtherClock,   // the IMU ran on the base only long before the span, and never with the clouds
    NotStepped,   // the clouds' clock stepped to a new time base, the IMU's has not
    StartsAfter,  // the IMU's next sample lies after the span
    NoneArrived,  // no IMU sample has arrived
  };
  Kind kind = Kind::NoneArrived;
  double stamp = 0.0;      // OtherClock: the latest sample before; NotStepped: the IMU's latest;
                           // StartsAfter: the next sample
  bool starting = false;   // StartsAfter: the first scans of a clean start (told at info)
};

// The IMU's latest sample before an outage scan of `base`, when the IMU is silent over its span:
// a span shorter than the IMU's step between the samples around it is no silence.
std::optional<double> silent_since(const ImuHistory& history, const SampleTimeline<ostrel_core::ImuMessage>& imu,
                                   std::size_t base);

// Why a scan of `base` whose span ends at `span_end` finds no IMU sample, when it is no outage.
// `frames_sent`: scans have gone out (a clean start's first scans end before the IMU's samples).
NoImuCause no_imu_cause(const ImuHistory& history, const SampleTimeline<ostrel_core::ImuMessage>& imu, std::size_t base,
                        double span_end, bool frames_sent);

}  // namespace tovara
